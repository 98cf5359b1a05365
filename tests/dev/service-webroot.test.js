'use strict';
// The web client at the service's own origin: the built files under its folder and nothing
// else, the start page pointed at this service, the API beside it unchanged.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { service } = require('./service-helpers');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-webroot-'));
const root = path.join(dir, 'webroot');
fs.mkdirSync(path.join(root, 'ui'), { recursive: true });
fs.writeFileSync(
  path.join(root, 'index.html'),
  '<meta name="murva-api-base" content="__MURVA_API_BASE__"><meta content="connect-src __MURVA_API_ORIGIN__">',
);
fs.writeFileSync(path.join(root, 'ui', 'data.js'), 'window.x = 1;');
fs.writeFileSync(path.join(dir, 'secret.txt'), 'outside');
fs.symlinkSync(path.join(dir, 'secret.txt'), path.join(root, 'link.txt'));

let svc;
test.before(async () => (svc = await service(undefined, { webRoot: root })));
test.after(async () => {
  await svc.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// The path exactly as written: no client-side clean-up of dot segments.
const raw = (method, p) =>
  new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: svc.port, method, path: p }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end();
  });

test('the start page at its own origin, its files, and nothing outside the folder', async () => {
  const page = await raw('GET', '/?token=abc');
  assert.equal(page.status, 200);
  assert.match(page.type, /^text\/html/);
  assert.equal(page.body, `<meta name="murva-api-base" content="${svc.url}"><meta content="connect-src ${svc.url}">`);
  const script = await raw('GET', '/ui/data.js');
  assert.deepEqual([script.status, script.body], [200, 'window.x = 1;']);
  assert.match(script.type, /^text\/javascript/);
  for (const p of ['/../secret.txt', '/%2e%2e/secret.txt', '/ui/..%2f..%2fsecret.txt', '/link.txt', '/ui', '/nope.js', '/%E0%A4%A']) {
    const r = await raw('GET', p);
    assert.ok(r.status === 404 || r.status === 400, `${p}: ${r.status}`);
    assert.ok(!r.body.includes('outside'), p);
  }
  assert.equal(svc.state.requests.length, 0, 'files are not in the request log');
  // The API is the service's, not files; only reads are files.
  assert.equal((await raw('GET', '/api/me')).status, 401);
  assert.equal((await raw('POST', '/')).status, 404);
});
