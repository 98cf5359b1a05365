'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { service } = require('./service-helpers');

const KESTREL = {
  id: 101,
  name: 'Kestrel Home Goods Pvt Ltd',
  guid: '6f1c7a52-3b9e-4d21-a8f0-2c5e9b7d4a13',
};
const CREATED =
  '<RESPONSE><CREATED>1</CREATED><ALTERED>0</ALTERED><LASTVCHID>4711</LASTVCHID><ERRORS>0</ERRORS></RESPONSE>';

let svc;
let token;
test.before(async () => (svc = await service()));
test.after(() => svc.close());
test.beforeEach(async () => {
  await svc.state.reset();
  token = await svc.login('finance');
});

// Moves the service's clock past the presence time-to-live.
function quiet() {
  const later = svc.state.now() + svc.state.settings.presence_ttl_ms + 1;
  svc.state.now = () => later;
}

// The agent's heartbeat body for worker `w` with the bound company open.
const hb = (w, over = {}) => ({
  company_id: KESTREL.id,
  open_gstin: null,
  open_guid: KESTREL.guid,
  open_name: KESTREL.name,
  tally_online: true,
  worker_id: w,
  ...over,
});
const beat = (body, t = token) => svc.call('POST', '/api/desktop/heartbeat', { token: t, body });
const next = (w, fence, company = KESTREL.id, t = token) =>
  svc.call(
    'GET',
    `/api/desktop/next-command?worker_id=${w}&fence_token=${fence}&company_id=${company}`,
    { token: t },
  );
const result = (id, body, t = token) =>
  svc.call('POST', `/api/desktop/command-result/${encodeURIComponent(id)}`, { token: t, body });
const presence = async (t = token) =>
  (await svc.call('GET', '/api/desktop/presence', { token: t })).body;

test('binding: bound company; before the pick a blank one that heartbeats "awaiting_pick"', async () => {
  const b = await svc.call('GET', '/api/desktop/binding', { token });
  assert.deepEqual(b.body, {
    bound: true,
    company_id: 101,
    company_name: KESTREL.name,
    company_guid: KESTREL.guid,
  });

  const nimbus = await svc.login('nimbus');
  const blank = (await svc.call('GET', '/api/desktop/binding', { token: nimbus })).body;
  assert.deepEqual(blank, {
    bound: true,
    company_id: blank.company_id,
    company_name: '',
    company_guid: '',
  });
  assert.ok(Number.isSafeInteger(blank.company_id) && ![101, 102, 103].includes(blank.company_id));
  assert.equal(
    (await svc.call('GET', '/api/desktop/binding', { token: nimbus })).body.company_id,
    blank.company_id,
  );
  const beatNimbus = await beat(
    hb('w9', { company_id: blank.company_id, open_name: 'Nimbus Wear Pvt Ltd' }),
    nimbus,
  );
  assert.deepEqual(beatNimbus.body, { bound: true, dispatch: false, reason: 'awaiting_pick' });
  assert.deepEqual(await presence(nimbus), {
    bound: false,
    status: 'awaiting_pick',
    online: false,
    company_name: null,
  });
  const admin = await svc.login('admin');
  assert.deepEqual((await svc.call('GET', '/api/desktop/binding', { token: admin })).body, {
    bound: false,
  });

  for (const body of [{}, { name: '   ' }, { name: 'X', guid: 7 }]) {
    assert.equal(
      (await svc.call('POST', '/api/desktop/pick', { token: nimbus, body })).status,
      400,
    );
  }
  const pick = {
    name: 'Nimbus Wear Pvt Ltd',
    guid: 'A1B2-C3',
    gstin: ' 07aaicn2204r1z9 ',
    books_from: '20230401',
  };
  const p = await svc.call('POST', '/api/desktop/pick', { token: nimbus, body: pick });
  assert.equal(p.status, 200);
  const bound = (await svc.call('GET', '/api/desktop/binding', { token: nimbus })).body;
  assert.deepEqual(bound, {
    bound: true,
    company_id: blank.company_id,
    company_name: pick.name,
    company_guid: 'A1B2-C3',
  });
  assert.equal(svc.state.business('b-nimbus').gst, '07AAICN2204R1Z9');
  assert.equal((await presence(nimbus)).status, 'tally_offline');
  // Picking the same GUID again keeps the company id; another company gets a new one.
  const same = await svc.call('POST', '/api/desktop/pick', { token: nimbus, body: pick });
  assert.equal(same.body.company_id, bound.company_id);
  const other = await svc.call('POST', '/api/desktop/pick', {
    token: nimbus,
    body: { ...pick, guid: 'ZZ-9' },
  });
  assert.notEqual(other.body.company_id, bound.company_id);
});

test("a company bound to another business cannot be picked: by its GUID, else by its name", async () => {
  const nimbus = await svc.login('nimbus');
  const pick = (body) => svc.call('POST', '/api/desktop/pick', { token: nimbus, body });
  const refusal = `${KESTREL.name} is already connected to another Murva account. Pick your own company, or ask Murva support to move it.`;
  const cases = [
    ['the GUID of Kestrel', { name: 'Any name', guid: KESTREL.guid }, 409],
    ['no GUID, the name in another case', { name: ` ${KESTREL.name.toUpperCase()} ` }, 409],
    ['the same name with a GUID of its own', { name: KESTREL.name, guid: 'NIMBUS-OWN' }, 200],
  ];
  for (const [what, body, status] of cases) {
    const r = await pick(body);
    assert.equal(r.status, status, what);
    if (status === 409) {
      assert.equal(r.body.detail, refusal.replace(KESTREL.name, body.name.trim()), what);
      assert.equal(svc.state.bindings.get('b-kestrel').business_id, 'b-kestrel');
    }
  }
  // Kestrel keeps its books and its name; its own finance user may pick it again.
  assert.equal(svc.state.business('b-kestrel').name, KESTREL.name);
  const again = await svc.call('POST', '/api/desktop/pick', {
    token,
    body: { name: KESTREL.name, guid: KESTREL.guid },
  });
  assert.deepEqual([again.status, again.body.company_id], [200, KESTREL.id]);
});

test('heartbeat reasons and dispatch from what the desktop reports', async () => {
  const cases = [
    [{ tally_online: false, open_guid: null, open_name: null }, 'tally_offline'],
    [{ open_guid: 'ffffffff-0000-0000-0000-000000000000', open_name: 'Other Co' }, 'wrong_company'],
    [{ open_guid: null, open_name: null }, 'wrong_company'],
    [{ open_guid: null, open_name: 'Saffron Leaf Foods LLP' }, 'wrong_company'],
    [{ company_id: 102 }, 'wrong_company'],
    [{ open_guid: KESTREL.guid.toUpperCase(), open_name: 'renamed' }, null],
    [{ open_guid: null, open_name: '  kestrel   home goods PVT ltd ' }, null],
  ];
  for (const [over, reason] of cases) {
    await svc.state.reset();
    const r = await beat(hb('w1', over), await svc.login('finance'));
    assert.equal(r.status, 200, JSON.stringify(over));
    if (reason) {
      assert.deepEqual(r.body, { bound: true, dispatch: false, reason }, JSON.stringify(over));
    } else {
      assert.equal(r.body.dispatch, true, JSON.stringify(over));
      assert.ok(Number.isSafeInteger(r.body.fence_token));
    }
  }
  for (const bad of [
    { worker_id: '' },
    { company_id: '101' },
    { tally_online: 'yes' },
    { open_name: 5 },
  ]) {
    assert.equal(
      (await beat(hb('w1', bad), await svc.login('finance'))).status,
      400,
      JSON.stringify(bad),
    );
  }
});

test('presence follows the last heartbeat and falls back to offline when the desktop goes quiet', async () => {
  assert.equal((await presence()).status, 'tally_offline');
  await beat(hb('w1', { open_guid: null, open_name: 'Other Co' }));
  assert.deepEqual(await presence(), {
    bound: true,
    status: 'wrong_company',
    online: false,
    company_name: KESTREL.name,
  });
  await beat(hb('w1'));
  assert.deepEqual(await presence(), {
    bound: true,
    status: 'in_sync',
    online: true,
    company_name: KESTREL.name,
  });
  // A second desktop is told the company is served elsewhere; the business stays in sync.
  assert.equal((await beat(hb('w2'))).body.reason, 'another_device');
  assert.equal((await presence()).status, 'in_sync');
  quiet();
  assert.equal((await presence()).status, 'tally_offline');
});

test('the fence: one holder at a time, a new fence on takeover, stale fences refused', async () => {
  const f1 = (await beat(hb('w1'))).body.fence_token;
  assert.equal((await beat(hb('w1'))).body.fence_token, f1, 'a holder keeps its fence');
  assert.equal((await next('w1', f1)).status, 204);
  for (const [w, f, c] of [
    ['w2', f1, 101],
    ['w1', f1 + 1, 101],
    ['w1', f1, 102],
  ]) {
    const r = await next(w, f, c);
    assert.equal(r.status, 409, `${w} ${f} ${c}`);
    assert.equal(r.body.detail, 'stale_fence');
  }
  // The holder's TallyPrime closes: it lets go, and another desktop takes over at once.
  await beat(hb('w1', { tally_online: false, open_guid: null, open_name: null }));
  const f2 = (await beat(hb('w2'))).body.fence_token;
  assert.ok(f2 > f1);
  assert.equal((await next('w1', f1)).status, 409);
  assert.equal((await beat(hb('w1'))).body.reason, 'another_device');
  // w2 falls silent: after the hold lapses w1 takes over with a newer fence.
  quiet();
  const f3 = (await beat(hb('w1'))).body.fence_token;
  assert.ok(f3 > f2);
  assert.equal((await next('w2', f2)).status, 409);
  assert.equal((await next('w1', f3)).status, 204);
});

test('the queue: per business, in order, leased once, results fenced by their lease', async () => {
  const fence = (await beat(hb('w1'))).body.fence_token;
  const add = async (business_id, xml) =>
    (await svc.call('POST', '/__dev/tally-commands', { body: { business_id, xml } })).body
      .command_id;
  const a = await add('b-kestrel', '<A/>');
  await add('b-saffron', '<S/>');
  const b = await add('b-kestrel', '<B/>');

  const first = await next('w1', fence);
  assert.deepEqual(first.body, { command_id: a, xml: '<A/>' });
  const second = await next('w1', fence);
  assert.deepEqual(second.body, { command_id: b, xml: '<B/>' });
  assert.equal((await next('w1', fence)).status, 204, 'the Saffron command is not ours');

  const body = { company_id: 101, error: null, fence_token: fence, raw: '<OK/>' };
  for (const [bad, status] of [
    [{ ...body, fence_token: fence + 1 }, 409],
    [{ ...body, raw: null }, 400],
    [{ ...body, error: 'x' }, 400],
    [{ ...body, fence_token: '1' }, 400],
  ]) {
    assert.equal((await result(a, bad)).status, status, JSON.stringify(bad));
  }
  assert.equal((await result(a, body)).status, 200);
  assert.equal((await result(a, body)).status, 409, 'a second result is refused');
  assert.equal((await result('cmd-unknown', body)).status, 404);
  assert.equal(
    (await result(b, { ...body, raw: null, error: 'Tally is not reachable' })).status,
    200,
  );
  const saffron = await svc.login('saffron');
  assert.equal((await result(b, body, saffron)).status, 404, 'another business cannot see it');

  const listed = (await svc.call('GET', '/__dev/tally-commands?business_id=b-kestrel')).body.items;
  assert.deepEqual(
    listed.map((c) => [c.id, c.status, c.result && (c.result.raw ?? c.result.error)]),
    [
      [a, 'done', '<OK/>'],
      [b, 'done', 'Tally is not reachable'],
    ],
  );
});

test('a command id with reserved characters names one path segment', async () => {
  const fence = (await beat(hb('w1'))).body.fence_token;
  const cmd =
    svc.state.commands[
      svc.state.commands.push({
        id: 'odd/id?x',
        business_id: 'b-kestrel',
        company_id: 101,
        kind: 'raw',
        xml: '',
        status: 'queued',
        lease: null,
      }) - 1
    ];
  assert.equal((await next('w1', fence)).body.command_id, 'odd/id?x');
  const r = await result('odd/id?x', { company_id: 101, error: null, fence_token: fence, raw: '' });
  assert.equal(r.status, 200);
  assert.equal(cmd.status, 'done');
});

test('posting a credit note: queued for the desktop, leased as posting, verified on its reply', async () => {
  const fence = (await beat(hb('w1'))).body.fence_token;
  const post = await svc.call('POST', '/api/tally/credit-notes/1011/post', { token });
  assert.equal(post.status, 200);
  assert.equal(post.body.doc.id, 1011);
  const poll = async () =>
    (await svc.call('GET', `/api/tasks/${post.body.task_id}`, { token })).body;
  assert.equal((await poll()).status, 'running');

  const cmd = (await next('w1', fence)).body;
  const doc = svc.state.document(1011);
  assert.match(cmd.xml, /<TALLYREQUEST>Import Data<\/TALLYREQUEST>/);
  assert.ok(cmd.xml.includes(`<SVCURRENTCOMPANY>${KESTREL.name}</SVCURRENTCOMPANY>`));
  assert.ok(cmd.xml.includes(`<VOUCHERNUMBER>${doc.cnNo}</VOUCHERNUMBER>`));
  assert.equal(doc.status, 'posting');
  // Posting again while it runs waits on the same voucher instead of queuing a second.
  const again = await svc.call('POST', '/api/tally/credit-notes/1011/post', { token });
  assert.equal(again.status, 200);
  assert.equal(svc.state.commands.filter((c) => c.doc_id === 1011).length, 1);
  assert.equal((await poll()).status, 'running');

  await result(cmd.command_id, { company_id: 101, error: null, fence_token: fence, raw: CREATED });
  assert.deepEqual(await poll(), {
    id: post.body.task_id,
    status: 'success',
    result: { status: 'verified_in_tally' },
  });
  assert.equal(doc.accounting.posted, true);
  assert.equal(doc.accounting.master_id, '4711');
  assert.deepEqual(
    doc.history.slice(-3).map((h) => h.to),
    ['posting', 'posted', 'verified_in_tally'],
  );
  const listed = (await svc.call('GET', '/api/documents?page_size=100', { token })).body.items.find(
    (d) => d.id === 1011,
  );
  assert.equal(listed.status, 'verified_in_tally');
  // Nothing left to post.
  const done = await svc.call('POST', '/api/tally/credit-notes/1011/post', { token });
  assert.equal(done.status, 200);
  assert.equal(done.body.task_id, undefined);
});

test('a refused voucher fails the post and raises an exception', async () => {
  const fence = (await beat(hb('w1'))).body.fence_token;
  const cases = [
    {
      raw: '<RESPONSE><CREATED>0</CREATED><ERRORS>1</ERRORS><LINEERROR>Ledger &apos;IGST Output&apos; does not exist!</LINEERROR></RESPONSE>',
      error: null,
    },
    { raw: null, error: 'Tally is not reachable on port 9000. Is Tally Prime running?' },
  ];
  for (const [i, reply] of cases.entries()) {
    const id = [1011, 1012][i];
    const post = await svc.call('POST', `/api/tally/credit-notes/${id}/post`, { token });
    const cmd = (await next('w1', fence)).body;
    await result(cmd.command_id, { company_id: 101, fence_token: fence, ...reply });
    const task = (await svc.call('GET', `/api/tasks/${post.body.task_id}`, { token })).body;
    assert.deepEqual([task.status, task.result.status], ['failure', 'post_failed']);
    assert.equal(svc.state.document(id).accounting.state, 'FLAGGED');
    const exc = svc.state.exceptions.find((x) => x.docId === id);
    assert.equal(exc.kind, 'TALLY_REJECTED');
    assert.ok(exc.reason.length > 0);
  }
});

test('without a desktop in sync a post stays queued and goes out once one connects', async () => {
  const off = await svc.call('POST', '/api/tally/credit-notes/1011/post', { token });
  assert.equal(off.status, 409);
  assert.equal(off.body.detail, 'connector_offline');
  assert.equal(svc.state.document(1011).status, 'approved');

  // A desktop connects: the queued voucher is handed out.
  let fence = (await beat(hb('w1'))).body.fence_token;
  const post = await svc.call('POST', '/api/tally/credit-notes/1012/post', { token });
  assert.equal(post.status, 200);
  const first = (await next('w1', fence)).body;
  assert.equal(svc.state.commands.find((c) => c.id === first.command_id).doc_id, 1011);
  await result(first.command_id, {
    company_id: 101,
    error: null,
    fence_token: fence,
    raw: CREATED,
  });
  assert.equal(svc.state.document(1011).status, 'verified_in_tally');

  // The desktop drops before taking 1012: its task ends with the note still approved.
  quiet();
  const task = (await svc.call('GET', `/api/tasks/${post.body.task_id}`, { token })).body;
  assert.deepEqual([task.status, task.result.status], ['success', 'approved']);
  fence = (await beat(hb('w1'))).body.fence_token;
  const id = (await next('w1', fence)).body.command_id;
  assert.equal(svc.state.commands.find((c) => c.id === id).doc_id, 1012);
});

test('posts that cannot go to TallyPrime', async () => {
  await beat(hb('w1'));
  const byStatus = (s) =>
    svc.state.documents.find((d) => d.biz === 'b-kestrel' && d.status === s).id;
  for (const s of ['received', 'draft', 'pending_approval', 'posting', 'cancelled']) {
    const r = await svc.call('POST', `/api/tally/credit-notes/${byStatus(s)}/post`, { token });
    assert.equal(r.status, 409, s);
    assert.equal(typeof r.body.detail, 'string');
  }
  svc.state.document(1011).accounting.numbering.missing = true;
  assert.equal(
    (await svc.call('POST', '/api/tally/credit-notes/1011/post', { token })).status,
    409,
  );
  assert.equal(
    (await svc.call('POST', '/api/tally/credit-notes/999999/post', { token })).status,
    404,
  );
  assert.equal(svc.state.commands.length, 0);
});

// Moves the service's clock on by ms; later(0) stops it.
function later(ms) {
  const at = svc.state.now() + ms;
  svc.state.now = () => at;
}

test('presence stays in sync while the agent fetches commands and posts results', async () => {
  later(0);
  const fence = (await beat(hb('w1'))).body.fence_token;
  const ttl = svc.state.settings.presence_ttl_ms;
  const add = async (xml) =>
    (await svc.call('POST', '/__dev/tally-commands', { body: { business_id: 'b-kestrel', xml } }))
      .body.command_id;
  for (const xml of ['<A/>', '<B/>', '<C/>']) await add(xml);
  // Each command takes most of the time-to-live, and no heartbeat comes between them.
  for (let i = 0; i < 3; i++) {
    later(ttl - 1);
    const leased = await next('w1', fence);
    assert.equal(leased.status, 200);
    later(ttl - 1);
    const body = { company_id: 101, error: null, fence_token: fence, raw: CREATED };
    assert.equal((await result(leased.body.command_id, body)).status, 200);
    assert.equal((await presence()).status, 'in_sync', `after command ${i + 1}`);
  }
  later(ttl - 1);
  assert.equal((await next('w1', fence)).status, 204);
  later(ttl - 1);
  assert.equal((await presence()).status, 'in_sync', 'an empty queue answer counts as well');
  // Another desktop's requests keep nothing of w1 alive.
  assert.equal((await next('w2', fence)).status, 409);
  quiet();
  assert.equal((await presence()).status, 'tally_offline');
});

const commandOf = async (id) =>
  (await svc.call('GET', '/__dev/tally-commands?business_id=b-kestrel')).body.items.find(
    (c) => c.id === id,
  );
const queueOne = async (xml = '<A/>') =>
  (await svc.call('POST', '/__dev/tally-commands', { body: { business_id: 'b-kestrel', xml } }))
    .body.command_id;

test('a lost lease goes back to the queue under a new fence; the same desktop settles it either way', async () => {
  svc.state.settings.lease_ttl_ms = 10_000;
  later(0);
  const f1 = (await beat(hb('w1'))).body.fence_token;
  const id = await queueOne();
  assert.equal((await next('w1', f1)).body.command_id, id); // this answer is lost on its way
  later(9_999);
  assert.equal((await beat(hb('w1'))).body.fence_token, f1, 'not yet lapsed');
  assert.equal((await next('w1', f1)).status, 204);
  later(1);
  const f2 = (await beat(hb('w1'))).body.fence_token;
  assert.ok(f2 > f1, 'the lapsed lease fences its holder anew');
  assert.equal((await next('w1', f1)).status, 409);
  assert.deepEqual((await next('w1', f2)).body, { command_id: id, xml: '<A/>' });
  // The desktop that held the lapsed lease ran it: its late result counts, once.
  const late = { company_id: 101, error: null, fence_token: f1, raw: CREATED };
  assert.equal((await result(id, late)).status, 200);
  const again = await result(id, { ...late, fence_token: f2 });
  assert.deepEqual([again.status, again.body.detail], [409, 'not_leased']);
  const cmd = await commandOf(id);
  assert.deepEqual([cmd.status, cmd.result.raw], ['done', CREATED]);
});

test('a late result for a lapsed lease not leased again wins: the command leaves the queue', async () => {
  for (const between of ['nothing', 'a heartbeat']) {
    await svc.state.reset();
    token = await svc.login('finance');
    svc.state.settings.lease_ttl_ms = 10_000;
    later(0);
    const f1 = (await beat(hb('w1'))).body.fence_token;
    const id = await queueOne();
    assert.equal((await next('w1', f1)).body.command_id, id);
    later(10_000);
    if (between === 'a heartbeat') {
      assert.notEqual((await beat(hb('w1'))).body.fence_token, f1);
      assert.equal((await commandOf(id)).status, 'queued', between);
    }
    const r = await result(id, { company_id: 101, error: null, fence_token: f1, raw: CREATED });
    assert.equal(r.status, 200, between);
    assert.equal((await commandOf(id)).status, 'done', between);
    const f = (await beat(hb('w1'))).body.fence_token;
    assert.equal((await next('w1', f)).status, 204, `${between}: nothing to hand out again`);
  }
});

test('a late result for a lease another desktop holds now gets 409; that one settles it', async () => {
  svc.state.settings.lease_ttl_ms = 10_000;
  later(0);
  const f1 = (await beat(hb('w1'))).body.fence_token;
  const id = await queueOne();
  assert.equal((await next('w1', f1)).body.command_id, id);
  later(10_000);
  quiet(); // w1 falls silent: w2 takes the company over
  const f2 = (await beat(hb('w2'))).body.fence_token;
  assert.equal((await next('w2', f2)).body.command_id, id);
  const late = await result(id, { company_id: 101, error: null, fence_token: f1, raw: CREATED });
  assert.deepEqual([late.status, late.body.detail], [409, 'stale_fence']);
  assert.equal((await commandOf(id)).status, 'leased');
  const own = { company_id: 101, error: null, fence_token: f2, raw: CREATED };
  assert.equal((await result(id, own)).status, 200);
});
