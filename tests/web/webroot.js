'use strict';
// Serves the built web root (build-web/webroot, what the program embeds) the way the desktop
// window does: the same lookup and fallback to the start page, and the service address filled
// into the HTML where the embed step fills it. Optionally a fixture folder is laid over the
// root, and single modules are replaced by stand-ins; both are compiled as the build compiles
// the modules.
//
// The build comes from `node scripts/build-web.js src build-web` (test.sh runs it first); a
// build that is missing or older than its sources is refused, so no test runs stale code.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { compileModule, compiledName, staleness } = require('../../scripts/build-web');

const REPO = path.resolve(__dirname, '../..');
const SRC = path.join(REPO, 'src');
const BUILD = path.join(REPO, 'build-web');
const WEB_ROOT = path.join(BUILD, 'webroot');
const FIXTURES = path.join(__dirname, 'fixtures');
const PLACEHOLDER = '__MURVA_API_BASE__';
const ORIGIN_PLACEHOLDER = '__MURVA_API_ORIGIN__';
const MODULE = /^\/ui\/([^/]+)\.js$/;
const LIBRARY = /^\/vendor\/[^/]+\.js$/;

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.json': 'application/json',
  '.map': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.pdf': 'application/pdf',
  '.txt': 'text/plain',
};

let checked = false;
// The built web root, once it is known to match the sources.
function builtRoot() {
  if (!checked) {
    const why = staleness({ src: SRC, out: BUILD });
    if (why) {
      throw new Error(
        `the browser tests serve the built web root, and ${why}: ` +
          'run "node scripts/build-web.js src build-web" (test.sh does)',
      );
    }
    checked = true;
  }
  return WEB_ROOT;
}

const compiled = new Map();
// A fixture or stand-in module, compiled as the build compiles the real ones.
function compiledText(source, name) {
  if (!compiled.has(source)) compiled.set(source, compileModule(source, name).code);
  return compiled.get(source);
}

function fileUnder(dir, key) {
  const file = path.join(dir, key);
  if (!file.startsWith(dir + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// The modules of a fixture folder by name: a link to a real module stands for that module's
// build, any other file is compiled here.
function fixtureModules(layer, root) {
  const dir = path.join(layer, 'ui');
  const out = new Map();
  for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    if (!name.endsWith('.jsx')) continue;
    const file = path.join(dir, name);
    const real = fs.realpathSync(file);
    out.set(
      name,
      path.dirname(real) === path.join(SRC, 'ui')
        ? fs.readFileSync(path.join(root, 'ui', compiledName(path.basename(real))))
        : compiledText(fs.readFileSync(file, 'utf8'), path.relative(REPO, file)),
    );
  }
  return out;
}

// modules: 'src' (the root's own modules), 'none' (the bridge page alone: the modules and the
// pinned libraries answer empty scripts) or the name of a folder under tests/web/fixtures whose
// ui/*.jsx are laid over the root; the modules it lacks are empty. stubs: module file name
// ("drive.jsx") to the source of a stand-in served in its place.
// Gives key => body (a Buffer or a text), or null when the root has no such file.
function makeLookup(modules, stubs = {}) {
  const root = builtRoot();
  const layer = modules === 'src' || modules === 'none' ? null : path.join(FIXTURES, modules);
  if (layer && !fs.existsSync(layer)) throw new Error(`no fixture folder ${layer}`);
  // Compiled before the first request, so a fault in one fails the page's opening.
  const layered = layer ? fixtureModules(layer, root) : new Map();
  const standIns = new Map(
    Object.entries(stubs).map(([name, source]) => [name, compiledText(source, `stand-in ${name}`)]),
  );
  return (key) => {
    const module = MODULE.exec(key);
    const jsx = module && `${module[1]}.jsx`;
    if (standIns.has(jsx)) return standIns.get(jsx);
    if (modules === 'none' && (module || LIBRARY.test(key))) return '';
    if (module && layer) return layered.get(jsx) ?? '';
    const file = fileUnder(root, key);
    return file && fs.readFileSync(file);
  };
}

function resolve(lookup, pathname) {
  let p = pathname.replace(/\/$/, '');
  if (p === '') p = '/index.html';
  for (const key of [p, p + '.html', p + '/index.html', '/index.html']) {
    const body = lookup(key);
    if (body !== null) return { key, body };
  }
  return null;
}

// The origin of the service address, as the build fills it into the page's policy.
function originOf(apiBase) {
  try {
    return new URL(apiBase).origin;
  } catch {
    return apiBase;
  }
}

// Resolves {url, close()}; the page at url talks to apiBase.
function startWebRoot({ apiBase, modules = 'src', stubs }) {
  const lookup = makeLookup(modules, stubs);
  const server = http.createServer((req, res) => {
    const found = resolve(lookup, new URL(req.url, 'http://x').pathname);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[path.extname(found.key)] || 'application/octet-stream';
    let body = found.body;
    if (type === 'text/html') {
      body = body.toString('utf8').split(PLACEHOLDER).join(apiBase)
        .split(ORIGIN_PLACEHOLDER).join(originOf(apiBase));
    }
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      done({
        url: `http://127.0.0.1:${port}`,
        close: () =>
          new Promise((closed) => {
            server.close(() => closed());
            server.closeAllConnections();
          }),
      });
    });
  });
}

module.exports = { startWebRoot, builtRoot, WEB_ROOT, BUILD, SRC };
