// The real program with the real web root (the end-to-end build, service address
// http://127.0.0.1:18787): the embedded start page loads offline, the page's service requests
// travel through the native commands, and the pushed session reaches the agent.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, ROOT } = require('./driver');
const { stopper } = require('./e2e-helpers');
const { start: startService } = require('../../dev/service/service.js');
const { tokenTag } = require('../../dev/service/state.js');
const { start: startTally } = require('../../dev/tally/tally.js');

const E2E_BINARY = process.env.MURVA_E2E_BINARY || path.join(ROOT, 'build-e2e', 'desktop', 'murva');
const SERVICE_PORT = 18787;

test('the embedded client in the window', async (t) => {
  const onEnd = stopper(t);
  const service = await startService({ port: SERVICE_PORT });
  onEnd(() => service.close());
  const companies = JSON.parse(fs.readFileSync(path.join(ROOT, 'dev/service/tally-companies.json'), 'utf8'));
  const tally = await startTally({ port: 9000, companies });
  onEnd(() => tally.close());
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-e2e-'));
  onEnd(() => fs.rmSync(home, { recursive: true, force: true }));
  const app = await launch({
    binary: E2E_BINARY,
    env: { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') },
  });
  onEnd(() => app.quit());
  const requests = async () =>
    (await (await fetch(`${service.url}/__dev/requests`)).json()).items;

  await t.test('the pinned libraries and the modules load from the program image', async () => {
    const loaded = await app.run(`() => new Promise((resolve) => {
      const check = () => window.React && window.ReactDOM && window.Babel && window.STATUS;
      const done = () => resolve({ react: React.version, dom: ReactDOM.version,
        babel: Babel.version, base: window.MURVA_API_BASE,
        scripts: [...document.querySelectorAll('script[type="text/babel"]')].map((s) => s.getAttribute('src')) });
      const poll = () => (check() ? done() : setTimeout(poll, 100));
      poll();
    })`);
    assert.deepEqual([loaded.react, loaded.dom, loaded.babel], ['18.3.1', '18.3.1', '7.26.4']);
    assert.equal(loaded.base, `http://127.0.0.1:${SERVICE_PORT}`);
    assert.equal(loaded.scripts.length, 10);
  });

  await t.test('a service request goes through api_fetch to the service', async () => {
    const config = await app.run(`() => fetch('/api/auth/config').then((r) => r.status)`);
    assert.equal(config, 200);
    assert.ok((await requests()).some((r) => r.path === '/api/auth/config'));
  });

  await t.test('the session pushed by the page reaches the agent', async () => {
    const token = await app.run(`async () => {
      const r = await fetch('/api/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: 'finance@kestrelhome.example', password: 'kestrel-finance-2026' }) });
      const body = await r.json();
      localStorage.setItem('murva_token', body.token);
      return body.token;
    }`);
    assert.ok(token);
    const workerId = await app.run(`() => localStorage.getItem('murva_worker_id')`);
    assert.ok(workerId);
    const seen = async (p) => {
      const end = Date.now() + 10000;
      while (Date.now() < end) {
        const hit = (await requests()).find((r) => r.path.startsWith(p) &&
          r.headers.authorization === `Bearer ${tokenTag(token)}`);
        if (hit) return hit;
        await new Promise((res) => setTimeout(res, 200));
      }
      return null;
    };
    const binding = await seen('/api/desktop/binding');
    assert.ok(binding, 'binding request with the page token');
    const heartbeat = await seen('/api/desktop/heartbeat');
    assert.ok(heartbeat, 'heartbeat with the page token');
    assert.equal(JSON.parse(heartbeat.body).worker_id, workerId);
  });
});
