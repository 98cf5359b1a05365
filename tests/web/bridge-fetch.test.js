'use strict';
// The start page's fetch replacement in the desktop window: which calls it leaves alone, what
// it hands the native commands, and the responses it rebuilds from their answers.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { useHarness } = require('./harness');

let echo;
const h = useHarness(async () => {
  echo = await startEcho();
});

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// multipart/form-data body → [{name, filename, type, data}] in order.
function parseMultipart(body, contentType) {
  const boundary = /boundary=(.+)$/.exec(contentType)[1];
  const parts = [];
  for (const chunk of body.toString('latin1').split(`--${boundary}`).slice(1, -1)) {
    const [head, ...rest] = chunk.slice(2, -2).split('\r\n\r\n');
    const data = Buffer.from(rest.join('\r\n\r\n'), 'latin1');
    const name = /name="([^"]*)"/.exec(head)[1];
    const filename = /filename="([^"]*)"/.exec(head);
    const type = /Content-Type: (.*)/.exec(head);
    parts.push({ name, filename: filename && filename[1], type: type && type[1], data });
  }
  return parts;
}

// A small service of the test's own: it echoes what reached it, answers given statuses, and
// keeps uploaded files for download.
async function startEcho() {
  const files = new Map();
  const seen = [];
  const { url } = await h.serve((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const { pathname } = new URL(req.url, 'http://x');
      seen.push({ method: req.method, path: req.url, headers: req.headers, body });
      const json = (status, value) =>
        res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
      if (pathname === '/api/status/204') return res.writeHead(204).end();
      if (pathname === '/api/status/404') return json(404, { detail: 'document_not_found' });
      if (pathname === '/api/upload') {
        const parts = parseMultipart(body, req.headers['content-type']);
        for (const p of parts) if (p.filename !== null) files.set(p.name, p);
        return json(201, {
          parts: parts.map((p) => ({
            name: p.name,
            filename: p.filename,
            type: p.type,
            sha256: sha256(p.data),
            text: p.filename === null ? p.data.toString('utf8') : undefined,
          })),
        });
      }
      const file = /^\/api\/files\/(.+)$/.exec(pathname);
      if (file && files.has(file[1])) {
        const { type, data } = files.get(file[1]);
        return res.writeHead(200, { 'Content-Type': type }).end(data);
      }
      return json(200, { method: req.method, path: req.url });
    });
  });
  return { url, seen, last: () => seen[seen.length - 1] };
}


const openDesktop = (options = {}) => h.open({ modules: 'none', apiBase: echo.url, ...options });

// Wraps the page's own fetch before the start page keeps it, to see what reaches it.
function recordPageFetch() {
  const own = window.fetch;
  window.__ownFetches = [];
  window.fetch = function (...args) {
    window.__ownFetches.push(args);
    return own.apply(this, args);
  };
}

test('calls that are not root-relative reach the page fetch untouched', async () => {
  const page = await openDesktop({ init: recordPageFetch });
  const inputs = ['./ui/data.jsx', 'api/documents', `${echo.url}/api/documents`];
  const same = await page.evaluate(async (list) => {
    const results = [];
    for (const input of list) {
      const init = { method: 'GET', headers: { 'X-Probe': '1' } };
      const before = window.__ownFetches.length;
      await fetch(input, init).catch(() => {});
      const [args] = window.__ownFetches.slice(before);
      results.push(args.length === 2 && args[0] === input && args[1] === init);
    }
    // A Request object's address is absolute, so it is no service path either.
    const request = new Request('/api/documents');
    const before = window.__ownFetches.length;
    await fetch(request).catch(() => {});
    results.push(window.__ownFetches[before][0] === request);
    return results;
  }, inputs);
  assert.deepEqual(same, [true, true, true, true]);
  await page.native.flush();
  assert.equal(page.native.calls.filter((c) => c.cmd.startsWith('api_')).length, 0);
});

test('service requests are rewritten for api_fetch', async () => {
  const page = await openDesktop();
  const cases = [
    {
      call: ['/api/documents?page_size=100'],
      args: { method: 'GET', headers: {}, body: null },
    },
    {
      call: ['/api/documents/7', { method: 'patch', body: '{"status":"approved"}',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer t-1' } }],
      args: { method: 'PATCH', body: '{"status":"approved"}',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer t-1' } },
    },
    {
      call: ['/api/tasks/3', { method: 'delete', headers: 'HEADERS', body: null }],
      args: {
        method: 'DELETE', headers: { 'x-trace': 'a', 'content-type': 'text/plain' }, body: null,
      },
    },
    {
      call: [{ url: '/api/me' }, { headers: { Accept: 'application/json' } }],
      args: { method: 'GET', headers: { Accept: 'application/json' }, body: null },
    },
    {
      call: ['/samples/dn.txt', { method: 'POST', body: 42 }],
      args: { method: 'POST', headers: {}, body: '42' },
    },
  ];
  for (const { call, args } of cases) {
    const before = page.native.calls.length;
    const answer = await page.evaluate(async ([input, init]) => {
      // A Headers object cannot cross from Node; it is built here.
      if (init && init.headers === 'HEADERS') {
        init.headers = new Headers([['X-Trace', 'a'], ['Content-Type', 'text/plain']]);
      }
      const res = await fetch(input, init);
      return { status: res.status, body: await res.json() };
    }, call);
    const sent = page.native.calls.slice(before).filter((c) => c.cmd === 'api_fetch');
    const path = typeof call[0] === 'string' ? call[0] : call[0].url;
    assert.deepEqual(sent.map((c) => c.args), [{ ...args, url: echo.url + path }]);
    assert.deepEqual(answer, { status: 200, body: { method: args.method, path } });
    assert.equal(echo.last().body.toString(), args.body === null ? '' : args.body);
  }
});

test('responses are rebuilt with the status, headers and body the service sent', async () => {
  const page = await openDesktop();
  const got = await page.evaluate(async () => {
    const describe = async (res) => ({
      status: res.status,
      ok: res.ok,
      statusText: res.statusText,
      url: res.url,
      type: res.headers.get('content-type'),
      nullBody: res.body === null,
      text: await res.text(),
    });
    return {
      noContent: await describe(await fetch('/api/status/204', { method: 'POST' })),
      notFound: await describe(await fetch('/api/status/404')),
    };
  });
  assert.deepEqual(got.noContent, {
    status: 204, ok: true, statusText: '', url: '', type: null, nullBody: true, text: '',
  });
  assert.deepEqual(got.notFound, {
    status: 404, ok: false, statusText: '', url: '', type: 'application/json', nullBody: false,
    text: '{"detail":"document_not_found"}',
  });
});

// An address where nothing listens.
function closedAddress() {
  const server = net.createServer();
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(`http://127.0.0.1:${port}`));
    }),
  );
}

test('a failing command rejects the fetch with its text as a plain string', async () => {
  const base = await closedAddress();
  const page = await openDesktop({ apiBase: base });
  const rejection = await page.evaluate(() =>
    fetch('/api/documents').then(
      () => null,
      (e) => ({ type: typeof e, text: e }),
    ),
  );
  assert.deepEqual(rejection, {
    type: 'string',
    text: `error sending request for url (${base}/api/documents)`,
  });
});

test('a form upload goes through api_multipart as parts in the form order', async () => {
  const page = await openDesktop();
  const pdf = Buffer.from('%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n');
  const answer = await page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const form = new FormData();
    form.append('file', new File([bytes], 'DN-2291.pdf', { type: 'application/pdf' }));
    form.append('file_id', 'drive-81');
    form.append('notes', new File(['plain bytes'], 'notes'));
    const res = await fetch('/api/upload', {
      method: 'post',
      headers: { 'Content-Type': 'multipart/form-data', Authorization: 'Bearer t-9' },
      body: form,
    });
    return { status: res.status, body: await res.json() };
  }, pdf.toString('base64'));

  const [call] = page.native.calls.filter((c) => c.cmd === 'api_multipart');
  assert.equal(call.args.method, 'POST');
  assert.equal(call.args.url, `${echo.url}/api/upload`);
  assert.deepEqual(call.args.headers, { Authorization: 'Bearer t-9' });
  assert.deepEqual(
    call.args.parts.map(({ data_b64, ...rest }) => rest),
    [
      { kind: 'file', name: 'file', filename: 'DN-2291.pdf', mime: 'application/pdf' },
      { kind: 'text', name: 'file_id', value: 'drive-81' },
      { kind: 'file', name: 'notes', filename: 'notes', mime: 'application/octet-stream' },
    ],
  );
  assert.equal(answer.status, 201);
  assert.deepEqual(answer.body.parts, [
    { name: 'file', filename: 'DN-2291.pdf', type: 'application/pdf', sha256: sha256(pdf) },
    { name: 'file_id', filename: null, type: null, sha256: sha256('drive-81'), text: 'drive-81' },
    { name: 'notes', filename: 'notes', type: 'application/octet-stream',
      sha256: sha256('plain bytes') },
  ]);
  // Only the form's own content type, with its boundary, reached the service.
  assert.match(echo.last().headers['content-type'], /^multipart\/form-data; boundary=\S+$/);
});

// A PDF of about `size` bytes: a valid file whose one stream is random data.
function bigPdf(size) {
  const head = '%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n' +
    '2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n';
  const data = crypto.randomBytes(size);
  const stream = Buffer.concat([
    Buffer.from(`3 0 obj\n<< /Length ${data.length} >>\nstream\n`),
    data,
    Buffer.from('\nendstream\nendobj\n'),
  ]);
  const body = Buffer.concat([Buffer.from(head), stream]);
  const tail = `xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 4 /Root 1 0 R >>\n` +
    `startxref\n${body.length}\n%%EOF\n`;
  return Buffer.concat([body, Buffer.from(tail)]);
}

test('files cross the bridge byte for byte both ways', async () => {
  const page = await openDesktop();
  const files = [
    { name: 'random', filename: 'random.bin', type: 'application/octet-stream',
      data: crypto.randomBytes(100 * 1024) },
    { name: 'large', filename: 'statement.pdf', type: 'application/pdf',
      data: bigPdf(3 * 1024 * 1024) },
  ];
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'pick';
    document.body.append(input);
  });
  for (const file of files) {
    const { filename: name, type: mimeType, data: buffer } = file;
    await page.setInputFiles('#pick', { name, mimeType, buffer });
    const hashes = await page.evaluate(async (name) => {
      const hex = async (blob) =>
        Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer())))
          .map((b) => b.toString(16).padStart(2, '0'))
          .join('');
      const form = new FormData();
      form.append(name, document.getElementById('pick').files[0]);
      const uploaded = await (await fetch('/api/upload', { method: 'POST', body: form })).json();
      const fetched = await fetch(`/api/files/${name}`);
      const shown = await fetch(await MURVA_mediaBlobUrl(`/api/files/${name}`));
      return {
        uploaded: uploaded.parts[0].sha256,
        fetched: await hex(await fetched.blob()),
        shown: await hex(await shown.blob()),
        shownType: shown.headers.get('content-type'),
      };
    }, file.name);
    const expected = sha256(file.data);
    assert.deepEqual(hashes, {
      uploaded: expected,
      fetched: expected,
      shown: expected,
      shownType: file.type,
    });
  }
});

// The window's own setImmediate (the program's page script), or none as in a browser.
const IMMEDIATE = fs.readFileSync(
  path.resolve(__dirname, '../../desktop/src/platform/scripts/immediate.js'), 'utf8');

test('a large body becomes its bytes in pieces, with no message channel in between', async (t) => {
  const body = crypto.randomBytes((10 << 20) + 1);
  const cases = [
    { name: "the window's setImmediate", init: { content: IMMEDIATE }, immediate: true },
    { name: 'no setImmediate', init: undefined, immediate: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openDesktop({
        init: c.init,
        handlers: {
          api_fetch: () => ({
            status: 200,
            headers: { 'content-type': 'application/octet-stream' },
            body_b64: body.toString('base64'),
          }),
        },
      });
      const got = await page.evaluate(async () => {
        let channels = 0;
        let immediates = 0;
        const NativeChannel = window.MessageChannel;
        window.MessageChannel = function () { channels++; return new NativeChannel(); };
        const own = window.setImmediate;
        if (own) window.setImmediate = function () { immediates++; return own.apply(this, arguments); };
        const bytes = new Uint8Array(await (await fetch('/api/files/big')).arrayBuffer());
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return {
          length: bytes.length,
          sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),
          channels,
          immediates,
        };
      });
      assert.deepEqual(got, {
        length: body.length,
        sha256: sha256(body),
        channels: 0,
        // One pause before each 3 MiB piece.
        immediates: c.immediate ? 4 : 0,
      });
    });
  }
});

// A long answer comes in pieces (here of a few characters, so that they end anywhere in the
// Base64 groups): a record whose first member is Base64 arrives with its bytes decoded, the
// rest of the record as sent; any other answer whole; a rejection as its text.
test('a held answer is read in pieces, its bytes decoded as they come', async (t) => {
  const doc = crypto.randomBytes(3000);
  const headers = { 'content-type': 'application/pdf', 'x-note': 'naïve "quoted" \\ end' };
  const handlers = {
    api_fetch: (args) =>
      args.url.endsWith('/bad')
        ? { body_b64: 'AAAA*AAA'.repeat(300), headers: {}, status: 200 }
        : { body_b64: doc.toString('base64'), headers, status: 200 },
    api_fetch_binary: () => ({ data_b64: doc.toString('base64'), mime: 'application/pdf' }),
    tally_list_companies: () => ({ items: Array.from({ length: 300 }, (_, i) => ({ name: `Company ${i}` })) }),
    google_oauth: () => {
      throw 'refused: ' + 'x'.repeat(2000);
    },
  };
  for (const pieceChars of [1000, 7, 4]) {
    await t.test(`pieces of ${pieceChars}`, async () => {
      const p = await openDesktop({ pieceChars, handlers });
      const got = await p.evaluate(async () => {
        const invoke = window.__NATIVE__.core.invoke;
        const hex = async (bytes) =>
          Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
        const binary = await invoke('api_fetch_binary', { url: 'x', headers: {} });
        const res = await fetch('/api/doc');
        const companies = await invoke('tally_list_companies', {});
        const rejected = await invoke('google_oauth', {}).then(() => null, (e) => e);
        const bad = await invoke('api_fetch', { method: 'GET', url: 'x/bad', headers: {} }).then(() => null, (e) => e);
        return {
          binary: { bytes: binary.data_b64 instanceof Uint8Array, sha256: await hex(binary.data_b64), mime: binary.mime },
          fetched: { status: res.status, note: res.headers.get('x-note'), sha256: await hex(await res.arrayBuffer()) },
          companies: companies.items.length,
          rejected: rejected.length,
          bad,
        };
      });
      assert.deepEqual(got, {
        binary: { bytes: true, sha256: sha256(doc), mime: 'application/pdf' },
        fetched: { status: 200, note: headers['x-note'], sha256: sha256(doc) },
        companies: 300,
        rejected: 'refused: '.length + 2000,
        bad: 'unreadable answer from the native side',
      });
    });
  }
  await t.test('a document of several Blob pieces, shown from its object URL', async () => {
    const big = crypto.randomBytes((9 << 20) + 1);
    const p = await openDesktop({
      pieceChars: 1 << 20,
      handlers: { api_fetch_binary: () => ({ data_b64: big.toString('base64'), mime: 'application/pdf', status: 200 }) },
    });
    const shown = await p.evaluate(async () => {
      const res = await fetch(await MURVA_mediaBlobUrl('/api/documents/9/pdf'));
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await res.arrayBuffer()));
      return { type: res.headers.get('content-type'), sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
    });
    assert.deepEqual(shown, { type: 'application/pdf', sha256: sha256(big) });
  });
});
