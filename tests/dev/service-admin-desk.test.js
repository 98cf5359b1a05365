'use strict';
// The substitute's operator desk: the notification master shared with the users' own settings,
// the Tally tools that wait for the business's desktop, the test vouchers they queue, the
// sample reload and the binding confirmation.

const test = require('node:test');
const assert = require('node:assert/strict');
const { service } = require('./service-helpers');

const KESTREL = { company_id: 101, company_guid: '6f1c7a52-3b9e-4d21-a8f0-2c5e9b7d4a13' };

let svc;
let admin;
let finance;
test.before(async () => {
  svc = await service();
});
test.after(() => svc.close());
test.beforeEach(async () => {
  await svc.state.reset();
  [admin, finance] = [await svc.login('admin'), await svc.login('finance')];
});

// Plays the business's desktop: in sync, then answers the next queued command with `raw`.
async function desktop() {
  const hb = await svc.call('POST', '/api/desktop/heartbeat', {
    token: finance,
    body: { worker_id: 'w-1', company_id: KESTREL.company_id, open_guid: KESTREL.company_guid, tally_online: true },
  });
  const fence = hb.body.fence_token;
  return async (raw) => {
    const q = `worker_id=w-1&fence_token=${fence}&company_id=${KESTREL.company_id}`;
    let next;
    for (let i = 0; i < 50; i++) {
      next = await svc.call('GET', `/api/desktop/next-command?${q}`, { token: finance });
      if (next.status === 200) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    await svc.call('POST', `/api/desktop/command-result/${next.body.command_id}`, {
      token: finance,
      body: { fence_token: fence, company_id: KESTREL.company_id, raw },
    });
    return next.body.xml;
  };
}

test('notification master: cells per type and role, the same lock the users see', async () => {
  const cells = (await svc.call('GET', '/api/notifications/master', { token: admin })).body.cells;
  const digest = cells.find((c) => c.role === 'finance' && c.notif_type === 'weekly_digest');
  assert.equal(digest.allowed, false);
  const put = (body) => svc.call('PUT', '/api/notifications/master', { token: admin, body });
  const off = await put({ role: 'finance', notif_type: 'cn_posted', allowed: false });
  assert.equal(off.body.cells.find((c) => c.role === 'finance' && c.notif_type === 'cn_posted').allowed, false);
  const mine = (await svc.call('GET', '/api/notifications/me', { token: finance })).body.items;
  assert.equal(mine.find((i) => i.notif_type === 'cn_posted').locked, true);
  // Only cells that exist, only booleans, only operators.
  assert.equal((await put({ role: 'finance', notif_type: 'nope', allowed: true })).status, 404);
  assert.equal((await put({ role: 'admin', notif_type: 'cn_posted', allowed: true })).status, 404);
  assert.equal((await put({ role: 'finance', notif_type: 'cn_posted', allowed: 'yes' })).status, 400);
  assert.equal((await svc.call('GET', '/api/notifications/master', { token: finance })).status, 403);
});

test('tally tools: refused without a desktop in sync, answered once the agent posts back', async () => {
  const tools = [
    ['POST', '/api/tally/replica/b-kestrel/sync'],
    ['GET', '/api/tally/replica/b-kestrel/diagnose'],
    ['POST', '/api/tally/replica/b-kestrel/test-post?date=20260620&gstin=1'],
  ];
  for (const [method, path] of tools) {
    const body = method === 'POST' ? {} : undefined;
    const r = await svc.call(method, path, { token: admin, body });
    assert.deepEqual([r.status, r.body.detail], [409, 'connector_offline'], path);
    assert.equal((await svc.call(method, path, { token: finance, body })).status, 403, path);
  }
  assert.equal((await svc.call('GET', '/api/tally/replica/b-nimbus/diagnose', { token: admin })).status, 409);

  const serve = await desktop();
  const probe = svc.call('GET', '/api/tally/replica/b-kestrel/diagnose', { token: admin });
  assert.match(await serve('<ENVELOPE>Kestrel Home Goods Pvt Ltd</ENVELOPE>'), /<ID>ListOfLoadedCompanies<\/ID>/);
  const answer = (await probe).body;
  assert.equal(answer.bound_company_loaded, true);
  assert.equal(answer.raw, '<ENVELOPE>Kestrel Home Goods Pvt Ltd</ENVELOPE>');
});

test('test vouchers: each variant queues its own strings; the last one sent is readable', async () => {
  const serve = await desktop();
  const real = svc.state.documents.filter((d) => d.biz === 'b-kestrel' && d.accounting && d.accounting.legs).at(-1);
  const rows = [
    { q: 'gstin=1', has: ['<PARTYGSTIN>27AAKCK4821M1Z6</PARTYGSTIN>', '<REFERENCE></REFERENCE>', '<AMOUNT>-1.00</AMOUNT>'] },
    { q: 'ref=1', has: ['<PARTYGSTIN></PARTYGSTIN>', '<REFERENCE>MURVA-TEST-REF-'] },
    { q: 'real=1', has: [`<VOUCHERNUMBER>${real.accounting.voucher_number}</VOUCHERNUMBER>`, '<AMOUNT>1.00</AMOUNT>'] },
    { q: 'real=1&amt=18672.00', has: ['<AMOUNT>-18672.00</AMOUNT>', '<DATE>20260620</DATE>'] },
  ];
  for (const row of rows) {
    const post = svc.call('POST', `/api/tally/replica/b-kestrel/test-post?date=20260620&${row.q}`, { token: admin, body: {} });
    const xml = await serve('<RESPONSE><CREATED>1</CREATED><ERRORS>0</ERRORS><LASTVCHID>4</LASTVCHID></RESPONSE>');
    for (const part of row.has) assert.ok(xml.includes(part), `${row.q}: ${part}`);
    const answer = (await post).body;
    assert.deepEqual(answer.outcome, { ok: true, master_id: '4' });
  }
  const last = (await svc.call('GET', '/api/tally/replica/b-kestrel/last-voucher', { token: admin })).body;
  assert.equal(last.kind, 'test_post');
  assert.match(last.xml, /<AMOUNT>-18672.00<\/AMOUNT>/);
  const bad = await svc.call('POST', '/api/tally/replica/b-kestrel/test-post?date=2026-06-20', { token: admin, body: {} });
  assert.equal(bad.status, 400);
});

test('reload samples and binding confirm', async () => {
  const st = svc.state;
  const before = st.documents.filter((d) => d.biz === 'b-kestrel').map((d) => d.id);
  st.documents = st.documents.filter((d) => d.id !== before[0]);
  st.documents.push({ id: 'extra', biz: 'b-kestrel', status: 'received' });
  const r = await svc.call('POST', '/api/tally/replica/b-kestrel/reload-samples', { token: admin, body: {} });
  assert.deepEqual(r.body, { business_id: 'b-kestrel', removed: before.length, loaded: before.length });
  assert.deepEqual(st.documents.filter((d) => d.biz === 'b-kestrel').map((d) => d.id).sort(), [...before].sort());
  assert.ok(st.files.get(String(before[0])));

  // A suggestion with a required role missing confirms what was found and stays invalid.
  const confirm = await svc.call('POST', '/api/tally/binding/b-tideway/confirm', { token: admin, body: {} });
  const c = confirm.body.confirmed_binding;
  assert.deepEqual([c.exists, c.is_valid, c.lines.length], [true, false, 2]);
  assert.match(c.invalid_reason, /sales_return/);
  const none = await svc.call('POST', '/api/tally/binding/b-nimbus/confirm', { token: admin, body: {} });
  assert.equal(none.status, 409);
});
