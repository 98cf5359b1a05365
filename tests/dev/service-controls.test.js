'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { service, request } = require('./service-helpers');
const { tokenTag } = require('../../dev/service/state');

let svc;
const ORIGIN = 'http://127.0.0.1:5173';
test.before(async () => (svc = await service(undefined, { origins: [ORIGIN] })));
test.after(() => svc.close());
test.beforeEach(async () => {
  await svc.call('POST', '/__dev/reset');
});

const dev = (method, p, body) => svc.call(method, `/__dev/${p}`, { body });

test('reset restores the fixtures; a seed replaces collections and merges settings', async () => {
  const token = await svc.login('nimbus');
  await svc.call('POST', '/api/desktop/pick', {
    token,
    body: { name: 'Nimbus Wear Pvt Ltd', guid: 'g' },
  });
  const state = svc.state;
  assert.ok(state.bindings.has('b-nimbus'));
  assert.equal((await dev('POST', 'reset')).status, 200);
  assert.equal(svc.state, state, 'the same state object');
  assert.ok(!state.bindings.has('b-nimbus'));
  assert.equal(
    (await svc.call('GET', '/api/me', { token })).status,
    401,
    'sessions end with a reset',
  );

  const seed = {
    businesses: [
      {
        id: 'b-one',
        name: 'One Co',
        short: 'OC',
        color: '#123456',
        email: '',
        gst: '',
        live: true,
      },
    ],
    users: [
      {
        id: 'u-1',
        name: 'Uma',
        email: 'uma@one.example',
        role: 'finance',
        business_id: 'b-one',
        password: 'uma-password-1',
      },
    ],
    documents: [],
    bindings: [],
    settings: { presence_ttl_ms: 42 },
  };
  assert.equal((await dev('POST', 'reset', seed)).status, 200);
  assert.equal(state.settings.presence_ttl_ms, 42);
  assert.ok(state.settings.epoch, 'other settings stay');
  assert.equal(state.exceptions.length, 3, 'collections not in the seed keep their fixtures');
  const r = await svc.call('POST', '/api/auth/login', {
    body: { email: 'uma@one.example', password: 'uma-password-1' },
  });
  assert.equal(r.status, 200);
  assert.deepEqual(
    (await svc.call('GET', '/api/businesses', { token: r.body.token })).body.items.map((b) => b.id),
    ['b-one'],
  );
  assert.equal(
    (
      await svc.call('POST', '/api/auth/login', {
        body: { email: 'finance@kestrelhome.example', password: 'kestrel-finance-2026' },
      })
    ).status,
    401,
  );
});

test('the request log: every non-control request in order, with headers and body', async () => {
  const token = await svc.login('finance');
  await dev('DELETE', 'requests');
  await svc.call('GET', '/api/documents?page_size=100', { token, headers: { 'X-Trace': 'one' } });
  await svc.call('POST', '/api/desktop/pick', {
    token,
    body: { name: 'Kestrel Home Goods Pvt Ltd' },
  });
  await svc.call('OPTIONS', '/api/me', { headers: { Origin: ORIGIN } });
  await dev('GET', 'tally-commands');
  const items = (await dev('GET', 'requests')).body.items;
  assert.deepEqual(
    items.map((r) => [r.method, r.path]),
    [
      ['GET', '/api/documents?page_size=100'],
      ['POST', '/api/desktop/pick'],
      ['OPTIONS', '/api/me'],
    ],
  );
  // The token itself is no part of the log, only a tag that tells tokens apart.
  assert.equal(items[0].headers.authorization, `Bearer ${tokenTag(token)}`);
  assert.ok(!JSON.stringify(items).includes(token));
  assert.equal(items[0].headers['x-trace'], 'one');
  assert.equal(items[0].body, '');
  assert.deepEqual(JSON.parse(items[1].body), { name: 'Kestrel Home Goods Pvt Ltd' });
  assert.ok(items[0].seq < items[1].seq && items[1].seq < items[2].seq);
  // Binary bodies survive byte for byte.
  const bytes = Buffer.from([0, 1, 254, 255, 0x7b]);
  await svc.call('POST', '/api/nowhere', {
    body: bytes,
    headers: { 'Content-Type': 'application/octet-stream' },
  });
  const last = (await dev('GET', 'requests')).body.items.at(-1);
  assert.ok(Buffer.from(last.body_b64, 'base64').equals(bytes));
});

test('faults: status with detail, raw bodies, delays, counts and prefixes', async () => {
  const token = await svc.login('finance');
  const get = (p) => svc.call('GET', p, { token });
  await dev('POST', 'faults', {
    path: '/api/businesses',
    status: 503,
    detail: 'maintenance',
    times: 2,
  });
  assert.deepEqual(
    [(await get('/api/businesses')).status, (await get('/api/businesses')).status],
    [503, 503],
  );
  assert.equal((await get('/api/businesses')).status, 200, 'spent after two');

  await dev('POST', 'faults', {
    method: 'POST',
    path: '/api/debit-notes/*',
    status: 409,
    detail: { code: 'duplicate_dn', message: 'Already uploaded' },
  });
  const dup = await svc.call('POST', '/api/debit-notes/upload', { token });
  assert.deepEqual(
    [dup.status, dup.body],
    [409, { detail: { code: 'duplicate_dn', message: 'Already uploaded' } }],
  );
  assert.equal((await get('/api/debit-notes/x')).status, 404, 'other methods pass');

  await dev('POST', 'faults', {
    path: '/api/documents',
    status: 500,
    body: '<h1>oops</h1>',
    content_type: 'text/html',
  });
  const html = await get('/api/documents?page_size=100');
  assert.deepEqual(
    [html.status, html.headers['content-type'], html.raw.toString()],
    [500, 'text/html', '<h1>oops</h1>'],
  );
  const pre = await svc.call('OPTIONS', '/api/documents', {
    headers: { Origin: ORIGIN },
  });
  assert.equal(pre.status, 204, 'preflights are not faulted');

  await dev('DELETE', 'faults');
  await dev('POST', 'faults', { path: '/api/me', delay_ms: 300 });
  const t0 = Date.now();
  const slow = await get('/api/me');
  assert.equal(slow.status, 200);
  assert.ok(Date.now() - t0 >= 290);
  for (const bad of [
    { path: 'api/me', status: 500 },
    { path: '/api/me', status: 99 },
  ]) {
    assert.equal((await dev('POST', 'faults', bad)).status, 400);
  }
});

test('a task that finishes after N polls', async () => {
  const token = await svc.login('finance');
  const id = (
    await dev('POST', 'tasks', {
      polls: 2,
      status: 'success',
      result: { duplicate_of: { message: 'Seen' } },
    })
  ).body.task_id;
  const poll = async () => (await svc.call('GET', `/api/tasks/${id}`, { token })).body;
  assert.equal((await poll()).status, 'running');
  assert.equal((await poll()).status, 'running');
  assert.deepEqual(await poll(), {
    id,
    status: 'success',
    result: { duplicate_of: { message: 'Seen' } },
  });
  assert.equal((await poll()).status, 'success', 'stays final');
  const now = (await dev('POST', 'tasks', { status: 'failure' })).body.task_id;
  assert.equal((await svc.call('GET', `/api/tasks/${now}`, { token })).body.status, 'failure');
  assert.equal((await svc.call('GET', `/api/tasks/${now}`)).status, 401);
  assert.equal((await svc.call('GET', '/api/tasks/t-nope', { token })).status, 404);
  assert.equal((await dev('POST', 'tasks', { polls: -1 })).status, 400);
  assert.equal(
    (await dev('POST', 'tally-commands', { business_id: 'b-nimbus', xml: '<X/>' })).status,
    400,
    'unbound',
  );
});

test('server.js prints its address and the demo sign-ins, and stays on loopback', async () => {
  const script = path.join(__dirname, '../../dev/service/server.js');
  const child = spawn(process.execPath, [script, '--port', '0'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  try {
    let out = '';
    await new Promise((resolve, reject) => {
      child.stdout.on('data', (c) => {
        out += c;
        if (out.includes('sign-up')) resolve();
      });
      child.on('exit', () => reject(new Error(`exited: ${out}`)));
    });
    const url = /on (http:\/\/127\.0\.0\.1:\d+)/.exec(out)[1];
    assert.match(out, /finance\s+finance@kestrelhome\.example\s+kestrel-finance-2026/);
    const r = await request(url, 'POST', '/api/auth/login', {
      body: { email: 'admin@murva.example', password: 'murva-admin-2026' },
    });
    assert.equal(r.status, 200);
    // The company the sign-up line names is one a newcomer can pick; a demo business's is not.
    const free = /then pick (.+) \(no demo business holds it\)/.exec(out)[1];
    const companies = require('../../dev/service/tally-companies.json');
    const company = companies.find((c) => c.name === free);
    const signup = await request(url, 'POST', '/api/auth/signup', {
      body: { email: 'newcomer@example.com', password: 'a-long-password' },
    });
    assert.equal(signup.status, 200);
    const pick = (c) =>
      request(url, 'POST', '/api/desktop/pick', {
        token: signup.body.token,
        body: { name: c.name, guid: c.guid, gstin: c.gstin, books_from: c.booksFrom },
      });
    assert.equal((await pick(companies.find((c) => /Kestrel/.test(c.name)))).status, 409);
    assert.equal((await pick(company)).status, 200);
  } finally {
    child.kill();
  }
  const refused = spawn(process.execPath, [script, '--host', '0.0.0.0', '--port', '0'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  refused.stderr.on('data', (c) => (err += c));
  const code = await new Promise((resolve) => refused.on('exit', resolve));
  assert.equal(code, 1);
  assert.match(err, /loopback only/);
});
