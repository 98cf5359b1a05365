// Drives the real program through WebKitWebDriver (the automation build), under the display
// that the test script provides (xvfb-run). API:
//   const app = await launch({ binary })   starts the driver and a session on the program
//   await app.run(fnSource, ...args)         runs an async function in the page, returns its value
//   await app.navigate(path)                 loads murva://localhost/<path>
//   await app.click(selector)                a real (trusted) click on the page's element
//   await app.screenshot([selector])         the window's content (or the element's) as PNG
//                                            bytes
//   await app.setRect({ x, y })              moves (or, with width and height, sizes) the
//                                            window
//   app.pid()                                the program's process id
//   await app.outside()                      the attempts to reach outside the machine since
//                                            launch (texts such as "lookup host.example",
//                                            "connect 203.0.113.7:443"); they count as seen
//   await app.quit()                         deletes the session (closes the window), then fails
//                                            if the program tried to reach outside the machine
//                                            and app.outside() did not see it
//   outsideRecorded()                        true when such attempts are recorded here
// Every request to the driver has a time-out; a launch that fails ends what it started.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
// The service address of the automation build with the tests' own web root (the build's
// default): its request commands reach only this port. A test's server there stands for the
// service; the private loopback keeps the fixed port the test's own.
const AUTO_SERVICE_PORT = 8787;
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

// scripts/private-net.sh records every attempt to leave the loopback in this file (tcpdump's
// lines). A datagram to a documentation address marks how far it has written.
const OUTSIDE_LOG = process.env.MURVA_OUTSIDE_LOG;
const MARK_HOST = '192.0.2.1';
// A page script may run for up to SCRIPT_TIMEOUT_MS; any request to the driver ends after
// DRIVER_TIMEOUT_MS. Generous: they bound a stuck program, and a busy machine is slow.
const SCRIPT_TIMEOUT_MS = 150000;
const DRIVER_TIMEOUT_MS = 180000;

const outsideRecorded = () => Boolean(OUTSIDE_LOG);

// The recorder's lines up to now (once a fresh mark has been written), marks left out.
async function recordedLines() {
  const port = 20000 + Math.floor(Math.random() * 40000);
  const sock = dgram.createSocket('udp4');
  const seen = `> ${MARK_HOST}.${port}:`;
  try {
    const end = Date.now() + 10000;
    for (;;) {
      await new Promise((resolve) => sock.send('mark', port, MARK_HOST, () => resolve()));
      const lines = fs.readFileSync(OUTSIDE_LOG, 'utf8').split('\n');
      const at = lines.findIndex((l) => l.includes(seen));
      if (at >= 0) return lines.slice(0, at).filter((l) => l.trim() && !l.includes(`> ${MARK_HOST}.`));
      if (Date.now() > end) throw new Error('the recorder of outside requests wrote nothing');
      await new Promise((r) => setTimeout(r, 50));
    }
  } finally {
    sock.close();
  }
}

// "lookup NAME" for a name lookup, "connect HOST:PORT" for a connection, else the destination.
function describe(line) {
  const lookup = / \d+\+?(?: \[\w+\])? [A-Z]+\? (\S+?)\.? \(\d+\)/.exec(line);
  if (lookup) return `lookup ${lookup[1]}`;
  const to = / > (\S+)\.(\d+): /.exec(line);
  if (!to) return line.trim();
  return /Flags \[S\]/.test(line) ? `connect ${to[1]}:${to[2]}` : `send ${to[1]}:${to[2]}`;
}

function descendantsOf(pid) {
  return childrenOf(pid).flatMap((c) => [c, ...descendantsOf(c)]);
}

function childrenOf(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' })
      .split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// The program's user folders: those the test names, the rest under its home, which is a fresh
// one unless the test names it. Programs of tests running side by side thus never share
// settings, a session or the one-instance lock, and none of them writes outside the build's
// temporary folder. A session bus only where the test brings one.
function userDirs(env) {
  const dirs = { ...env };
  const own = dirs.HOME ? null : fs.mkdtempSync(path.join(os.tmpdir(), 'murva-window-'));
  if (own) dirs.HOME = own;
  for (const [name, sub] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    if (!dirs[name]) dirs[name] = path.join(dirs.HOME, sub);
  }
  fs.mkdirSync(dirs.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  return { dirs, own };
}

async function launch({ binary = DEFAULT_BINARY, env = {} } = {}) {
  let seen = outsideRecorded() ? (await recordedLines()).length : 0;
  const port = await freePort();
  const { dirs, own } = userDirs(env);
  const driverEnv = { ...process.env, ...dirs };
  if (!env.DBUS_SESSION_BUS_ADDRESS) delete driverEnv.DBUS_SESSION_BUS_ADDRESS;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: driverEnv,
  });
  let driverLog = '';
  driver.stderr.on('data', (d) => { driverLog += d; });
  const base = `http://127.0.0.1:${port}`;

  async function call(method, route, body) {
    const res = await fetch(base + route, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(DRIVER_TIMEOUT_MS),
    });
    const json = await res.json();
    if (!res.ok) {
      throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
    }
    return json.value;
  }

  // The program is the driver's child.
  const programPid = () =>
    childrenOf(driver.pid).find((p) => {
      try {
        return fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'murva';
      } catch {
        return false;
      }
    });

  // Every process of the program's tree seen so far: once the window closes the program ends,
  // and its helpers are no longer known as its children.
  const known = new Set();
  const processTree = () => {
    const program = programPid();
    if (program) [program, ...descendantsOf(program)].forEach((p) => known.add(p));
    return [...known];
  };
  // Ends the driver, then the program if it has not ended within 10 s of it, then the web view's
  // helper processes (they outlive the program by a moment and write into its cache folder), so
  // that the program's own folders can go.
  async function stop(tree = processTree()) {
    if (driver.exitCode === null && driver.signalCode === null) {
      const exited = new Promise((r) => driver.once('exit', r));
      driver.kill();
      const late = setTimeout(() => driver.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(late);
    }
    const end = Date.now() + 10000;
    for (let left = tree.filter(alive); left.length; left = left.filter(alive)) {
      if (Date.now() > end) {
        for (const pid of left) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // ended meanwhile
          }
        }
        break;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    if (!own) return;
    try {
      fs.rmSync(own, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (e) {
      // A folder left under the build's temporary folder is no fault of the program's.
      process.stderr.write(`left ${own}: ${e.message}\n`);
    }
  }

  async function outside() {
    if (!outsideRecorded()) return [];
    const lines = await recordedLines();
    const fresh = [...new Set(lines.slice(seen).map(describe))];
    seen = lines.length;
    return fresh;
  }

  let id;
  try {
    await waitForPort(port, 10000);
    const session = await call('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } },
      },
    });
    id = session.sessionId;
    await call('POST', `/session/${id}/timeouts`, { script: SCRIPT_TIMEOUT_MS });
  } catch (e) {
    await stop();
    throw new Error(`${e.message}\n${driverLog}`);
  }
  const s = (route) => `/session/${id}${route}`;

  return {
    driverPid: driver.pid,
    pid: programPid,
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
    async setRect(rect) {
      return call('POST', s('/window/rect'), rect);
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
    // Without GPU compositing the driver's screenshot waits for the view's next drawing, which
    // a page at rest never does: while it waits, one corner pixel is covered with black at an
    // alpha of 1/255 or 2/255 in turn, frame by frame (less than half a colour step either way).
    async screenshot(selector) {
      let route = '/screenshot';
      if (selector) {
        const found = await call('POST', s('/element'), { using: 'css selector', value: selector });
        route = `/element/${found['element-6066-11e4-a52e-4f735466cecf']}/screenshot`;
      }
      await call('POST', s('/execute/sync'), {
        script: `const dot = document.createElement('div');
          dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
          let n = 0;
          const step = () => {
            if (!dot.isConnected) return;
            dot.style.background = 'rgba(0,0,0,' + (n++ % 2 ? 0.004 : 0.008) + ')';
            requestAnimationFrame(step);
          };
          (document.body || document.documentElement).appendChild(dot);
          window.__murvaShotDot = dot;
          step();`,
        args: [],
      });
      try {
        return Buffer.from(await call('GET', s(route)), 'base64');
      } finally {
        await call('POST', s('/execute/sync'), {
          script: 'if (window.__murvaShotDot) { window.__murvaShotDot.remove(); delete window.__murvaShotDot; }',
          args: [],
        }).catch(() => {});
      }
    },
    async closeWindow() {
      processTree();
      await call('DELETE', s('/window')).catch(() => {});
    },
    outside,
    async quit() {
      const tree = processTree();
      await call('DELETE', s('')).catch(() => {});
      await stop(tree);
      const unseen = await outside();
      if (unseen.length) {
        throw new Error(`the program tried to reach outside the machine: ${unseen.join(', ')}`);
      }
    },
  };
}

// Whether a process of that id still exists.
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

module.exports = { alive, launch, freePort, outsideRecorded, ROOT, DEFAULT_BINARY, AUTO_SERVICE_PORT };
