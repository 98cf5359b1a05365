'use strict';
/*
 * Substitute of the cloud service for tests, end-to-end runs and local use.
 *
 *   const {start} = require('./dev/service/service.js');
 *   const svc = await start({port: 0, seed: {...}});
 *   svc.url    // "http://127.0.0.1:<port>", no trailing slash
 *   svc.port
 *   svc.state  // the live State (state.js); stays the same object across resets
 *   await svc.close();
 *
 * start({port = 0, host = '127.0.0.1', seed, origins}) →
 *     Promise<{url, port, close(), state, allowOrigin(origin)}>
 *   host must be a loopback address, and so must the Host of every request.
 *   origins: the browser origins besides the window's and the service's own
 *   that may call it (allowOrigin adds one later); a request with any other
 *   Origin is refused with 403. seed: collections that replace the
 *   fixture files of the same name (businesses, users with clear `password`,
 *   documents, bindings, exceptions, ...); `settings` and `config` are merged
 *   over theirs. Fixture times are moved so that settings.epoch is "now".
 *   state.now() is the clock of the desktop hold and presence and of the
 *   credit-note date (replace it on the instance to age them or to pick the
 *   day; a reset restores it).
 *
 * Desktop road: a desktop holds its business's bound company while its
 * heartbeats (every settings.presence_ttl_ms at least) report it open; its
 * next-command requests and result posts count as signs of life too. Only
 * the holder gets `dispatch` with its `fence_token` and may lease commands; a
 * lease not settled within settings.lease_ttl_ms (130 + 900 + 130 s, the
 * longest a command can take) goes back to the queue under a new fence; its
 * late result still wins unless another desktop has leased the command since.
 * Fixture companies as TallyPrime lists them: tally-companies.json (the
 * format of dev/tally's --companies).
 *
 * Routes: every routes/*.js exports a list of
 *   {method, path: '/api/x/{id}', auth = true, roles?, maxBody?, handle(ctx)}
 *   (the bearer token comes from the Authorization header only). A body past maxBody
 *   (toolkit BODY_LIMIT unless the route takes files) is refused with 413 unread, and so
 *   is, with 401 or 403, the body of a request that may not use its route.
 * ctx: state, req, method, url, query (URLSearchParams), params, raw (Buffer),
 *   json(), form() (multipart: {parts, fields, files}), user, inScope(bid),
 *   requireBusiness(bid). handle returns a value (200 JSON), a toolkit Reply
 *   (json, noContent, binary), or throws toolkit fail(status, detail).
 *   Operator paths (/api/admin/...) declare roles: ['admin'].
 *
 * Test controls under /__dev/ (routes/dev.js): POST reset (body: seed),
 * GET|DELETE requests (the ordered log of every other request: method, path,
 * headers, body, body_b64; password fields redacted, bearer tokens kept as
 * state.js tokenTag only; a body refused unread is logged empty), POST|DELETE faults,
 * POST tasks, POST|GET tally-commands.
 */

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const tk = require('./toolkit');
const { State } = require('./state');
const { webRoot: serveWebRoot } = require('./webroot');

const ROUTES = path.join(__dirname, 'routes');

function loadRoutes() {
  const routes = [];
  const seen = new Set();
  for (const f of fs
    .readdirSync(ROUTES)
    .filter((n) => n.endsWith('.js'))
    .sort()) {
    for (const r of require(path.join(ROUTES, f))) {
      const key = `${r.method} ${r.path}`;
      if (seen.has(key)) throw new Error(`route ${key} is defined twice (${f})`);
      seen.add(key);
      routes.push({ auth: true, ...r, match: tk.compilePath(r.path) });
    }
  }
  return routes;
}

function authenticate(state, req, route) {
  const token = tk.bearerToken(req);
  const session = token ? state.sessions.get(token) : null;
  if (!session) tk.fail(401, 'not_authenticated');
  if (session.superseded) tk.fail(401, 'session_superseded');
  const user = state.user(session.user_id);
  if (!user) tk.fail(401, 'not_authenticated');
  if (route.roles && !route.roles.includes(user.role)) tk.fail(403, 'forbidden');
  return user;
}

function faultReply(fault) {
  if (fault.body !== undefined) {
    return new tk.Reply(fault.status, Buffer.from(String(fault.body)), {
      'Content-Type': fault.content_type || 'text/plain',
    });
  }
  return tk.errorReply(fault.status, fault.detail ?? 'injected fault');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether a request is refused before its body is read: a route it may not use (no sign-in, or
// a role without the right; a token lookup, nothing more), so that no body is held for nobody.
function refusedUnread(state, req, route) {
  if (!route || !route.auth) return false;
  try {
    authenticate(state, req, route);
    return false;
  } catch (e) {
    if (e instanceof tk.HttpError) return true;
    throw e;
  }
}

async function dispatch(state, routes, req) {
  const url = new URL(req.url, 'http://service.invalid');
  const pathname = url.pathname;
  let params = null;
  const route = routes.find((r) => r.method === req.method && (params = r.match(pathname)));
  let raw = Buffer.alloc(0);
  let tooLarge = null;
  if (!refusedUnread(state, req, route)) {
    try {
      raw = await tk.readBody(req, (route && route.maxBody) || tk.BODY_LIMIT);
    } catch (e) {
      if (!(e instanceof tk.HttpError)) return tk.errorReply(400, 'bad_request');
      tooLarge = tk.errorReply(e.status, e.detail);
    }
  }
  const control = pathname.startsWith('/__dev/');
  if (!control) state.logRequest(req, raw);
  if (tooLarge) return tooLarge;
  if (req.method === 'OPTIONS') return tk.noContent();
  if (!control) {
    const fault = state.takeFault(req.method, pathname);
    if (fault) {
      if (fault.delay_ms) await sleep(fault.delay_ms);
      if (fault.status) return faultReply(fault);
    }
  }
  if (!route) {
    const other = routes.some((r) => r.match(pathname));
    return tk.errorReply(other ? 405 : 404, other ? 'Method not allowed' : 'Not found');
  }
  const user = route.auth ? authenticate(state, req, route) : null;
  const ctx = {
    state,
    req,
    method: req.method,
    url,
    query: url.searchParams,
    params,
    raw,
    user,
    json: () => tk.parseJson(raw),
    form: () => tk.parseMultipart(raw, req.headers['content-type']),
    inScope: (bid) => Boolean(user) && tk.inScope(user, bid),
    requireBusiness: (bid) => tk.requireBusiness(user, bid),
  };
  const out = await route.handle(ctx);
  if (out instanceof tk.Reply) return out;
  return out === undefined ? tk.noContent() : tk.json(out);
}

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// The Host a request names: a page that rebinds its own name to this address still names
// its own host, so only loopback names are served.
function loopbackHost(req) {
  const m = /^(?:\[([^\]]+)\]|([^:]+))(?::\d+)?$/.exec(req.headers.host || '');
  return Boolean(m) && isLoopback((m[1] || m[2]).toLowerCase());
}

// The client's own origins: the desktop window's, this service's own, and those given to
// start() or allowOrigin() (the test servers' web roots). Any other page the developer's
// browser opens is refused outright, so it can neither read answers nor send simple requests
// (a text/plain POST needs no preflight).
const WINDOW_ORIGIN = 'murva://localhost';

// webRoot: a built web root folder to serve at this origin (see webroot.js), or none.
async function start({ port = 0, host = '127.0.0.1', seed, origins = [], webRoot } = {}) {
  if (!isLoopback(host)) throw new Error(`refusing to listen on ${host}: loopback only`);
  const routes = loadRoutes();
  const state = new State();
  await state.reset(seed);
  const allowed = new Set([WINDOW_ORIGIN, ...origins.map((o) => new URL(o).origin)]);
  const originAllowed = (origin) => allowed.has(origin);

  let page = null;
  const server = http.createServer(async (req, res) => {
    let reply;
    try {
      if (!loopbackHost(req)) reply = tk.errorReply(403, 'host_not_allowed');
      else if (req.headers.origin !== undefined && !originAllowed(req.headers.origin)) {
        reply = tk.errorReply(403, 'origin_not_allowed');
      } else {
        reply = page && page(req.method, new URL(req.url, 'http://service.invalid').pathname);
        if (!reply) reply = await dispatch(state, routes, req);
      }
    } catch (e) {
      if (e instanceof tk.HttpError) {
        reply = tk.errorReply(e.status, e.detail);
      } else {
        console.error('dev service: %s %s failed:', req.method, req.url.split('?')[0], e);
        reply = tk.errorReply(500, 'internal_error');
      }
    }
    res.writeHead(reply.status, { ...tk.responseHeaders(req, originAllowed), ...reply.headers });
    res.end(reply.status === 204 ? undefined : reply.body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const actual = server.address().port;
  const shownHost = host.includes(':') ? `[${host}]` : host;
  for (const name of [shownHost, '127.0.0.1', 'localhost', '[::1]']) {
    allowed.add(`http://${name}:${actual}`);
  }
  if (webRoot) page = serveWebRoot(webRoot, `http://${shownHost}:${actual}`);
  return {
    url: `http://${shownHost}:${actual}`,
    port: actual,
    state,
    allowOrigin: (origin) => allowed.add(new URL(origin).origin),
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

module.exports = { start };
