'use strict';
// The start page as a whole: what it loads from where, in the desktop window and in a plain
// browser, and the plain browser talking to the service on another origin.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');

const h = useHarness();

const MODULES = [
  'data', 'ui', 'login', 'approval', 'brandops', 'drive', 'finance', 'bexta', 'admin', 'app',
];
const FONTS = /^https:\/\/fonts\.googleapis\.com\//;
const GIS = 'https://accounts.google.com/gsi/client';

test('libraries and modules load in order from the page origin', async (t) => {
  for (const native of [true, false]) {
    await t.test(native ? 'desktop window' : 'plain browser', async () => {
      const page = await h.open({ modules: 'load-order', native });
      await page.waitForFunction(
        (n) => document.querySelectorAll('#order li').length === n,
        MODULES.length,
      );
      assert.deepEqual(await page.locator('#order li').allTextContents(), MODULES);
      const versions = await page.evaluate(() => [React.version, ReactDOM.version, Babel.version]);
      assert.deepEqual(versions, ['18.3.1', '18.3.1', '7.26.4']);
      const scripts = await page.evaluate(() =>
        performance
          .getEntriesByType('resource')
          .filter((e) => /\.jsx?$/.test(new URL(e.name).pathname))
          .map((e) => e.name),
      );
      // The five bridge scripts, the three libraries and the ten modules.
      assert.equal(scripts.length, 18, scripts.join('\n'));
      assert.ok(scripts.every((s) => s.startsWith(page.web)), scripts.join('\n'));
      // Only the web fonts, and outside the window the Google sign-in script, leave the machine.
      assert.deepEqual(
        page.blocked.filter((u) => !FONTS.test(u)),
        native ? [] : [GIS],
      );
      assert.deepEqual(page.errors, []);
    });
  }
});

test('outside the desktop window the page talks to the service across origins', async () => {
  const page = await h.open({ modules: 'none', native: false });
  assert.notEqual(new URL(page.web).origin, new URL(h.service.url).origin);
  const got = await page.evaluate(async () => {
    const login = (password) =>
      fetch('/api/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: 'finance@kestrelhome.example', password }),
      });
    const refused = await login('not-the-password');
    const { token } = await (await login('kestrel-finance-2026')).json();
    const me = await fetch('/api/me', { headers: { Authorization: `Bearer ${token}` } });
    return { refused: refused.status, me: me.status, user: await me.json(), base: MURVA_API_BASE };
  });
  assert.equal(got.base, h.service.url);
  assert.equal(got.refused, 401);
  assert.equal(got.me, 200);
  assert.equal(got.user.email, 'finance@kestrelhome.example');
  const origin = new URL(page.web).origin;
  const seen = h.service.state.requests
    .filter((r) => r.path === '/api/auth/login')
    .map((r) => [r.method, r.headers.origin]);
  assert.deepEqual(seen.slice(0, 2), [
    ['OPTIONS', origin],
    ['POST', origin],
  ]);
  assert.deepEqual(page.native.calls, []);
  assert.equal(await page.evaluate(() => typeof window.__NATIVE__), 'undefined');
});
