'use strict';
// The substitute under abuse: bodies bounded before they are read, one password hashing per
// sign-in whatever is wrong with it, and e-mails held off after ten failed sign-ins.

const crypto = require('node:crypto');
const http = require('node:http');
const net = require('node:net');
const test = require('node:test');
const assert = require('node:assert/strict');
const { service, DEMO } = require('./service-helpers');
const { BODY_LIMIT, LARGE_BODY_LIMIT } = require('../../dev/service/toolkit');

// Every password hashing the service does, counted where it happens.
let hashings = 0;
const scrypt = crypto.scrypt;
crypto.scrypt = (...args) => {
  hashings += 1;
  return scrypt(...args);
};

let svc;
test.before(async () => (svc = await service()));
test.after(() => svc.close());
test.beforeEach(() => svc.state.reset());

// Sends only the request head (the body it declares never follows) and resolves with the
// answer's status and headers; an answer proves the service did not wait for the body.
function headOnly(head) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(svc.port, '127.0.0.1', () => socket.write(`${head}\r\n\r\n`));
    socket.setTimeout(10000, () => socket.destroy(new Error('no answer to the head alone')));
    let got = '';
    socket.on('data', (d) => {
      got += d;
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.destroy();
      const [status, ...lines] = got.slice(0, end).split('\r\n');
      const headers = Object.fromEntries(
        lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]),
      );
      resolve({ status: Number(status.split(' ')[1]), headers });
    });
    socket.on('error', reject);
  });
}

// A body sent in pieces without a declared length.
function chunked(path, body, token) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = http.request(`${svc.url}${path}`, { method: 'POST', headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    for (let at = 0; at < body.length; at += 64 * 1024) req.write(body.subarray(at, at + 64 * 1024));
    req.end();
  });
}

function multipart(file) {
  const boundary = 'limit-test-boundary';
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.pdf"\r\n` +
    'Content-Type: application/pdf\r\n\r\n';
  return {
    body: Buffer.concat([Buffer.from(head), file, Buffer.from(`\r\n--${boundary}--\r\n`)]),
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
  };
}

test('bodies: past their limit 413 unread, refused requests unread, the largest upload passes', async () => {
  const file = Buffer.alloc(64 << 20, 0x25);
  const upload = multipart(file);
  const token = await svc.login('brand_ops');
  const finance = await svc.login('finance');
  const post = (path, length, auth = '') =>
    `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${length}${auth ? `\r\nAuthorization: Bearer ${auth}` : ''}`;
  svc.state.requests.length = 0;
  const cases = [
    // declared body, answer before a byte of it is sent
    [post('/api/auth/login', BODY_LIMIT + 1), 413],
    [post('/__dev/reset', BODY_LIMIT + 1), 413],
    [post('/api/desktop/pick', BODY_LIMIT + 1, finance), 413],
    [post('/api/debit-notes/upload', LARGE_BODY_LIMIT + 1, token), 413],
    // nobody signed in, or a role the route refuses: no body is read for them
    [post('/api/debit-notes/upload', LARGE_BODY_LIMIT), 401],
    [post('/api/desktop/command-result/c-1', LARGE_BODY_LIMIT, 'forged'), 401],
    [post('/api/admin/debit-notes/1001/approve', BODY_LIMIT, token), 403],
  ];
  for (const [head, status] of cases) {
    const r = await headOnly(head);
    assert.equal(r.status, status, head.split('\r\n')[0]);
  }
  // Logged as they came, without the body that never came.
  assert.deepEqual(
    svc.state.requests.map((r) => [r.path, r.body]),
    cases.filter(([head]) => !head.includes('/__dev/')).map(([head]) => [head.split(' ')[1], '']),
  );

  // Without a declared length the count stops at the limit.
  const padded = (n) => Buffer.from(JSON.stringify({ name: 'Kestrel Home Goods Pvt Ltd' }).padEnd(n));
  assert.equal(await chunked('/api/auth/login', padded(BODY_LIMIT + 1)), 413);
  assert.equal(await chunked('/api/desktop/pick', padded(BODY_LIMIT + 1), finance), 413);
  assert.equal(await chunked('/api/desktop/pick', padded(BODY_LIMIT), finance), 200, 'up to the limit it is read');

  // The client's largest file, 64 MiB (the most the desktop's bridge carries), goes up.
  const up = await svc.call('POST', '/api/debit-notes/upload', { token, ...upload });
  assert.equal(up.status, 200, JSON.stringify(up.body));
  assert.ok(svc.state.files.get(String(up.body.doc.id)).data.equals(file));
});

test('every sign-in costs one password hashing, whatever is wrong with it', async () => {
  const [email, password] = DEMO.finance;
  await svc.state.reset({
    users: [
      { id: 'u-aditi', name: 'Aditi Rao', email, role: 'finance', business_id: 'b-kestrel', password },
      { id: 'u-google', name: 'Only Google', email: 'google@kestrelhome.example', role: 'finance', business_id: 'b-kestrel' },
    ],
  });
  const cases = [
    // body, status
    [{ email, password }, 200],
    [{ email, password: password + 'x' }, 401],
    [{ email: 'nobody@kestrelhome.example', password }, 401],
    [{ email: 'google@kestrelhome.example', password }, 401],
    [{ email, password: 12345 }, 401],
    [{ email }, 401],
    [{ password }, 401],
    [{}, 401],
  ];
  for (const [body, status] of cases) {
    hashings = 0;
    const r = await svc.call('POST', '/api/auth/login', { body });
    assert.deepEqual([r.status, hashings], [status, 1], JSON.stringify(body));
  }
});

test('ten failed sign-ins of one e-mail in 15 minutes hold it off with 429 until they age', async () => {
  const [email, password] = DEMO.finance;
  let now = Date.parse('2026-03-02T10:00:00Z');
  svc.state.now = () => now;
  const minute = 60 * 1000;
  const login = (e, p) => svc.call('POST', '/api/auth/login', { body: { email: e, password: p } });

  // Failures spread wider than the window never hold anyone off.
  for (let i = 0; i < 12; i++, now += 2 * minute) assert.equal((await login(email, 'wrong')).status, 401);
  now += 15 * minute;
  const first = now;
  for (let i = 0; i < 10; i++, now += minute) assert.equal((await login(email, 'wrong')).status, 401);
  now -= minute;
  hashings = 0;
  for (const who of [email, `  ${email.toUpperCase()} `]) {
    const held = await login(who, password);
    assert.deepEqual([held.status, held.body.detail], [429, 'too_many_attempts'], who);
    assert.equal(held.headers['retry-after'], String(6 * 60), 'until the first of the ten is 15 minutes old');
  }
  assert.equal(hashings, 0, 'a held-off sign-in costs no hashing');
  assert.equal((await login(DEMO.saffron[0], DEMO.saffron[1])).status, 200, 'other e-mails are not held');

  // The first failure ages out: one more try, and a success starts the count again.
  now = first + 15 * minute;
  assert.equal((await login(email, password)).status, 200);
  for (let i = 0; i < 9; i++) assert.equal((await login(email, 'wrong')).status, 401);
  assert.equal((await login(email, password)).status, 200);

  // An unknown e-mail is held off alike, and attempts sent together cannot pass the limit.
  const unknown = await Promise.all(Array.from({ length: 12 }, () => login('nobody@kestrelhome.example', 'x')));
  assert.deepEqual(unknown.map((r) => r.status).sort(), [...Array(10).fill(401), 429, 429]);
});
