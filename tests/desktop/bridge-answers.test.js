// The bridge's answers under a finance day's conditions: answers that come long after a quiet
// page asked (the web view's own script context has been let go and made anew meanwhile), a
// hidden window with a call outstanding, and a large document handed over while the page
// keeps asking for small things.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const { alive, launch, AUTO_SERVICE_PORT } = require('./driver');

// Longer than the web view lets its script context sit unused before it lets it go (10 s).
const QUIET_MS = 12500;
const ROUNDS = 3;
const HIDDEN_MS = 60000;
const BIG_BYTES = 64 << 20;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Deterministic bytes that no compression or repetition hides: a counter's SHA-256 chain.
function document(bytes) {
  const out = Buffer.alloc(bytes);
  let block = crypto.createHash('sha256').update('murva').digest();
  for (let at = 0; at < bytes; at += block.length) {
    block.copy(out, at);
    block = crypto.createHash('sha256').update(block).digest();
  }
  return out;
}

// The service stand-in on the build's service port: /hold/<n> waits until released, /small
// answers at once, /big sends the document.
function startService(big) {
  const held = [];
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const send = (type, body) => {
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length });
      res.end(body);
    };
    if (req.url.startsWith('/hold/')) {
      held.push(() => send('application/json', Buffer.from(JSON.stringify({ path: req.url, pad: 'é'.repeat(2000) }))));
    } else if (req.url === '/small') {
      send('application/json', Buffer.from('{"small":true}'));
    } else if (req.url === '/big') {
      send('application/pdf', big);
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(AUTO_SERVICE_PORT, '127.0.0.1', () =>
      resolve({
        held: () => held.length,
        seen: (path) => seen.filter((p) => p === path).length,
        release: () => held.splice(0).forEach((answer) => answer()),
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
      }));
  });
}

async function waitFor(check, what, ms = 30000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The program's window on the screen (GTK also keeps an unmapped leader window per process).
const windowOf = (pid) => execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' }).trim().split('\n')[0];

test('the bridge answers late, hidden and large', async (t) => {
  const big = document(BIG_BYTES);
  const service = await startService(big);
  t.after(() => service.close());
  const app = await launch();
  t.after(() => app.quit());
  const pid = app.pid();

  // Calls go out now; their answers are read later. Each answer's text is checked whole.
  const ask = (paths) => app.run(`(paths) => {
    window.calls = paths.map((p) => __NATIVE__.core.invoke('api_fetch', {
      method: 'GET', url: 'http://127.0.0.1:${AUTO_SERVICE_PORT}' + p, headers: {}, body: null }));
  }`, paths);
  const answers = () => app.run(`async () => (await Promise.all(window.calls)).map((a) => {
    const text = new TextDecoder().decode(Uint8Array.from(atob(a.body_b64), (c) => c.charCodeAt(0)));
    return { status: a.status, body: JSON.parse(text) };
  })`);
  const expected = (paths) => paths.map((p) => ({ status: 200, body: { path: p, pad: 'é'.repeat(2000) } }));

  await t.test(`${ROUNDS} rounds of answers that come after the page was quiet for ${QUIET_MS / 1000} s`, async () => {
    for (let round = 0; round < ROUNDS; round++) {
      const paths = [0, 1, 2, 3].map((i) => `/hold/${round}-${i}`);
      await ask(paths);
      await waitFor(() => service.held() === paths.length, 'the calls to reach the service');
      await sleep(QUIET_MS);
      service.release();
      assert.deepEqual(await answers(), expected(paths), `round ${round}`);
      assert.ok(alive(pid), `the program lives after round ${round}`);
    }
  });

  await t.test(`a call outstanding while the window is hidden for ${HIDDEN_MS / 1000} s, twice`, async () => {
    const id = windowOf(pid);
    for (let round = 0; round < 2; round++) {
      const paths = [`/hold/hidden-${round}`];
      await ask(paths);
      await waitFor(() => service.held() === 1, 'the call to reach the service');
      execFileSync('xdotool', ['windowunmap', '--sync', id]);
      await waitFor(() => app.run('() => document.hidden'), 'the page to be hidden');
      await sleep(HIDDEN_MS);
      service.release();
      await sleep(1000);
      execFileSync('xdotool', ['windowmap', '--sync', id]);
      await waitFor(async () => !(await app.run('() => document.hidden')), 'the page to be shown');
      assert.deepEqual(await answers(), expected(paths), `hidden round ${round}`);
      // Used again once shown.
      await ask(['/small']);
      const [again] = await app.run('() => Promise.all(window.calls)');
      assert.equal(again.status, 200);
      assert.ok(alive(pid));
    }
  });

  await t.test('a small call is answered within 5 s while a 64 MiB document opens, and the document is intact', async () => {
    const got = await app.run(`async (port) => {
      const started = performance.now();
      const document = __NATIVE__.core.invoke('api_fetch_binary', { url: 'http://127.0.0.1:' + port + '/big', headers: {} })
        .then((a) => ({ a, at: performance.now() }));
      // The small call goes out once the large answer is on its way.
      await new Promise((r) => setTimeout(r, 200));
      const asked = performance.now();
      const small = await __NATIVE__.core.invoke('api_fetch', { method: 'GET', url: 'http://127.0.0.1:' + port + '/small', headers: {}, body: null });
      const smallMs = performance.now() - asked;
      const { a, at } = await document;
      // A long answer's Base64 comes decoded as it arrives.
      const bytes = a.data_b64;
      if (!(bytes instanceof Uint8Array)) return { notBytes: typeof bytes };
      const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
      return { smallStatus: small.status, smallMs, documentMs: at - started, status: a.status, mime: a.mime, length: bytes.length, digest };
    }`, AUTO_SERVICE_PORT);
    assert.equal(got.status, 200);
    assert.equal(got.mime, 'application/pdf');
    assert.equal(got.length, BIG_BYTES);
    assert.equal(got.digest, crypto.createHash('sha256').update(big).digest('hex'));
    assert.equal(got.smallStatus, 200);
    assert.ok(got.smallMs < 5000, `the small call waited ${Math.round(got.smallMs)} ms (the document took ${Math.round(got.documentMs)} ms)`);
    assert.ok(alive(pid));
  });
});
