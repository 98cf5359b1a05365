'use strict';
// Shared by the substitute-service tests: a fresh service per test and a
// plain HTTP client that can send any header (Origin included).

const http = require('node:http');
const { start } = require('../../dev/service/service');

const DEMO = {
  finance: ['finance@kestrelhome.example', 'kestrel-finance-2026'],
  brand_ops: ['ops@kestrelhome.example', 'kestrel-ops-2026'],
  saffron: ['accounts@saffronleaf.example', 'saffron-finance-2026'],
  nimbus: ['finance@nimbuswear.example', 'nimbus-finance-2026'],
  bexta: ['partner@bexta.example', 'bexta-partner-2026'],
  admin: ['admin@murva.example', 'murva-admin-2026'],
};

function request(base, method, path, { token, body, headers = {} } = {}) {
  const url = new URL(path, base);
  const h = { ...headers };
  let data;
  if (token) h.Authorization = `Bearer ${token}`;
  if (body !== undefined) {
    data = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
    if (!Buffer.isBuffer(body)) h['Content-Type'] ??= 'application/json';
  }
  return new Promise((resolve, reject) => {
    // A fresh connection each time: a pooled one may reach the server just after its idle
    // time-out when the machine is loaded.
    const req = http.request(url, { method, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        let json;
        if ((res.headers['content-type'] || '').includes('application/json')) {
          json = JSON.parse(raw);
        }
        resolve({ status: res.statusCode, headers: res.headers, raw, body: json });
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

// A running service with helpers bound to it; closed by the caller. options: more of
// start()'s (origins).
async function service(seed, options = {}) {
  const svc = await start({ port: 0, seed, ...options });
  const call = (method, path, opts) => request(svc.url, method, path, opts);
  const login = async (who) => {
    const [email, password] = DEMO[who];
    const r = await call('POST', '/api/auth/login', { body: { email, password } });
    if (r.status !== 200) throw new Error(`login ${who}: ${r.status}`);
    return r.body.token;
  };
  return { ...svc, call, login };
}

module.exports = { service, request, DEMO };
