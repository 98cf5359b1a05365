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
const GIS = 'https://accounts.google.com/gsi/client';

test('libraries, modules and fonts load in order from the page origin', async (t) => {
  for (const native of [true, false]) {
    await t.test(native ? 'desktop window' : 'plain browser', async () => {
      const page = await h.open({ modules: 'load-order', native });
      await page.waitForFunction(
        (n) => document.querySelectorAll('#order li').length === n,
        MODULES.length,
      );
      assert.deepEqual(await page.locator('#order li').allTextContents(), MODULES);
      // Run as classic scripts once the document was parsed, with no compiler in the page.
      const state = await page.evaluate(() => ({
        versions: [React.version, ReactDOM.version],
        compiler: typeof window.Babel,
        startedWhile: window.modulesStartedWhile,
      }));
      // (ReactDOM's production build of 18.3.1 names itself "18.3.1-next-…".)
      assert.equal(state.versions[0], '18.3.1');
      assert.match(state.versions[1], /^18\.3\.1(-next-|$)/);
      assert.deepEqual([state.compiler, state.startedWhile], ['undefined', 'interactive']);
      const fonts = await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`);
      });
      assert.ok(fonts.includes('Hanken Grotesk 400'), fonts.join(', '));
      const resources = await page.evaluate(() =>
        performance.getEntriesByType('resource').map((e) => e.name),
      );
      const scripts = resources.filter((r) => /\.js$/.test(new URL(r).pathname));
      // The six bridge scripts, the two libraries and the ten modules.
      assert.equal(scripts.length, 18, scripts.join('\n'));
      assert.ok(resources.some((r) => /\/fonts\/hanken-grotesk-latin-400-normal\.woff2$/.test(r)));
      // Nothing comes from elsewhere but, outside the window, the Google sign-in script.
      assert.deepEqual(resources.filter((r) => !r.startsWith(page.web)), native ? [] : [GIS]);
      assert.deepEqual(page.blocked, native ? [] : [GIS]);
      assert.deepEqual(page.errors, []);
    });
  }
});

test('the page policy runs no injected script, in the window and in a plain browser', async (t) => {
  for (const native of [true, false]) {
    await t.test(native ? 'desktop window' : 'plain browser', async () => {
      const page = await h.open({ modules: 'none', native });
      const got = await page.evaluate(async () => {
        window.ran = [];
        const add = (tag, attributes) => {
          const el = document.createElement(tag);
          for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, value);
          document.body.appendChild(el);
          return el;
        };
        // A document address from the service that is script, in a frame and in a link.
        add('iframe', { src: "javascript:parent.ran.push('frame')" });
        add('a', { href: "javascript:ran.push('link')" }).click();
        // Markup that carries script.
        add('script', {}).textContent = "ran.push('inline')";
        add('img', { src: 'data:,', onerror: "ran.push('handler')" });
        // (From a task of the page's own: the test's evaluation itself may compile strings.)
        await new Promise((r) => setTimeout(r, 0));
        const compiled = [];
        for (const make of [() => eval("ran.push('eval')"), () => new Function("ran.push('function')")()]) {
          try {
            make();
          } catch (e) {
            compiled.push(e.name);
          }
        }
        await new Promise((r) => setTimeout(r, 500));
        return { ran: window.ran, compiled, refused: window.MURVA_policyViolations.slice() };
      });
      assert.deepEqual(got.ran, []);
      assert.deepEqual(got.compiled, ['EvalError', 'EvalError']);
      for (const directive of ['script-src-elem', 'script-src-attr', 'script-src']) {
        assert.ok(got.refused.some((v) => v.startsWith(`${directive} refused`)), got.refused.join('\n'));
      }
    });
  }
});

test('the page shows a loading mark on its dark ground until the client mounts over it', async () => {
  const bare = await h.open({ modules: 'none' });
  const mark = await bare.evaluate(() => {
    const el = document.querySelector('#root > .boot');
    const drawn = getComputedStyle(el, '::before');
    return {
      content: drawn.content,
      colour: drawn.backgroundColor,
      ground: getComputedStyle(document.body).backgroundColor,
      size: [drawn.width, drawn.height],
    };
  });
  // The ground is the colour the window paints before the page's first frame.
  assert.deepEqual(mark, { content: '"M"', colour: 'rgb(197, 224, 99)', ground: 'rgb(27, 27, 28)', size: ['44px', '44px'] });
  const page = await h.open({ modules: 'load-order' });
  await page.locator('#order li').first().waitFor();
  assert.equal(await page.locator('.boot').count(), 0);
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
