'use strict';
// The start page's session bridge: what it pushes to the native agent, when, and the desktop
// id it keeps.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');

const h = useHarness();

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const tokens = (page) => page.native.sessions.map((s) => s.token);
const pushes = (page) => page.native.calls.filter((c) => c.cmd === 'murva_set_session');

test('the session is pushed at load and within a second of every token change', async () => {
  const page = await h.open({ modules: 'none', clock: true });
  await page.native.flush();
  const [first] = page.native.sessions;
  assert.deepEqual(first, { token: null, api_base: h.service.url, worker_id: first.worker_id });
  assert.match(first.worker_id, UUID);
  assert.deepEqual(Object.keys(JSON.parse(pushes(page)[0].args.session)), [
    'token',
    'api_base',
    'worker_id',
  ]);
  await page.advance(5000);
  assert.deepEqual(tokens(page), [null], 'nothing changed, nothing pushed');

  await page.evaluate(() => localStorage.setItem('murva_token', 'tok-a'));
  await page.advance(1000);
  assert.deepEqual(tokens(page), [null, 'tok-a']);

  await page.evaluate(() => localStorage.setItem('murva_token', 'tok-b'));
  await page.advance(1000);
  await page.evaluate(() => localStorage.removeItem('murva_token'));
  await page.advance(1000);
  // An empty stored token is no token either.
  await page.evaluate(() => localStorage.setItem('murva_token', ''));
  await page.advance(3000);
  assert.deepEqual(tokens(page), [null, 'tok-a', 'tok-b', null]);
  const ids = new Set(page.native.sessions.map((s) => s.worker_id));
  assert.equal(ids.size, 1);
});

test('a token stored before the load is pushed at once, and again after a reload', async () => {
  const page = await h.open({ modules: 'none', clock: true, storage: { murva_token: 'tok-kept' } });
  await page.advance(3000);
  assert.deepEqual(tokens(page), ['tok-kept']);
  await page.reload();
  await page.advance(3000);
  assert.deepEqual(tokens(page), ['tok-kept', 'tok-kept']);
});

test('a failed push is logged and tried again on the next tick', async () => {
  let refusals = 1;
  const page = await h.open({
    modules: 'none',
    clock: true,
    handlers: {
      murva_set_session: (args, perform) => {
        if (JSON.parse(args.session).token === 'tok-new' && refusals-- > 0) {
          throw 'state not managed';
        }
        return perform();
      },
    },
  });
  await page.evaluate(() => localStorage.setItem('murva_token', 'tok-new'));
  await page.advance(1000);
  await h.until(() =>
    page.logs.find((l) => l.type === 'warning' && l.text.startsWith('murva_set_session failed')),
  );
  assert.match(
    page.logs.find((l) => l.text.startsWith('murva_set_session failed')).text,
    /state not managed/,
  );
  await page.advance(1000);
  await page.advance(3000);
  assert.deepEqual(
    pushes(page).map((c) => [JSON.parse(c.args.session).token, 'error' in c]),
    [
      [null, false],
      ['tok-new', true],
      ['tok-new', false],
    ],
  );
});

test('a push still waiting for its answer is not sent again', async () => {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const page = await h.open({
    modules: 'none',
    clock: true,
    handlers: {
      murva_set_session: async (args, perform) => {
        if (JSON.parse(args.session).token === 'tok-slow') await held;
        return perform();
      },
    },
  });
  await page.evaluate(() => localStorage.setItem('murva_token', 'tok-slow'));
  await page.advance(1000);
  await page.advance(3000);
  release();
  await h.until(() => page.native.sessions.length === 2);
  await page.advance(3000);
  assert.deepEqual(pushes(page).map((c) => JSON.parse(c.args.session).token), [null, 'tok-slow']);
});

test('the sign-in answer of the service reaches the agent within a second', async () => {
  const page = await h.open({ modules: 'none', clock: true });
  const token = await page.evaluate(async () => {
    const res = await fetch('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        email: 'finance@kestrelhome.example',
        password: 'kestrel-finance-2026',
      }),
    });
    const body = await res.json();
    localStorage.setItem('murva_token', body.token);
    return body.token;
  });
  assert.ok(token);
  await page.advance(1000);
  assert.deepEqual(tokens(page), [null, token]);
  assert.equal(page.native.sessions[1].api_base, h.service.url);
});

test('the desktop id is made once, in the desktop window only', async (t) => {
  await t.test('kept across reloads and sign-outs', async () => {
    const page = await h.open({ modules: 'none', storage: { murva_token: 'tok-1' } });
    await page.native.flush();
    const stored = await page.evaluate(() => localStorage.getItem('murva_worker_id'));
    assert.match(stored, UUID);
    await page.evaluate(() => localStorage.removeItem('murva_token'));
    await page.reload();
    await h.until(() => page.native.sessions.length >= 2);
    assert.deepEqual(
      page.native.sessions.map((s) => [s.token, s.worker_id]),
      [
        ['tok-1', stored],
        [null, stored],
      ],
    );
  });

  await t.test('without the platform UUID generator', async () => {
    const page = await h.open({
      modules: 'none',
      init: () => {
        delete Crypto.prototype.randomUUID;
      },
    });
    await page.native.flush();
    assert.match(page.native.sessions[0].worker_id, /^w-\d{13}-\d{1,9}$/);
  });

  await t.test('none outside the desktop window', async () => {
    const page = await h.open({
      modules: 'none',
      native: false,
      clock: true,
      storage: { murva_token: 'tok-1' },
    });
    await page.clock.runFor(3000);
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), ['murva_token']);
  });
});

test('presence events are subscribed to and draw nothing', async () => {
  const page = await h.open({ modules: 'none' });
  await page.native.flush();
  assert.ok(
    page.native.calls.some(
      (c) => c.cmd === 'plugin:event|listen' && c.args.event === 'murva://presence',
    ),
  );
  const before = await page.evaluate(() => document.body.innerHTML);
  await page.native.emit('murva://presence', { kind: 'warn', msg: 'Open Kestrel Home in Tally' });
  await page.native.emit('murva://presence', { kind: 'ok', msg: null });
  assert.equal(await page.evaluate(() => document.body.innerHTML), before);
  assert.deepEqual(page.errors, []);
});
