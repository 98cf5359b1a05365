'use strict';
// Browser harness for the web client: headless Chromium driven by playwright-core, a fresh
// substitute service per test file, the web root served as the desktop window serves it, and
// the program's bridge over a stand-in native half whose commands Node performs against the
// service.
//
//   const { useHarness } = require('./harness');
//   const h = useHarness();   // started before the file's tests, pages closed after each test;
//                             // useHarness(async (h) => ...) also sets up the file's own servers
//   test('...', async () => { const page = await h.open({ ... }); ... });
//
// (startHarness() resolves the same h for a file that manages it itself.)
// h:
//   h.service            the substitute service: {url, port, close(), state} (dev/service)
//   h.open(options)      a new browser context and page on the start page; resolves the page
//   h.serve(handler)     an extra loopback server, (req, res) => ...; resolves {url}
//   h.until(fn, ms)      polls fn (may be async) until it returns something truthy (within ms,
//                        30 s unless given); resolves it
//   h.closePages()       closes every page opened so far (and its web server)
//   h.close()            closes pages, extra servers, the service and the browser
//
// h.open options (all optional):
//   native: true         install the __NATIVE__ stand-in (false: a plain browser page)
//   handlers: {cmd: fn}  script a command: fn(args, perform) returns the result or throws a text
//                        (the rejection); perform() runs the stand-in's own behaviour. Unscripted,
//                        api_fetch, api_fetch_binary and api_multipart go to the service as the
//                        program sends them (./native.js), TallyPrime answers as when it is not
//                        running, google_oauth rejects, murva_set_session resolves null.
//   apiBase: service     the MURVA_API_BASE the start page is built with
//   modules: 'src'       'src'; 'none': the bridge page alone (the modules and the pinned
//                        libraries answer empty scripts); or a folder under tests/web/fixtures
//                        laid over the web root (the modules it lacks answer empty)
//   stubs: {file: src}   stand-ins for modules ("drive.jsx": its JSX source), compiled as the
//                        build compiles the modules; '' leaves the module out
//   routes: {url: fn}    page.route(url, fn) for every page of the context, set before the load
//   path: '/'            where the page opens
//   storage: {k: v}      local storage of the page's origin before the first load
//   clock: false         true: Playwright's clock is installed and paused before the load (on a
//                        working Monday, 09:01 in India); move it with page.advance(ms) or
//                        page.clock's own methods
//   init: fn             an extra init script run before the page's own scripts
//   pieceChars: n        answers longer than n characters are held and read in pieces of n, as
//                        the program holds long answers (off unless given)
//
// The page it resolves is Playwright's, with:
//   page.web                   the web root's address (the page's origin)
//   page.native.calls          every invocation in order: {cmd, args, result} or {cmd, args, error}
//   page.native.sessions       the session documents pushed and accepted, parsed
//   page.native.handle(cmd, fn)  script a command from now on (as in handlers)
//   page.native.emit(name, payload)  send a native event to the page's listeners
//   page.native.flush()        resolves once every invocation the page made so far is recorded
//   page.advance(ms)           page.clock.runFor(ms) (due timers fire), then native.flush()
//   page.setHidden(bool)       document.visibilityState "hidden"/"visible" and a visibilitychange
//   page.logs                  console messages {type, text}; page.errors: uncaught errors
//   page.blocked               addresses outside the loopback the page asked for (they fail)
//
// __NATIVE__ is the program's own page half of the bridge (desktop/src/platform/scripts/
// bridge_page.js) over a stand-in for its native half: only the top frame gets it, and the
// commands run in Node.

const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { chromium } = require('playwright-core');
const { commands } = require('./native');
const { startWebRoot } = require('./webroot');

const SERVICE = path.resolve(__dirname, '../../dev/service/service.js');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // No test reaches the internet: every host name but the loopback's fails to resolve. (Routing
  // the requests instead would make Playwright answer CORS preflights itself.)
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
];
const OUTSIDE_LOOPBACK = /^(https?|wss?):\/\/(?!(127\.0\.0\.1|localhost)[:/])/;
const CLOCK_START = Date.parse('2025-01-06T09:00:00+05:30');
const FLUSH = '__harness_flush';
const LAUNCH_TIMEOUT_MS = 60000;
const BRIDGE_PAGE = path.resolve(__dirname, '../../desktop/src/platform/scripts/bridge_page.js');

// The program's page half of the bridge, its guard on the web root's origin as the program's
// is on its own.
const bridgePage = (origin) =>
  fs.readFileSync(BRIDGE_PAGE, 'utf8').split('__MURVA_APP_ORIGIN__').join(origin);

// Runs in every frame before the page's scripts. With the bridge, it is the stand-in for the
// program's native half: it hands the bridge's page half (the program's own bridge_page.js, run
// next) the node the two halves speak through, and carries each call to Node and back in the
// program's wire texts (bridge_native.js).
function pageInit({ native, flush, pieceChars }) {
  if (window.top !== window) return;
  let hidden = false;
  Object.defineProperty(document, 'visibilityState', {
    configurable: true,
    get: () => (hidden ? 'hidden' : 'visible'),
  });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  const node = native ? document.createTextNode('') : null;
  const post = (message) => {
    node.data = message;
    node.dispatchEvent(new Event('murva-answer'));
  };
  Object.defineProperty(window, '__murvaHarness', {
    value: Object.freeze({
      setHidden(value) {
        hidden = value;
        document.dispatchEvent(new Event('visibilitychange', { bubbles: true }));
      },
      emit(name, payload) {
        if (node) post('e' + JSON.stringify([name, payload]));
      },
      flush: () => window.__murvaNativeCall && window.__murvaNativeCall(JSON.stringify([flush, {}])),
    }),
  });
  if (!native) return;
  // Held answers by token: the text still to be read.
  const held = new Map();
  node.addEventListener('murva-call', () => {
    const call = node.data;
    const space = call.indexOf(' ');
    const id = call.slice(0, space);
    const body = call.slice(space + 1);
    if (pieceChars && body.startsWith('["plugin:bridge|piece",')) {
      const token = JSON.parse(body)[1].token;
      const rest = held.get(token);
      if (rest === undefined) return post(`a${id} 0"no such answer"`);
      const last = rest.length <= pieceChars;
      if (last) held.delete(token);
      else held.set(token, rest.slice(pieceChars));
      return post(`a${id} ${last ? '=' : '+'}${rest.slice(0, pieceChars)}`);
    }
    window.__murvaNativeCall(body).then(
      (answer) => {
        const text = `${answer.ok ? '1' : '0'}${JSON.stringify(answer.ok ? answer.value : answer.error)}`;
        if (!pieceChars || text.length <= pieceChars) return post(`a${id} ${text}`);
        const token = `held${held.size + 1}.${id}`;
        held.set(token, text);
        post(`a${id} @${token} ${new TextEncoder().encode(text).length}`);
      },
      () => post(`a${id}`),
    );
  });
  const handOver = () =>
    !window.dispatchEvent(new MouseEvent('murva-bridge-node', { relatedTarget: node, cancelable: true }));
  if (!handOver()) {
    window.addEventListener('murva-bridge-ask', function ask() {
      if (handOver()) window.removeEventListener('murva-bridge-ask', ask);
    });
  }
}

function nativeSide(handlers) {
  const calls = [];
  const scripted = { ...handlers };
  const builtin = {
    ...commands,
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
  };
  async function run(cmd, args) {
    const perform = async () => {
      if (!builtin[cmd]) throw `command ${cmd} not found`;
      return builtin[cmd](args);
    };
    return scripted[cmd] ? scripted[cmd](args, perform) : perform();
  }
  return {
    calls,
    get sessions() {
      return calls
        .filter((c) => c.cmd === 'murva_set_session' && !('error' in c))
        .map((c) => JSON.parse(c.args.session));
    },
    handle(cmd, fn) {
      scripted[cmd] = fn;
    },
    async receive(source, body) {
      const [cmd, args] = JSON.parse(body);
      if (cmd === FLUSH) return { ok: true, value: null };
      // The program's bridge answers the app's top document only.
      if (source.frame !== source.page.mainFrame()) return { ok: false, error: 'not allowed' };
      const call = { cmd, args };
      calls.push(call);
      try {
        const value = await run(cmd, call.args);
        call.result = value === undefined ? null : value;
        return { ok: true, value: call.result };
      } catch (e) {
        call.error = typeof e === 'string' ? e : String((e && e.message) || e);
        return { ok: false, error: call.error };
      }
    },
  };
}

function listenOnLoopback(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`));
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

async function until(fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`condition not met within ${ms} ms: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function startHarness() {
  const { start } = require(SERVICE);
  const service = await start({ port: 0 });
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: CHROMIUM_ARGS,
      timeout: LAUNCH_TIMEOUT_MS,
    });
  } catch (e) {
    await service.close();
    throw e;
  }
  const pages = [];
  const servers = [];

  async function open(options = {}) {
    const {
      native = true,
      handlers = {},
      apiBase = service.url,
      modules = 'src',
      stubs,
      routes = {},
      path: at = '/',
      storage,
      clock = false,
      init,
      pieceChars = 0,
    } = options;
    const web = await startWebRoot({ apiBase, modules, stubs });
    // Kept before the context exists, so that a failure from here on still closes the server.
    const entry = { context: null, web };
    pages.push(entry);
    // The page's origin is one of the client's own: the service lets it call across origins.
    service.allowOrigin(web.url);
    const storageState = storage && {
      cookies: [],
      origins: [
        {
          origin: web.url,
          localStorage: Object.entries(storage).map(([name, value]) => ({ name, value })),
        },
      ],
    };
    const context = await browser.newContext({ storageState });
    entry.context = context;
    for (const [url, handler] of Object.entries(routes)) await context.route(url, handler);
    const blocked = [];
    context.on('request', (r) => {
      if (OUTSIDE_LOOPBACK.test(r.url())) blocked.push(r.url());
    });
    const side = nativeSide(handlers);
    if (native) {
      await context.exposeBinding('__murvaNativeCall', (source, body) => side.receive(source, body));
    }
    await context.addInitScript(pageInit, { native, flush: FLUSH, pieceChars });
    if (native) await context.addInitScript({ content: bridgePage(new URL(web.url).origin) });
    if (init) await context.addInitScript(init);
    if (clock) {
      await context.clock.install({ time: CLOCK_START });
      await context.clock.pauseAt(CLOCK_START + 1000);
    }
    const page = await context.newPage();
    page.web = web.url;
    page.blocked = blocked;
    page.logs = [];
    page.errors = [];
    page.on('console', (m) => page.logs.push({ type: m.type(), text: m.text() }));
    page.on('pageerror', (e) => page.errors.push(e));
    page.native = {
      calls: side.calls,
      get sessions() {
        return side.sessions;
      },
      handle: side.handle,
      emit: (name, payload) =>
        page.evaluate(([n, p]) => window.__murvaHarness.emit(n, p), [name, payload]),
      flush: () => page.evaluate(() => window.__murvaHarness.flush()),
    };
    page.advance = async (ms) => {
      await page.clock.runFor(ms);
      await page.native.flush();
    };
    page.setHidden = (hidden) => page.evaluate((v) => window.__murvaHarness.setHidden(v), hidden);
    await page.goto(web.url + at);
    return page;
  }

  async function closePages() {
    const open = pages.splice(0);
    await Promise.all(
      open.map(({ context, web }) => (context ? context.close() : Promise.resolve()).then(() => web.close())),
    );
  }

  return {
    service,
    open,
    async serve(handler) {
      const server = http.createServer(handler);
      servers.push(server);
      return { url: await listenOnLoopback(server) };
    },
    until,
    closePages,
    async close() {
      await closePages();
      await Promise.all(servers.splice(0).map(closeServer));
      await browser.close();
      await service.close();
    },
  };
}

// One harness for the calling test file: started before its tests (then setup(h), for servers
// of the file's own), its pages closed after each test, all of it closed at the end.
function useHarness(setup) {
  const { before, afterEach, after } = require('node:test');
  const h = {};
  before(async () => {
    Object.assign(h, await startHarness());
    if (setup) await setup(h);
  });
  afterEach(() => h.closePages());
  after(() => h.close && h.close());
  return h;
}

module.exports = { useHarness, startHarness, CHROMIUM, CHROMIUM_ARGS };
