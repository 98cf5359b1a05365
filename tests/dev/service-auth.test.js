'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { service, DEMO } = require('./service-helpers');

let svc;
test.before(async () => (svc = await service()));
test.after(() => svc.close());
test.beforeEach(() => svc.state.reset());

test('sign-in answers a token and the user; /api/me adds company and business names', async () => {
  const [email, password] = DEMO.finance;
  const r = await svc.call('POST', '/api/auth/login', { body: { email, password } });
  assert.equal(r.status, 200);
  assert.match(r.body.token, /^[\w-]{40,}$/);
  assert.deepEqual(
    { id: r.body.id, role: r.body.role, email: r.body.email, business_id: r.body.business_id },
    { id: 'u-aditi', role: 'finance', email, business_id: 'b-kestrel' },
  );
  const me = await svc.call('GET', '/api/me', { token: r.body.token });
  assert.equal(me.status, 200);
  assert.equal(me.body.company_name, 'Kestrel Home Goods Pvt Ltd');
  assert.equal(me.body.business_name, 'Kestrel Home Goods Pvt Ltd');
  assert.equal(me.body.token, undefined);
});

test('refused sign-ins and tokens', async () => {
  const [email, password] = DEMO.finance;
  for (const body of [
    { email, password: password + 'x' },
    { email, password: password.toUpperCase() },
    { email: 'nobody@kestrelhome.example', password },
    { email },
    {},
  ]) {
    const r = await svc.call('POST', '/api/auth/login', { body });
    assert.equal(r.status, 401, JSON.stringify(body));
    assert.equal(r.body.detail, 'invalid_credentials');
  }
  for (const headers of [{}, { Authorization: 'Bearer nope' }, { Authorization: 'Basic abc' }]) {
    const r = await svc.call('GET', '/api/me', { headers });
    assert.equal(r.status, 401);
    assert.equal(r.body.detail, 'not_authenticated');
  }
});

test('a second sign-in supersedes the first token on every path', async () => {
  const first = await svc.login('finance');
  const second = await svc.login('finance');
  assert.notEqual(first, second);
  for (const path of ['/api/me', '/api/documents?page_size=100', '/api/desktop/presence']) {
    const old = await svc.call('GET', path, { token: first });
    assert.equal(old.status, 401, path);
    assert.equal(old.body.detail, 'session_superseded');
    assert.equal((await svc.call('GET', path, { token: second })).status, 200, path);
  }
  // Other users' sessions are untouched.
  const ops = await svc.login('brand_ops');
  await svc.login('finance');
  assert.equal((await svc.call('GET', '/api/me', { token: ops })).status, 200);
});

test('passwords are kept only as scrypt hashes and never reach the request log', async () => {
  const [email, password] = DEMO.finance;
  const user = svc.state.userByEmail(email);
  assert.equal(user.password, undefined);
  assert.ok(Buffer.isBuffer(user.pass.hash) && user.pass.hash.length === 32);
  assert.ok(!user.pass.hash.toString('latin1').includes(password));
  svc.state.requests.length = 0;
  await svc.call('POST', '/api/auth/login', { body: { email, password } });
  await svc.call('POST', '/api/auth/signup', {
    body: { email: 'new@shop.example', password: 'long-enough-pw' },
  });
  const logged = svc.state.requests.map((r) => r.body + Buffer.from(r.body_b64, 'base64')).join('');
  assert.ok(!logged.includes(password) && !logged.includes('long-enough-pw'));
  assert.equal(JSON.parse(svc.state.requests[0].body).email, email);
});

test('sign-up opens a finance account on a new business that awaits its pick', async () => {
  for (const [body, status] of [
    [{ email: 'no-dot@shop', password: 'long-enough-pw' }, 400],
    [{ email: 'a@shop.example', password: '123456789' }, 400],
    [{ email: DEMO.finance[0].toUpperCase(), password: 'long-enough-pw' }, 409],
  ]) {
    const r = await svc.call('POST', '/api/auth/signup', { body });
    assert.equal(r.status, status, JSON.stringify(body));
    assert.equal(typeof r.body.detail, 'string');
  }
  const r = await svc.call('POST', '/api/auth/signup', {
    body: { email: ' Owner@Shop.example ', password: 'long-enough-pw' },
  });
  assert.equal(r.status, 200);
  assert.equal(r.body.role, 'finance');
  assert.equal(r.body.email, 'owner@shop.example');
  const token = r.body.token;
  const presence = await svc.call('GET', '/api/desktop/presence', { token });
  assert.equal(presence.body.status, 'awaiting_pick');
  const docs = await svc.call('GET', '/api/documents', { token });
  assert.deepEqual(docs.body.items, []);
  const again = await svc.call('POST', '/api/auth/login', {
    body: { email: 'owner@shop.example', password: 'long-enough-pw' },
  });
  assert.equal(again.status, 200);
  assert.equal((await svc.call('GET', '/api/me', { token })).body?.detail, 'session_superseded');
});

test('roles: finance-only and posting paths refuse other roles', async () => {
  const tokens = {};
  for (const who of ['finance', 'brand_ops', 'bexta', 'admin']) tokens[who] = await svc.login(who);
  const pick = { name: 'Kestrel Home Goods Pvt Ltd', guid: '', gstin: '', books_from: '' };
  for (const [who, status] of [
    ['brand_ops', 403],
    ['bexta', 403],
    ['admin', 403],
    ['finance', 200],
  ]) {
    const r = await svc.call('POST', '/api/desktop/pick', { token: tokens[who], body: pick });
    assert.equal(r.status, status, who);
    if (status === 403) assert.equal(r.body.detail, 'forbidden');
  }
  for (const who of ['brand_ops', 'bexta']) {
    const r = await svc.call('POST', '/api/tally/credit-notes/1011/post', { token: tokens[who] });
    assert.equal(r.status, 403, who);
  }
});

test('business scope: each role sees its own businesses and their documents only', async () => {
  const scope = {
    finance: ['b-kestrel'],
    saffron: ['b-saffron'],
    bexta: ['b-kestrel', 'b-saffron', 'b-tideway'],
    admin: ['b-kestrel', 'b-nimbus', 'b-saffron', 'b-tideway'],
  };
  for (const [who, want] of Object.entries(scope)) {
    const token = await svc.login(who);
    const biz = await svc.call('GET', '/api/businesses', { token });
    assert.deepEqual(biz.body.items.map((b) => b.id).sort(), want, who);
    const docs = await svc.call('GET', '/api/documents?page_size=100', { token });
    assert.deepEqual([...new Set(docs.body.items.map((d) => d.biz))].sort(), want, who);
  }
  const saffron = svc.state.documents.find((d) => d.biz === 'b-saffron');
  const token = await svc.login('finance');
  assert.equal((await svc.call('GET', saffron.pdfUrl, { token })).status, 404);
  assert.equal(
    (await svc.call('POST', `/api/tally/credit-notes/${saffron.id}/post`, { token })).status,
    404,
  );
});

test('a document PDF opens with the token in the header only, and never sniffed', async () => {
  const token = await svc.login('finance');
  const doc = svc.state.document(1001);
  const r = await svc.call('GET', doc.pdfUrl, { token });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/pdf');
  assert.equal(r.headers['x-content-type-options'], 'nosniff');
  assert.equal(r.raw.subarray(0, 8).toString(), '%PDF-1.4');
  // A token in the address is no credential: it would end up in logs and histories.
  assert.equal((await svc.call('GET', `${doc.pdfUrl}?token=${encodeURIComponent(token)}`)).status, 401);
  assert.equal((await svc.call('GET', doc.pdfUrl)).status, 401);
});

test('signing out revokes the token; an unknown or missing one is no failure', async () => {
  const token = await svc.login('finance');
  assert.equal((await svc.call('GET', '/api/me', { token })).status, 200);
  assert.equal((await svc.call('POST', '/api/auth/logout', { token })).status, 204);
  const after = await svc.call('GET', '/api/me', { token });
  assert.deepEqual([after.status, after.body.detail], [401, 'not_authenticated']);
  assert.equal((await svc.call('POST', '/api/auth/logout', { token })).status, 204);
  assert.equal((await svc.call('POST', '/api/auth/logout')).status, 204);
  // Another session of the same user is not touched.
  const other = await svc.login('brand_ops');
  await svc.call('POST', '/api/auth/logout', { token: await svc.login('finance') });
  assert.equal((await svc.call('GET', '/api/me', { token: other })).status, 200);
});

test('the sign-in configuration is public and answers both client ids', async () => {
  const r = await svc.call('GET', '/api/auth/config');
  assert.deepEqual(r.body, { google_client_id: '', google_desktop_client_id: '' });
  await svc.state.reset({ config: { google_desktop_client_id: 'desk.apps.example' } });
  const s = await svc.call('GET', '/api/auth/config');
  assert.deepEqual(s.body, { google_client_id: '', google_desktop_client_id: 'desk.apps.example' });
});
