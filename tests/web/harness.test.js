'use strict';
// The harness's stand-ins behave as what they stand in for (the native bridge, the window's
// file serving), since every browser test of the web client relies on them.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useHarness } = require('./harness');
const { startWebRoot } = require('./webroot');
const { commands } = require('./native');

const NODE_MODULES = path.resolve(__dirname, '../../node_modules');
const h = useHarness();

test('the native stand-in rejects as the program bridge does, with plain strings', async () => {
  const page = await h.open({
    modules: 'none',
    handlers: {
      tally_companies_json: () => [
        { name: 'Kestrel Home', guid: 'g-1', gstin: null, books_from: null },
      ],
    },
  });
  const got = await page.evaluate(async () => {
    const invoke = window.__NATIVE__.core.invoke;
    const outcome = (p) =>
      p.then(
        (value) => ({ value }),
        (error) => ({ type: typeof error, error }),
      );
    const me = `${MURVA_API_BASE}/api/me`;
    return [
      await outcome(invoke('api_fetch', { method: 'GET', url: me })),
      await outcome(invoke('api_fetch', { method: 'GET', url: me, headers: {}, body: null })),
      await outcome(invoke('api_fetch', { method: 'GE T', url: me, headers: {} })),
      await outcome(invoke('tally_reachable', {})),
      await outcome(invoke('tally_companies_json')),
      await outcome(invoke('Murva_set_session', { session: '{}' })),
    ];
  });
  assert.deepEqual(got[0], {
    type: 'string',
    error:
      'invalid args `headers` for command `api_fetch`: ' +
      'command api_fetch missing required key headers',
  });
  assert.equal(got[1].value.status, 401);
  const body = JSON.parse(Buffer.from(got[1].value.body_b64, 'base64'));
  assert.deepEqual(body, { detail: 'not_authenticated' });
  assert.deepEqual(Object.keys(got[1].value), ['status', 'headers', 'body_b64']);
  assert.equal(got[1].value.headers['content-type'], 'application/json');
  assert.deepEqual(got[2], { type: 'string', error: 'invalid HTTP method' });
  assert.deepEqual(got[3], { value: false });
  assert.deepEqual(got[4].value[0].name, 'Kestrel Home');
  assert.deepEqual(got[5], { type: 'string', error: 'command Murva_set_session not found' });
});

test('the native stand-in refuses every case of the argument table with the text given there', async () => {
  const { texts, cases } = require('../argument-cases.json');
  for (const { command, args, error } of cases) {
    const outcome = await Promise.resolve(structuredClone(args)).then(commands[command]).then(
      (value) => ({ value }),
      (e) => ({ error: e }),
    );
    assert.deepEqual(outcome, { error }, `${command} ${JSON.stringify(args)}`);
  }
  // Every text the stand-in builds from is one some case pins.
  const templates = [texts.argument, texts.missing, texts.type, texts.range, ...Object.values(texts.values), ...Object.values(texts.part)];
  for (const template of templates) {
    const pieces = template.split(/\{\w+\}/).filter(Boolean);
    assert.ok(cases.some((c) => pieces.every((p) => c.error.includes(p))), template);
  }
});

test('frames other than the top one get no bridge', async () => {
  const page = await h.open({ modules: 'none' });
  const inFrame = await page.evaluate(async () => {
    const frame = document.createElement('iframe');
    frame.src = '/index.html';
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve));
    document.body.append(frame);
    await loaded;
    return typeof frame.contentWindow.__NATIVE__;
  });
  assert.equal(inFrame, 'undefined');
});

test('the page can be hidden and shown', async () => {
  const page = await h.open({ modules: 'none' });
  await page.evaluate(() => {
    window.seen = [];
    document.addEventListener('visibilitychange', () => window.seen.push(document.visibilityState));
  });
  await page.setHidden(true);
  assert.equal(await page.evaluate(() => document.hidden), true);
  await page.setHidden(false);
  assert.deepEqual(await page.evaluate(() => window.seen), ['hidden', 'visible']);
});

test('the web root answers as the window does', async () => {
  const web = await startWebRoot({ apiBase: 'http://127.0.0.1:8787', modules: 'src' });
  try {
    const get = async (p) => {
      const res = await fetch(web.url + p);
      return { type: res.headers.get('content-type'), text: await res.text() };
    };
    const start = await get('/');
    assert.equal(start.type, 'text/html');
    assert.match(start.text, /<meta name="murva-api-base" content="http:\/\/127\.0\.0\.1:8787">/);
    assert.doesNotMatch(start.text, /__MURVA_API_BASE__/);
    for (const p of ['/index.html?token=ab12', '/approve/ab12/', '/api/documents']) {
      assert.deepEqual(await get(p), start, p);
    }
    assert.equal((await get('/ui/styles.css')).type, 'text/css');
    assert.equal((await get('/ui/data.js')).type, 'text/javascript');
    assert.equal((await get('/fonts/spectral-latin-400-normal.woff2')).type, 'font/woff2');
    // What ships: React's production builds.
    for (const [key, file] of [
      ['/vendor/react.js', 'react/umd/react.production.min.js'],
      ['/vendor/react-dom.js', 'react-dom/umd/react-dom.production.min.js'],
    ]) {
      const served = await get(key);
      assert.equal(served.type, 'text/javascript', key);
      assert.ok(served.text === fs.readFileSync(path.join(NODE_MODULES, file), 'utf8'), key);
    }
  } finally {
    await web.close();
  }
});
