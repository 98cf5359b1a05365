'use strict';
// The start page's media road: MURVA_mediaBlobUrl (in the desktop window and in a browser) and
// the window's patch that points frames and links at local copies of service documents.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');

let docs;
const h = useHarness(async () => {
  docs = await startDocuments();
});

const PDF = Buffer.from('%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<<>>\n%%EOF\n');
const BLOB = /^blob:/;
const BEARER = { Authorization: 'Bearer tok-9' };

// Documents by path (query included): {type, body}; anything else answers 404. Readable across
// origins, as the service is; `asked` keeps each request's path and Authorization.
async function startDocuments() {
  const routes = new Map();
  const asked = [];
  const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Authorization' };
  const { url } = await h.serve((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    asked.push({ path: req.url, authorization: req.headers.authorization });
    const doc = routes.get(req.url);
    if (!doc) {
      res.writeHead(404, { ...cors, 'Content-Type': 'application/json' }).end('{"detail":"not_found"}');
      return;
    }
    const headers = doc.type === undefined ? cors : { ...cors, 'Content-Type': doc.type };
    res.writeHead(200, headers).end(doc.body);
  });
  return { url, routes, asked };
}

afterEach(() => {
  docs.routes.clear();
  docs.asked.length = 0;
});

const openDesktop = (options = {}) =>
  h.open({ modules: 'none', apiBase: docs.url, storage: { murva_token: 'tok-9' }, ...options });

// Adds an element to the page; resolves its id.
function add(page, tag, attr, value) {
  return page.evaluate(
    ([tag, attr, value]) => {
      const el = document.createElement(tag);
      el.id = `el-${document.querySelectorAll('[id^=el-]').length}`;
      el.setAttribute(attr, value);
      document.body.append(el);
      return el.id;
    },
    [tag, attr, value],
  );
}

const attribute = (page, id, attr) =>
  page.evaluate(([id, attr]) => document.getElementById(id).getAttribute(attr), [id, attr]);

const swappedTo = (page, id, attr) =>
  h.until(async () => {
    const value = await attribute(page, id, attr);
    return BLOB.test(value) && value;
  });

// The bytes and type behind an object URL, as the page sees them.
const contents = (page, url) =>
  page.evaluate(async (u) => {
    const res = await fetch(u);
    const bytes = new Uint8Array(await res.arrayBuffer());
    return { type: res.headers.get('content-type'), b64: btoa(String.fromCharCode(...bytes)) };
  }, url);

test('frames and links on service paths show local copies of the documents', async () => {
  docs.routes.set('/api/documents/7/pdf?token=tok-9', { type: 'application/pdf', body: PDF });
  docs.routes.set('/samples/dn-1.pdf', { type: 'application/pdf', body: PDF });
  const page = await openDesktop();
  const frame = await add(page, 'iframe', 'src', '/api/documents/7/pdf?token=tok-9#page=2');
  const link = await add(page, 'a', 'href', '/samples/dn-1.pdf');
  for (const [id, attr] of [[frame, 'src'], [link, 'href']]) {
    const shown = await contents(page, await swappedTo(page, id, attr));
    assert.deepEqual(shown, { type: 'application/pdf', b64: PDF.toString('base64') });
  }
  assert.equal(await attribute(page, frame, 'sandbox'), null);
  const asked = page.native.calls.filter((c) => c.cmd === 'api_fetch_binary').map((c) => c.args);
  assert.deepEqual(asked, [
    { url: `${docs.url}/api/documents/7/pdf?token=tok-9`, headers: BEARER },
    { url: `${docs.url}/samples/dn-1.pdf`, headers: BEARER },
  ]);
});

test('a frame on a service path never starts the client from the page origin', async () => {
  docs.routes.set('/api/documents/3/pdf', { type: 'application/pdf', body: PDF });
  // Records every document that starts in a frame at a service path of the page origin.
  const init = () => {
    if (window !== window.top && location.pathname.startsWith('/api/')) {
      window.top.__framed = (window.top.__framed || 0) + 1;
    }
  };
  const page = await openDesktop({ init });
  // A slow copy leaves the origin's own answer every chance to arrive first.
  page.native.handle('api_fetch_binary', async (args, perform) => {
    await new Promise((r) => setTimeout(r, 1500));
    return perform();
  });
  const id = await add(page, 'iframe', 'src', '/api/documents/3/pdf');
  await swappedTo(page, id, 'src');
  assert.equal(await page.evaluate(() => window.__framed || 0), 0);
});

test('addresses that are not service paths of the page origin are left alone', async () => {
  const page = await openDesktop();
  const left = [
    ['iframe', 'src', `${docs.url}/api/documents/7/pdf`],
    ['a', 'href', '#'],
    ['a', 'href', '/ui/app.jsx'],
    ['a', 'href', 'https://drive.google.com/file/d/1/api/view'],
  ];
  const ids = [];
  for (const [tag, attr, value] of left) ids.push(await add(page, tag, attr, value));
  // A later service path on one of them is still seen.
  docs.routes.set('/api/documents/8/pdf', { type: 'application/pdf', body: PDF });
  await page.evaluate(() => {
    document.getElementById('el-1').setAttribute('href', '/api/documents/8/pdf');
  });
  await swappedTo(page, 'el-1', 'href');
  for (const [i, [, attr, value]] of left.entries()) {
    if (i !== 1) assert.equal(await attribute(page, ids[i], attr), value);
  }
  assert.deepEqual(
    page.native.calls.filter((c) => c.cmd === 'api_fetch_binary').map((c) => c.args.url),
    [`${docs.url}/api/documents/8/pdf`],
  );
});

test('a failed swap leaves the address, and the next change tries again', async (t) => {
  const failures = {
    'an error status': () => {},
    'a failed command': (page) =>
      page.native.handle('api_fetch_binary', () => {
        throw 'HTTP call failed: error sending request';
      }),
  };
  for (const [name, arrange] of Object.entries(failures)) {
    await t.test(name, async () => {
      const page = await openDesktop();
      arrange(page);
      const id = await add(page, 'iframe', 'src', '/api/documents/9/pdf');
      await h.until(() => page.logs.some((l) => l.text.startsWith('[media] swap failed')));
      assert.equal(await attribute(page, id, 'src'), '/api/documents/9/pdf');

      page.native.handle('api_fetch_binary', (args, perform) => perform());
      docs.routes.set('/api/documents/9/pdf', { type: 'application/pdf', body: PDF });
      await page.evaluate((id) => {
        const el = document.getElementById(id);
        el.setAttribute('src', el.getAttribute('src'));
      }, id);
      await swappedTo(page, id, 'src');
    });
  }
});

test('an element pointed at another document is swapped again, the old copy released', async () => {
  docs.routes.set('/api/documents/1/pdf', { type: 'application/pdf', body: PDF });
  const two = Buffer.from('%PDF-1.4 two');
  docs.routes.set('/api/documents/2/pdf', { type: 'application/pdf', body: two });
  const page = await openDesktop();
  const id = await add(page, 'iframe', 'src', '/api/documents/1/pdf');
  const first = await swappedTo(page, id, 'src');
  await page.evaluate((id) => {
    document.getElementById(id).setAttribute('src', '/api/documents/2/pdf');
  }, id);
  const second = await h.until(async () => {
    const value = await attribute(page, id, 'src');
    return BLOB.test(value) && value !== first && value;
  });
  assert.equal((await contents(page, second)).b64, two.toString('base64'));
  const released = await page.evaluate((u) => fetch(u).then(() => false, () => true), first);
  assert.equal(released, true);
});

test('a scriptable document is framed without the page origin, away from the bridge', async () => {
  const html =
    '<!doctype html><p>statement</p><script>' +
    "parent.__NATIVE__.core.invoke('tally_dispatch', {xml: '<ENVELOPE/>'});" +
    "parent.document.title = 'taken';</script>";
  docs.routes.set('/api/documents/5/view', { type: 'text/html; charset=utf-8', body: html });
  const svg = '<svg xmlns="http://www.w3.org/2000/svg"/>';
  docs.routes.set('/api/documents/6/view', { type: 'image/svg+xml', body: svg });
  const page = await openDesktop();
  const ids = [];
  for (const path of ['/api/documents/5/view', '/api/documents/6/view']) {
    const id = await add(page, 'iframe', 'src', path);
    const url = await swappedTo(page, id, 'src');
    const frame = await h.until(() => page.frames().find((f) => f.url() === url));
    await frame.waitForLoadState('load');
    ids.push(id);
  }
  await page.native.flush();
  assert.equal(page.native.calls.filter((c) => c.cmd === 'tally_dispatch').length, 0);
  assert.equal(await page.title(), 'Murva AI — Desktop');
  for (const id of ids) assert.equal(await attribute(page, id, 'sandbox'), '');

  // The same frame showing a PDF afterwards gets its own sandbox lifted.
  docs.routes.set('/api/documents/5/pdf', { type: 'application/pdf', body: PDF });
  await page.evaluate(() => {
    document.getElementById('el-0').setAttribute('src', '/api/documents/5/pdf');
  });
  await h.until(async () => (await attribute(page, 'el-0', 'sandbox')) === null);
});

test('MURVA_mediaBlobUrl', async (t) => {
  await t.test('sends the bearer only to the service address', async () => {
    const page = await openDesktop({
      handlers: { api_fetch_binary: () => ({ data_b64: '', mime: '', status: 200 }) },
    });
    const other = docs.url.replace('127.0.0.1', 'localhost');
    await page.evaluate(
      async (list) => {
        for (const address of list) await MURVA_mediaBlobUrl(address);
      },
      [
        '/api/documents/1/pdf',
        `${docs.url}/samples/a.pdf`,
        `${other}/api/b.pdf`,
        'https://files.example/c.pdf',
      ],
    );
    assert.deepEqual(
      page.native.calls.filter((c) => c.cmd === 'api_fetch_binary').map((c) => c.args),
      [
        { url: `${docs.url}/api/documents/1/pdf`, headers: BEARER },
        { url: `${docs.url}/samples/a.pdf`, headers: BEARER },
        { url: `${other}/api/b.pdf`, headers: {} },
        { url: 'https://files.example/c.pdf', headers: {} },
      ],
    );
  });

  await t.test('types an untyped answer as PDF and refuses an error answer', async () => {
    const page = await openDesktop({ storage: {} });
    docs.routes.set('/api/documents/3/pdf', { body: PDF, type: '' });
    const url = await page.evaluate(() => MURVA_mediaBlobUrl('/api/documents/3/pdf'));
    assert.deepEqual(await contents(page, url), {
      type: 'application/pdf',
      b64: PDF.toString('base64'),
    });
    const [asked] = page.native.calls.filter((c) => c.cmd === 'api_fetch_binary');
    assert.deepEqual(asked.args.headers, {}, 'no token stored, no bearer');
    const refused = await page.evaluate(() =>
      MURVA_mediaBlobUrl('/api/documents/4/pdf').then(() => null, (e) => e),
    );
    assert.equal(refused, 'HTTP 404');
  });

  await t.test('in a browser too: a local copy fetched with the header, no token in any address', async () => {
    // In a browser the page's policy lets it reach the service and Google alone: a document on
    // another host is refused before any request (in the window such documents come natively).
    const elsewhere = [];
    const page = await openDesktop({
      native: false,
      routes: {
        'https://files.example/**': (route) => {
          elsewhere.push(route.request().url());
          route.fulfill({ contentType: 'application/pdf', body: PDF,
            headers: { 'Access-Control-Allow-Origin': '*' } });
        },
      },
    });
    docs.routes.set('/api/documents/1/pdf', { type: 'application/pdf', body: PDF });
    docs.routes.set('/api/documents/2/pdf', { body: PDF });
    const got = await page.evaluate(
      (list) => Promise.all(list.map(MURVA_mediaBlobUrl)),
      ['/api/documents/1/pdf', '/api/documents/2/pdf'],
    );
    for (const url of got) {
      assert.match(url, BLOB);
      assert.deepEqual(await contents(page, url), { type: 'application/pdf', b64: PDF.toString('base64') });
    }
    const byPath = (a, b) => a.path.localeCompare(b.path);
    assert.deepEqual(docs.asked.sort(byPath), [
      { path: '/api/documents/1/pdf', authorization: 'Bearer tok-9' },
      { path: '/api/documents/2/pdf', authorization: 'Bearer tok-9' },
    ]);
    const foreign = await page.evaluate(() =>
      MURVA_mediaBlobUrl('https://files.example/files/a').then(() => null, (e) => e.name),
    );
    assert.equal(foreign, 'TypeError');
    assert.deepEqual(elsewhere, []);
    assert.deepEqual(await page.evaluate(() => MURVA_policyViolations.slice()), [
      'connect-src refused https://files.example/files/a',
    ]);
    const refused = await page.evaluate(() =>
      MURVA_mediaBlobUrl('/api/documents/4/pdf').then(() => null, (e) => e),
    );
    assert.equal(refused, 'HTTP 404');
    // The window's patch is not installed here: the page's own elements are left as they are.
    const id = await add(page, 'iframe', 'src', '/api/documents/1/pdf');
    await page.waitForTimeout(300);
    assert.equal(await attribute(page, id, 'src'), '/api/documents/1/pdf');
  });
});

test('a link to a scriptable document saves it instead of opening it at the page origin', async () => {
  docs.routes.set('/api/documents/5/view', { type: 'text/html; charset=utf-8', body: '<script>parent.x = 1</script>' });
  docs.routes.set('/api/documents/6/pdf', { type: 'application/pdf', body: PDF });
  const page = await openDesktop();
  const html = await add(page, 'a', 'href', '/api/documents/5/view');
  const pdf = await add(page, 'a', 'href', '/api/documents/6/pdf');
  await swappedTo(page, html, 'href');
  await swappedTo(page, pdf, 'href');
  await h.until(async () => (await attribute(page, html, 'download')) === '');
  assert.equal(await attribute(page, pdf, 'download'), null, 'an inert type opens as it is');
  // The same link pointed at a PDF afterwards opens again.
  await page.evaluate((id) => document.getElementById(id).setAttribute('href', '/api/documents/6/pdf'), html);
  await h.until(async () => (await attribute(page, html, 'download')) === null);
});
