// The real program with the real web root (the end-to-end build, service address
// http://127.0.0.1:18787): the embedded start page loads offline, the page's service requests
// travel through the native commands, and the pushed session reaches the agent.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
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

  await t.test('the pinned libraries, the compiled modules and the fonts load from the program image', async () => {
    const loaded = await app.run(`() => new Promise((resolve) => {
      const done = async () => {
        await document.fonts.ready;
        const text = (p) => fetch(p).then((r) => r.text());
        resolve({ react: React.version, compiler: typeof window.Babel, base: window.MURVA_API_BASE,
          modules: [...document.querySelectorAll('script[src^="./ui/"]')].map((s) => s.defer && s.getAttribute('src')),
          libraries: { react: (await text('./vendor/react.js')).length, dom: (await text('./vendor/react-dom.js')).length },
          fonts: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight),
          linked: [...document.querySelectorAll('script[src], link[href]:not([rel=icon])')].map((e) => e.src || e.href) });
      };
      const poll = () => (window.React && window.STATUS && document.querySelector('button[type=submit]') ? done() : setTimeout(poll, 100));
      poll();
    })`);
    assert.equal(loaded.react, '18.3.1');
    assert.equal(loaded.compiler, 'undefined');
    assert.equal(loaded.base, `http://127.0.0.1:${SERVICE_PORT}`);
    assert.deepEqual(loaded.modules, ['data', 'ui', 'login', 'approval', 'brandops', 'drive', 'finance', 'bexta', 'admin', 'app']
      .map((m) => `./ui/${m}.js`));
    // What ships: React's production builds.
    const size = (f) => fs.readFileSync(path.join(ROOT, 'node_modules', f), 'utf8').length;
    assert.deepEqual(loaded.libraries, {
      react: size('react/umd/react.production.min.js'),
      dom: size('react-dom/umd/react-dom.production.min.js'),
    });
    // The sign-in screen's faces come with the program; the page links nothing from elsewhere.
    assert.ok(loaded.fonts.includes('Spectral 800') && loaded.fonts.includes('Hanken Grotesk 400'), loaded.fonts.join(', '));
    assert.equal(loaded.linked.length, 21, loaded.linked.join('\n'));
    assert.deepEqual(loaded.linked.filter((r) => !r.startsWith('murva://localhost/')), []);
  });

  await t.test('the page policy runs no injected script', async () => {
    const got = await app.run(`async () => {
      window.ran = [];
      const added = [];
      const add = (tag, attributes) => {
        const el = document.createElement(tag);
        for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, value);
        added.push(document.body.appendChild(el));
        return el;
      };
      add('iframe', { src: "javascript:parent.ran.push('frame')" });
      add('script', {}).textContent = "ran.push('inline')";
      add('img', { src: 'data:,', onerror: "ran.push('handler')" });
      await new Promise((r) => setTimeout(r, 0));
      const compiled = [];
      for (const make of [() => eval("ran.push('eval')"), () => new Function("ran.push('function')")()]) {
        try { make(); } catch (e) { compiled.push(e.name); }
      }
      await new Promise((r) => setTimeout(r, 500));
      const refused = window.MURVA_policyViolations.splice(0);
      for (const el of added) el.remove();
      return { ran: window.ran, compiled, refused };
    }`);
    assert.deepEqual(got.ran, []);
    assert.deepEqual(got.compiled, ['EvalError', 'EvalError']);
    assert.ok(got.refused.length >= 3, got.refused.join('\n'));
  });

  await t.test('the idle page reaches no https host its policy does not name', async () => {
    const got = await app.run(`async () => {
      window.MURVA_policyViolations.splice(0);
      const outcome = await fetch('https://unlisted.example/probe').then(() => 'fetched', (e) => e.name);
      await new Promise((r) => setTimeout(r, 200));
      return { outcome, refused: window.MURVA_policyViolations.splice(0) };
    }`);
    assert.equal(got.outcome, 'TypeError');
    assert.ok(got.refused.includes('connect-src refused https://unlisted.example/probe'), got.refused.join('\n'));
    // Refused before the name is looked up.
    assert.deepEqual(await app.outside(), []);
  });

  await t.test('a service request goes through api_fetch to the service', async () => {
    const config = await app.run(`() => fetch('/api/auth/config').then((r) => r.status)`);
    assert.equal(config, 200);
    assert.ok((await requests()).some((r) => r.path === '/api/auth/config'));
  });

  await t.test('200 calls and the scheduler\'s tasks between them post nothing through a message channel', async () => {
    // WebKit routes a message port's messages through its network process, which then wakes
    // for every call and every task of React's scheduler. The page's own constructor and post
    // count from here on; each round is a call and then a task React schedules.
    const got = await app.run(`async () => {
      let channels = 0;
      let posts = 0;
      const NativeChannel = MessageChannel;
      window.MessageChannel = function () { channels++; return new NativeChannel(); };
      const post = MessagePort.prototype.postMessage;
      MessagePort.prototype.postMessage = function () { posts++; return post.apply(this, arguments); };
      const scheduler = React.__SECRET_INTERNALS_DO_NOT_USE_OR_YOU_WILL_BE_FIRED.Scheduler;
      const answers = new Set();
      for (let i = 0; i < 200; i++) {
        answers.add(await __NATIVE__.core.invoke('tally_reachable', { port: 1 }));
        await new Promise((r) => scheduler.unstable_scheduleCallback(scheduler.unstable_NormalPriority, r));
      }
      window.MessageChannel = NativeChannel;
      MessagePort.prototype.postMessage = post;
      return { immediate: typeof setImmediate, answers: [...answers], channels, posts };
    }`);
    assert.deepEqual(got, { immediate: 'function', answers: [false], channels: 0, posts: 0 });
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

  await t.test('a pushed address of another origin gets nothing from the agent', async () => {
    const foreign = [];
    const server = http.createServer((req, res) => {
      foreign.push(`${req.method} ${req.url} ${req.headers.authorization || ''}`);
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"bound":false}');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    onEnd(() => new Promise((r) => server.close(r)));
    const push = (apiBase) => app.run(`(apiBase) => __NATIVE__.core.invoke('murva_set_session', { session: JSON.stringify({
      token: localStorage.getItem('murva_token'), api_base: apiBase, worker_id: localStorage.getItem('murva_worker_id') }) })`, apiBase);
    const desktopRequests = async () => (await requests()).filter((r) => r.path.startsWith('/api/desktop/')).length;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

    await push(`http://127.0.0.1:${server.address().port}`);
    await sleep(2000); // a cycle under way keeps the address it copied before the push
    const before = await desktopRequests();
    await sleep(4500); // three cycles
    assert.deepEqual(foreign, []);
    assert.equal(await desktopRequests(), before, 'the agent waits while the address is not the service');

    // The service's own address again: the agent goes on.
    await push(`http://127.0.0.1:${SERVICE_PORT}`);
    const end = Date.now() + 10000;
    while ((await desktopRequests()) === before && Date.now() < end) await sleep(200);
    assert.ok((await desktopRequests()) > before, 'heartbeats again once the address is the service');
    assert.deepEqual(foreign, []);
  });
});
