// Sessions in the real program: every role's workspace opens in the window (screenshots), and
// a second sign-in of the same user elsewhere signs the window out with the notice, once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startWorld } = require('./e2e-helpers');

const NOTICE = 'You were signed out because your account was signed in on another device.';

// Demo users, what their workspace shows once it has loaded, and the screenshot's name.
const WORKSPACES = [
  ['ops@kestrelhome.example', 'kestrel-ops-2026', 'e2e-brand-operations'],
  ['partner@bexta.example', 'bexta-partner-2026', 'e2e-partner'],
  ['admin@murva.example', 'murva-admin-2026', 'e2e-operator'],
];

test('workspaces and the superseded session', async (t) => {
  const w = await startWorld(t);

  await w.step('each role opens its workspace and signs out again', async () => {
    for (const [email, password, shot] of WORKSPACES) {
      const since = w.lastSeq();
      await w.signIn(email, password);
      // The header's account menu is drawn once the workspace stands; the reads settle after.
      await w.ui(`() => wait(() => find('button.am-chip'), 'the account menu')`);
      await w.until(
        () => w.requests({ since, path: '/api/documents' }).some((r) => r.headers.authorization !== undefined),
        'the workspace reads',
      );
      await w.ui(`() => new Promise((r) => setTimeout(() => r(true), 1500))`);
      await w.shot(shot);
      await w.signOut();
    }
  });

  await w.step('a sign-in with TallyPrime running never says it is not open', async () => {
    await w.ui(`() => window.__drawn.splice(0).length >= 0`);
    await w.signIn('finance@kestrelhome.example', 'kestrel-finance-2026');
    await w.ui(`() => wait(() => find('button.am-chip'), 'the account menu')`);
    await w.shot('e2e-sign-in-tally-running');
    let seen = await w.showing(['Debit notes', 'Tally connected']);
    // Past the agent's first reports and a few presence polls.
    await w.ui(`() => new Promise((r) => setTimeout(() => r(true), 4000))`);
    seen += await w.showing(['Tally connected']);
    for (const amber of ['Tally not open', "TallyPrime isn't open", "Tally connected — you're good to go"]) {
      assert.equal(seen.includes(amber), false, amber);
    }
  });

  await w.step('a second sign-in elsewhere shows the superseded notice once', async () => {
    await w.showing(['Debit notes', 'Tally connected']);
    await w.shot('e2e-finance');
    const first = await w.token();
    const other = await fetch(`${w.service.url}/api/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: 'finance@kestrelhome.example', password: 'kestrel-finance-2026' }),
    });
    assert.equal(other.status, 200);
    // The page's next read answers 401 for the older token: signed out in place, once.
    await w.showing([NOTICE, 'Sign in']);
    const screen = await w.ui(`() => text()`);
    assert.equal(screen.split(NOTICE).length - 1, 1);
    assert.equal(await w.token(), null);
    assert.notEqual((await other.json()).token, first);
    await w.shot('e2e-superseded');
    await w.ui(`() => { window.__old = true; setTimeout(() => location.reload(), 50); return true; }`);
    await w.until(
      async () => w.ui(`() => !window.__old && Boolean(find('button[type=submit]', 'Sign in'))`),
      'the sign-in screen after a reload',
    );
    assert.equal((await w.ui(`() => text()`)).includes(NOTICE), false);
  });
});
