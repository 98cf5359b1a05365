'use strict';
// Shared pieces for route modules: replies, errors, body reading, multipart,
// CORS and the auth/business checks every request goes through.

class HttpError extends Error {
  // detail: a text, or a record {code, message}; sent as the JSON `detail`.
  constructor(status, detail) {
    super(typeof detail === 'string' ? detail : (detail && detail.message) || String(status));
    this.status = status;
    this.detail = detail;
  }
}

const fail = (status, detail) => {
  throw new HttpError(status, detail);
};

// A handler may return a Reply for anything other than a 200 JSON answer.
class Reply {
  constructor(status, body, headers = {}) {
    this.status = status;
    this.body = body; // Buffer, text, or undefined
    this.headers = headers;
  }
}

const json = (value, status = 200) =>
  new Reply(status, Buffer.from(JSON.stringify(value)), { 'Content-Type': 'application/json' });
const noContent = () => new Reply(204, undefined);
const binary = (data, mime, headers = {}) =>
  new Reply(200, data, { 'Content-Type': mime, ...headers });
const errorReply = (status, detail) => json({ detail }, status);

const ALLOWED_METHODS = 'GET, POST, PUT, PATCH, DELETE, OPTIONS';

// Only the client's own pages may call across origins; tokens travel in headers, never
// cookies. Every answer carries nosniff, so no upload is ever read as another type.
function responseHeaders(req, originAllowed) {
  const headers = { 'X-Content-Type-Options': 'nosniff', Vary: 'Origin' };
  const origin = req.headers.origin;
  if (origin && originAllowed(origin)) {
    Object.assign(headers, {
      'Access-Control-Allow-Origin': origin,
      'Access-Control-Allow-Methods': ALLOWED_METHODS,
      'Access-Control-Allow-Headers':
        req.headers['access-control-request-headers'] || 'Authorization, Content-Type',
      'Access-Control-Max-Age': '600',
    });
  }
  return headers;
}

// The most a request body may hold. The client's JSON requests are a few kilobytes; routes
// that take a file (of at most 64 MiB, the most the desktop's bridge carries, with its form
// around it) or a command's result (a TallyPrime reply of at most 10 MiB, escaped in JSON)
// declare the larger limit.
const BODY_LIMIT = 1 << 20;
const LARGE_BODY_LIMIT = 65 << 20;

// The body, refused with 413 once it is declared or grows past `limit`; nothing past the limit
// is kept (the rest is drained unread, so that the client still gets the answer).
function readBody(req, limit) {
  const declared = req.headers['content-length'];
  if (declared !== undefined && !(Number(declared) <= limit)) {
    return Promise.reject(new HttpError(413, 'payload_too_large'));
  }
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    const take = (c) => {
      size += c.length;
      if (size > limit) {
        req.off('data', take);
        chunks.length = 0;
        reject(new HttpError(413, 'payload_too_large'));
        return;
      }
      chunks.push(c);
    };
    req.on('data', take);
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// No request of the client nests anywhere near this deep; deeper bodies would only reach
// the stack limit of whatever walks them.
const MAX_JSON_DEPTH = 64;

// How deeply a JSON text nests its arrays and objects (strings skipped).
function jsonDepth(text) {
  let depth = 0;
  let most = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '[' || c === '{') most = Math.max(most, ++depth);
    else if (c === ']' || c === '}') depth--;
  }
  return most;
}

// Empty body → null; anything else must be JSON of a sane depth.
function parseJson(raw) {
  if (!raw.length) return null;
  const text = raw.toString('utf8');
  if (jsonDepth(text) > MAX_JSON_DEPTH) fail(400, 'invalid_json');
  try {
    return JSON.parse(text);
  } catch {
    return fail(400, 'invalid_json');
  }
}

function headerParams(value) {
  // `form-data; name="file"; filename="a.pdf"` → {'': 'form-data', name, filename}
  const out = {};
  const re = /([^;=\s]+)\s*(?:=\s*("(?:[^"\\]|\\.)*"|[^;]*))?/g;
  let m;
  let first = true;
  while ((m = re.exec(value))) {
    const key = m[1].toLowerCase();
    if (first && m[2] === undefined) {
      out[''] = key;
    } else {
      let v = (m[2] ?? '').trim();
      if (v.startsWith('"')) v = v.slice(1, -1).replace(/\\(.)/g, '$1');
      out[key] = v;
    }
    first = false;
  }
  return out;
}

// multipart/form-data → parts in body order: {name, filename?, mime?, data}.
// `fields` (text values) and `files` are keyed by name; the first part wins.
function parseMultipart(raw, contentType) {
  const params = headerParams(contentType || '');
  if (params[''] !== 'multipart/form-data' || !params.boundary) fail(400, 'invalid_multipart');
  const delim = Buffer.from('--' + params.boundary);
  const parts = [];
  let pos = raw.indexOf(delim);
  if (pos < 0) fail(400, 'invalid_multipart');
  for (;;) {
    pos += delim.length;
    if (raw.slice(pos, pos + 2).toString() === '--') break;
    if (raw.slice(pos, pos + 2).toString() !== '\r\n') fail(400, 'invalid_multipart');
    pos += 2;
    const headEnd = raw.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) fail(400, 'invalid_multipart');
    const headers = {};
    for (const line of raw.slice(pos, headEnd).toString('utf8').split('\r\n')) {
      const i = line.indexOf(':');
      if (i > 0) headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
    }
    const next = raw.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headEnd + 4);
    if (next < 0) fail(400, 'invalid_multipart');
    const disp = headerParams(headers['content-disposition'] || '');
    if (disp[''] !== 'form-data' || disp.name === undefined) fail(400, 'invalid_multipart');
    const part = { name: disp.name, data: raw.slice(headEnd + 4, next) };
    if (disp.filename !== undefined) {
      part.filename = disp.filename;
      part.mime = headers['content-type'] || 'application/octet-stream';
    }
    parts.push(part);
    pos = next + 2;
  }
  const fields = {};
  const files = {};
  for (const p of parts) {
    if (p.filename !== undefined) files[p.name] ??= p;
    else fields[p.name] ??= p.data.toString('utf8');
  }
  return { parts, fields, files };
}

// Compiles '/api/tasks/{id}' into a matcher giving {id: 'decoded segment'}.
function compilePath(path) {
  const names = [];
  const src = path
    .split('/')
    .map((seg) => {
      const m = /^\{(\w+)\}$/.exec(seg);
      if (!m) return seg.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      names.push(m[1]);
      return '([^/]+)';
    })
    .join('/');
  const re = new RegExp('^' + src + '$');
  return (pathname) => {
    const m = re.exec(pathname);
    if (!m) return null;
    const params = {};
    try {
      names.forEach((n, i) => (params[n] = decodeURIComponent(m[i + 1])));
    } catch {
      return null;
    }
    return params;
  };
}

// Which businesses a user may see: null means all (operators).
function businessScope(user) {
  if (user.role === 'admin') return null;
  if (user.role === 'bexta') return user.business_ids || [];
  return user.business_id ? [user.business_id] : [];
}

function inScope(user, bid) {
  const scope = businessScope(user);
  return scope === null || scope.includes(bid);
}

function requireBusiness(user, bid) {
  if (!inScope(user, bid)) fail(403, 'forbidden');
}

// The document the path's {id} names, if the user may see it; one they may not is not found.
function docInScope(ctx) {
  const doc = ctx.state.document(ctx.params.id);
  if (!doc || !ctx.inScope(doc.biz)) fail(404, 'Not found');
  return doc;
}

// A JSON body that must be an object when there is one (none gives {}).
function objectBody(ctx) {
  const b = ctx.json();
  if (b !== null && (typeof b !== 'object' || Array.isArray(b)))
    fail(400, 'the body must be an object');
  return b || {};
}

// A text field of the object body, trimmed; anything but text reads as none.
function bodyText(ctx, name) {
  const v = objectBody(ctx)[name];
  return typeof v === 'string' ? v.trim() : '';
}

// The token travels in the header only: an address with a token in it ends up in logs,
// histories and the Referer of whatever the document links to.
function bearerToken(req) {
  const h = req.headers.authorization || '';
  const m = /^Bearer\s+(\S+)$/i.exec(h);
  return m ? m[1] : null;
}

module.exports = {
  HttpError,
  fail,
  Reply,
  json,
  noContent,
  binary,
  errorReply,
  responseHeaders,
  BODY_LIMIT,
  LARGE_BODY_LIMIT,
  readBody,
  parseJson,
  jsonDepth,
  MAX_JSON_DEPTH,
  parseMultipart,
  compilePath,
  businessScope,
  inScope,
  requireBusiness,
  docInScope,
  objectBody,
  bodyText,
  bearerToken,
};
