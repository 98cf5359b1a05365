'use strict';
// The built web client at the service's own origin, so that a browser can open what the
// service links to (the approval e-mails' "/?token=..." links) and talk to the service as
// its own origin. Only files under the folder are served; the start page gets this service
// as its address.

const fs = require('node:fs');
const path = require('node:path');
const tk = require('./toolkit');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.map': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

// A handler for GET and HEAD of anything outside /api/ and /__dev/, or null for the rest.
function webRoot(dir, ownUrl) {
  const root = fs.realpathSync(dir);
  if (!fs.existsSync(path.join(root, 'index.html'))) {
    throw new Error(`${dir} holds no index.html (build it: node scripts/build-web.js src OUT)`);
  }
  const origin = new URL(ownUrl).origin;
  return (method, pathname) => {
    if (method !== 'GET' && method !== 'HEAD') return null;
    if (pathname.startsWith('/api/') || pathname.startsWith('/__dev/')) return null;
    let rel;
    try {
      rel = decodeURIComponent(pathname);
    } catch (e) {
      return tk.errorReply(400, 'bad path');
    }
    if (rel === '/' || rel === '') rel = '/index.html';
    const file = path.resolve(root, '.' + rel);
    if (!file.startsWith(root + path.sep)) return tk.errorReply(404, 'Not found');
    let real;
    try {
      real = fs.realpathSync(file);
    } catch (e) {
      return tk.errorReply(404, 'Not found');
    }
    if (!real.startsWith(root + path.sep) || !fs.statSync(real).isFile()) {
      return tk.errorReply(404, 'Not found');
    }
    const type = TYPES[path.extname(real)] || 'application/octet-stream';
    let body = fs.readFileSync(real);
    if (path.basename(real) === 'index.html') {
      body = Buffer.from(
        body
          .toString('utf8')
          .split('__MURVA_API_BASE__')
          .join(origin)
          .split('__MURVA_API_ORIGIN__')
          .join(origin),
      );
    }
    return new tk.Reply(200, body, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  };
}

module.exports = { webRoot };
