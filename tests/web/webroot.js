'use strict';
// Serves the web root the way the desktop window does: the same lookup and fallback to the
// start page, the pinned libraries under /vendor/, and the service address filled into the
// HTML where the build fills it. Optionally a fixture folder is laid over the root.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '../..');
const WEB_ROOT = path.join(REPO, 'src');
const NODE_MODULES = path.join(REPO, 'node_modules');
const FIXTURES = path.join(__dirname, 'fixtures');
const PLACEHOLDER = '__MURVA_API_BASE__';

const VENDOR = {
  '/vendor/react.development.js': 'react/umd/react.development.js',
  '/vendor/react-dom.development.js': 'react-dom/umd/react-dom.development.js',
  '/vendor/babel.min.js': '@babel/standalone/babel.min.js',
};

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.jsx': 'text/javascript',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.pdf': 'application/pdf',
  '.txt': 'text/plain',
};

function fileUnder(dir, key) {
  const file = path.join(dir, key);
  if (!file.startsWith(dir + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// modules: 'src' (the root's own modules), 'none' (the bridge page alone: the modules and the
// pinned libraries answer empty scripts) or the name of a folder under tests/web/fixtures, laid
// over the root; the modules it lacks are empty.
function makeLookup(modules) {
  const layer = modules === 'src' || modules === 'none' ? null : path.join(FIXTURES, modules);
  if (layer && !fs.existsSync(layer)) throw new Error(`no fixture folder ${layer}`);
  return (key) => {
    if (VENDOR[key]) return modules === 'none' ? '' : path.join(NODE_MODULES, VENDOR[key]);
    const layered = layer && fileUnder(layer, key);
    if (layered) return layered;
    if (modules !== 'src' && /^\/ui\/[^/]+\.jsx$/.test(key)) return '';
    return fileUnder(WEB_ROOT, key);
  };
}

function resolve(lookup, pathname) {
  let p = pathname.replace(/\/$/, '');
  if (p === '') p = '/index.html';
  for (const key of [p, p + '.html', p + '/index.html', '/index.html']) {
    const file = lookup(key);
    if (file !== null) return { key, file };
  }
  return null;
}

// Resolves {url, close()}; the page at url talks to apiBase.
function startWebRoot({ apiBase, modules = 'src' }) {
  const lookup = makeLookup(modules);
  const server = http.createServer((req, res) => {
    const found = resolve(lookup, new URL(req.url, 'http://x').pathname);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[path.extname(found.key)] || 'application/octet-stream';
    let body = found.file === '' ? Buffer.alloc(0) : fs.readFileSync(found.file);
    if (type === 'text/html') {
      body = Buffer.from(body.toString('utf8').split(PLACEHOLDER).join(apiBase));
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

module.exports = { startWebRoot };
