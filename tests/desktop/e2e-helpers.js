// Shared by the end-to-end tests of the real program: the end-to-end build (real web root,
// service address http://127.0.0.1:18787) against the substitute service on 18787 and the
// substitute TallyPrime on 9000, both started here, with a private home folder for the program.
//   const w = await startWorld(t, { seed, env, binary })  service, TallyPrime, window; all
//                                             closed after t
//   w.env                                     the program's home folders (and env) as started
//   await w.ui(fnSource, ...args)             runs an async function in the page with the
//                                             helpers find, wait, click, fill, text in scope
//   await w.until(check, what)                polls an async check from the test side
//   await w.shot(name)                        screenshot (see ../screenshots.js)
//   await w.step(name, fn)                    a subtest, skipped once an earlier one failed
//   w.requests({ since, path })               the service's request log
//   const onEnd = stopper(t); onEnd(fn)       fn runs after t, last registered first
//   await w.stopTally() / w.startTally()      TallyPrime closed / open again on 9000
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, ROOT } = require('./driver');
const { spawn } = require('node:child_process');
const { screenshotDir } = require('../screenshots');
const { start: startService } = require('../../dev/service/service.js');
const { start: startTallyServer } = require('../../dev/tally/tally.js');

const E2E_BINARY = process.env.MURVA_E2E_BINARY || path.join(ROOT, 'build-e2e', 'desktop', 'murva');
const SERVICE_PORT = 18787;
const TALLY_PORT = 9000;
const COMPANIES = JSON.parse(
  fs.readFileSync(path.join(ROOT, 'dev/service/tally-companies.json'), 'utf8'),
);

const { sleep, until } = require('../wait');

// Page-side helpers: waits end before the driver's script limit (150 s). The limits are
// generous: a wait ends as soon as its condition holds, and a busy machine is slow.
const PRELUDE = `
const visibleText = (e) => e.textContent || '';
const find = (sel, text) => [...document.querySelectorAll(sel)]
  .find((e) => text === undefined || visibleText(e).includes(text));
const wait = async (check, what, ms = 120000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('page: timed out waiting for ' + (what || check));
    await new Promise((r) => setTimeout(r, 100));
  }
};
const click = async (sel, text) => {
  const el = await wait(() => { const e = find(sel, text); return e && !e.disabled && e; },
    sel + ' ' + (text || ''));
  el.click();
  return true;
};
const fill = async (sel, value) => {
  const el = await wait(() => find(sel), sel);
  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const text = () => (document.body ? document.body.textContent : '');
// Text drawn since the page loaded (the latest 500 pieces), for showing().
if (!window.__drawn) {
  window.__drawn = [];
  new MutationObserver((changes) => {
    for (const c of changes) {
      const pieces = c.type === 'characterData' ? [c.target.data] : [...c.addedNodes].map((n) => n.textContent);
      for (const p of pieces) if (p && p.trim()) window.__drawn.push(p);
    }
    window.__drawn.splice(0, window.__drawn.length - 500);
  }).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
}
`;

// Runs each stop in the reverse order of the starts, all of them, then throws the first failure.
function stopper(t) {
  const stops = [];
  t.after(async () => {
    let failure;
    for (const stop of stops.reverse()) {
      try {
        await stop();
      } catch (e) {
        failure ??= e;
      }
    }
    if (failure) throw failure;
  });
  return (stop) => stops.push(stop);
}

// env: more environment for the program (a session bus, say); binary: another copy of the program.
async function startWorld(t, { seed, env = {}, binary = E2E_BINARY } = {}) {
  // Registered as each piece starts: a start that fails ends what started before it.
  const onEnd = stopper(t);
  const service = await startService({ port: SERVICE_PORT, seed });
  onEnd(() => service.close());
  let tally = await startTallyServer({ port: TALLY_PORT, companies: COMPANIES });
  onEnd(() => tally && tally.close());
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-e2e-'));
  // The web view's helper processes outlive the program by a moment and may still write there.
  onEnd(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 }));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    ...env,
  };
  fs.mkdirSync(dirs.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const app = await launch({ binary, env: dirs });
  onEnd(() => app.quit());

  const w = {
    service,
    home,
    env: dirs, // the program's own environment entries
    app,
    get tally() {
      return tally;
    },
    ui: (fnSource, ...args) =>
      app.run(`async (...args) => { ${PRELUDE}; return (${fnSource})(...args); }`, ...args),
    requests({ since = 0, path: prefix = '' } = {}) {
      return service.state.requests.filter((r) => r.seq > since && r.path.startsWith(prefix));
    },
    lastSeq: () => service.state.seq || 0,
    until: (check, what, ms) =>
      until(
        async () => {
          try {
            return await check();
          } catch (e) {
            // A page in the middle of a reload answers with an error: try again.
            return undefined;
          }
        },
        what,
        ms,
      ),
    // Waits for the page to show every given piece: in its text now, or in text drawn since the
    // last showing() ended (a toast may be gone before a busy machine looks). Resolves the text.
    showing(pieces, ms) {
      const list = [].concat(pieces);
      let drawn = '';
      let body = '';
      return w
        .until(
          async () => {
            const now = await w.ui(`() => ({ body: text(), drawn: window.__drawn.splice(0).join(' ') })`);
            drawn += ` ${now.drawn}`;
            body = `${now.body} ${drawn}`;
            return list.every((p) => body.includes(p)) && body;
          },
          `the screen to show ${JSON.stringify(list)}`,
          ms,
        )
        .catch((e) => {
          // What the screen did show instead: the end of its text and of what was drawn.
          throw new Error(`${e.message}; it showed …${body.slice(-1500)}`);
        });
    },
    async shot(name) {
      // The window's picture can lag the page by a frame: let two frames be drawn first (on
      // the new page, when the page is being replaced meanwhile).
      await w.until(
        () => app.run(`() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))`),
        'two frames drawn',
      );
      fs.writeFileSync(path.join(screenshotDir('desktop'), `${name}.png`), await app.screenshot());
      // Every screen of the road loads under the page's policy without a refusal.
      const refused = await app.run(`() => (window.MURVA_policyViolations || []).slice()`);
      assert.deepEqual(refused, [], `what the page policy refused up to the screen "${name}"`);
    },
    async stopTally() {
      await tally.close();
      tally = null;
    },
    async startTally() {
      tally = await startTallyServer({ port: TALLY_PORT, companies: COMPANIES });
    },
    // Signs in through the window's sign-in screen.
    async signIn(email, password) {
      await w.ui(
        `async (email, password) => {
          await fill('input[placeholder="you@yourcompany.com"]', email);
          await fill('input[type=password]', password);
          await click('button[type=submit]', 'Sign in');
          return true;
        }`,
        email,
        password,
      );
    },
    async signOut() {
      await w.ui(`async () => {
        await click('button.am-chip');
        await click('button.am-item', 'Log out');
        await wait(() => find('button[type=submit]', 'Sign in'), 'the sign-in screen');
        return true;
      }`);
    },
    token: () => w.ui(`() => localStorage.getItem('murva_token')`),
    // A subtest of the road that is skipped once an earlier one failed (it builds on it).
    async step(name, fn) {
      await t.test(name, { skip: broken && 'an earlier step failed' }, async (st) => {
        try {
          await fn(st);
        } catch (e) {
          broken = true;
          await w.shot(`failed-${name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40)}`).catch(() => {});
          throw e;
        }
      });
    },
  };
  let broken = false;
  // The sign-in screen of the real web root is the first thing the window shows.
  await w.ui(`() => wait(() => find('button[type=submit]', 'Sign in'), 'the sign-in screen')`);
  return w;
}

// A session bus with no services to start on demand; its address.
async function sessionBus(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-bus-'));
  const config = path.join(dir, 'session.conf');
  fs.writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', ['--config-file', config, '--nofork', '--print-address'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => {
    bus.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return new Promise((resolve, reject) => {
    let out = '';
    bus.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    bus.on('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
}

module.exports = { startWorld, stopper, sleep, sessionBus, COMPANIES, E2E_BINARY };
