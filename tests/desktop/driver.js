// Drives the real program through WebKitWebDriver (the automation build), under the display
// that the test script provides (xvfb-run). API:
//   const app = await launch({ binary })   starts the driver and a session on the program
//   await app.run(fnSource, ...args)         runs an async function in the page, returns its value
//   await app.navigate(path)                 loads murva://localhost/<path>
//   await app.click(selector)                a real (trusted) click on the page's element
//   await app.screenshot()                   the window's content as PNG bytes
//   app.pid()                                the program's process id
//   await app.quit()                         deletes the session (closes the window)
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const DEFAULT_BINARY =
  process.env.MURVA_AUTOMATION_BINARY || path.join(ROOT, 'build-auto', 'desktop', 'murva');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

function childrenOf(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' })
      .split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

async function launch({ binary = DEFAULT_BINARY, env = {} } = {}) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, ...env },
  });
  let driverLog = '';
  driver.stderr.on('data', (d) => { driverLog += d; });
  await waitForPort(port, 10000);
  const base = `http://127.0.0.1:${port}`;

  async function call(method, route, body) {
    const res = await fetch(base + route, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (!res.ok) {
      throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
    }
    return json.value;
  }

  let session;
  try {
    session = await call('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } },
      },
    });
  } catch (e) {
    driver.kill();
    throw new Error(`${e.message}\n${driverLog}`);
  }
  const id = session.sessionId;
  const s = (route) => `/session/${id}${route}`;

  const app = {
    driverPid: driver.pid,
    // The program is the driver's child.
    pid() {
      return childrenOf(driver.pid).find((p) => {
        try {
          return execFileSync('cat', [`/proc/${p}/comm`], { encoding: 'utf8' }).trim() === 'murva';
        } catch {
          return false;
        }
      });
    },
    async navigate(p) {
      await call('POST', s('/url'), { url: `murva://localhost/${p}` });
    },
    async url() {
      return call('GET', s('/url'));
    },
    async title() {
      return call('GET', s('/title'));
    },
    async rect() {
      return call('GET', s('/window/rect'));
    },
    // fnSource: text of an async function; its resolved value (JSON) comes back.
    async run(fnSource, ...args) {
      const script =
        `const done = arguments[arguments.length - 1];` +
        `Promise.resolve((${fnSource})(...Array.prototype.slice.call(arguments, 0, -1)))` +
        `.then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: typeof e === 'string' ? { string: e } : { other: String(e) } }));`;
      const r = await call('POST', s('/execute/async'), { script, args });
      if (!r.ok) {
        const err = new Error(r.e.string !== undefined ? r.e.string : r.e.other);
        err.rejectedWithString = r.e.string !== undefined;
        throw err;
      }
      return r.v;
    },
    // A click the page sees as the user's own, which pop-up windows need.
    async click(selector) {
      const found = await call('POST', s('/element'), { using: 'css selector', value: selector });
      const element = found['element-6066-11e4-a52e-4f735466cecf'];
      await call('POST', s(`/element/${element}/click`), {});
    },
    async screenshot() {
      return Buffer.from(await call('GET', s('/screenshot')), 'base64');
    },
    async closeWindow() {
      await call('DELETE', s('/window')).catch(() => {});
    },
    async quit() {
      await call('DELETE', s('')).catch(() => {});
      driver.kill();
      await new Promise((r) => (driver.exitCode !== null ? r() : driver.once('exit', r)));
    },
  };
  await call('POST', s('/timeouts'), { script: 60000 });
  return app;
}

module.exports = { launch, freePort, ROOT, DEFAULT_BINARY };
