'use strict';
// The substitute's finance set-up routes on their own: who may reach the replica state, the
// team and the ledger map of which business, what a save refuses, and a new company's replica
// that syncs only once a company is picked.
const test = require('node:test');
const assert = require('node:assert/strict');
const { service } = require('./service-helpers');

let svc;
test.before(async () => (svc = await service()));
test.after(() => svc.close());
test.beforeEach(() => svc.state.reset());

const MAP = '/api/tally/binding/b-kestrel/ledger-map';

test('role and business are checked on every finance set-up route', async () => {
  const tokens = {
    finance: await svc.login('finance'),
    saffron: await svc.login('saffron'),
    brand_ops: await svc.login('brand_ops'),
    admin: await svc.login('admin'),
  };
  const cases = [
    // who, method, path, body, status
    ['saffron', 'GET', '/api/tally/replica/b-kestrel/state', undefined, 403],
    ['brand_ops', 'GET', '/api/tally/replica/b-kestrel/state', undefined, 403],
    ['admin', 'GET', '/api/tally/replica/b-kestrel/state', undefined, 200],
    ['saffron', 'GET', MAP, undefined, 403],
    ['saffron', 'POST', '/api/tally/binding/b-kestrel/sample-cn', undefined, 403],
    ['brand_ops', 'GET', '/api/team/users', undefined, 403],
    ['saffron', 'POST', '/api/team/users/u-rohan/reset-password', { password: 'long-enough-1' }, 404],
    ['finance', 'POST', '/api/team/users', { name: 'X', email: 'x@kestrelhome.example', role: 'admin', password: 'long-enough-1' }, 400],
    ['finance', 'POST', '/api/team/users', { name: ' ', email: 'y@kestrelhome.example', role: 'finance', password: 'long-enough-1' }, 400],
    ['finance', 'POST', '/api/team/users', { name: 'Z', email: 'ops@kestrelhome.example', role: 'finance', password: 'long-enough-1' }, 409],
    // Not complete yet: no sample.
    ['finance', 'POST', '/api/tally/binding/b-kestrel/sample-cn', undefined, 409],
    ['finance', 'POST', MAP, { sales: [{ place: 'abroad', rate: 5, guid: 'g' }], tax: [], party: [], cost_centre: [], round_off: null }, 400],
    ['finance', 'POST', MAP, { sales: [{ place: 'local', rate: 7, guid: 'g' }], tax: [], party: [], cost_centre: [], round_off: null }, 400],
    ['finance', 'POST', MAP, { sales: [], tax: [], party: [{ platform: 'blinkit', state: '99', guid: 'g' }], cost_centre: [], round_off: null }, 400],
    ['finance', 'POST', MAP, { sales: [], tax: [], party: [], cost_centre: [], round_off: { guid: '' } }, 400],
    ['finance', 'POST', MAP, { tax: [], party: [], cost_centre: [], round_off: null }, 400],
  ];
  for (const [who, method, path, body, status] of cases) {
    const r = await svc.call(method, path, { token: tokens[who], body });
    assert.equal(r.status, status, `${who} ${method} ${path} ${JSON.stringify(body)}`);
  }
  // Nothing refused was kept.
  assert.equal(svc.state.users.filter((u) => u.business_id === 'b-kestrel').length, 2);
  assert.equal((await svc.call('GET', MAP, { token: tokens.finance })).body.current.sales.length, 2);
});

test("a new company's replica syncs only once picked, and its map waits for the masters", async () => {
  const up = await svc.call('POST', '/api/auth/signup', { body: { email: 'owner@newco.example', password: 'newco-pass-2026' } });
  const { token, business_id: bid } = up.body;
  const state = () => svc.call('GET', `/api/tally/replica/${bid}/state`, { token });
  const flags = (r) => [r.body.provisioned_state, r.body.masters_ready, r.body.fully_synced];
  assert.deepEqual(flags(await state()), ['UNPROBED', false, false]);
  assert.deepEqual(flags(await state()), ['UNPROBED', false, false]);
  await svc.call('POST', '/api/desktop/pick', { token, body: { name: 'NewCo Pvt Ltd', guid: 'g-newco', gstin: '', books_from: '' } });
  assert.equal((await svc.call('GET', `/api/tally/binding/${bid}/ledger-map`, { token })).status, 409);
  // Masters after two rounds, vouchers after three.
  const seen = [];
  for (let i = 0; i < 4; i += 1) seen.push(flags(await state()));
  assert.deepEqual(seen, [
    ['ACTIVE', false, false],
    ['ACTIVE', true, false],
    ['ACTIVE', true, true],
    ['ACTIVE', true, true],
  ]);
  assert.equal((await svc.call('GET', `/api/tally/binding/${bid}/ledger-map`, { token })).status, 200);
});
