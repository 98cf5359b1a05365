// The whole road in the real program: a finance user without a company signs in, picks the
// company TallyPrime has loaded, uploads a debit note, waits out TallyPrime being closed,
// generates, reviews and approves the credit note, whose voucher the agent imports into
// TallyPrime; the register export lands in Downloads; signing out stops the agent.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startWorld, sleep, COMPANIES } = require('./e2e-helpers');
const { documentPdf, tokenTag } = require('../../dev/service/state.js');

const NISHA = ['finance@nimbuswear.example', 'nimbus-finance-2026'];
const NIMBUS = COMPANIES.find((c) => c.name === 'Nimbus Wear Pvt Ltd');
const DN_NO = 'NWR/DN/7001';

const agentCalls = (w, since, token) =>
  w
    .requests({ since, path: '/api/desktop/' })
    .filter((r) => !r.path.startsWith('/api/desktop/presence') && !r.path.startsWith('/api/desktop/pick'))
    .filter((r) => token === undefined || r.headers.authorization === `Bearer ${tokenTag(token)}`);

async function serviceCall(w, method, route, { token, body } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body) headers['Content-Type'] = 'application/json';
  const res = await fetch(w.service.url + route, { method, headers, body: body && JSON.stringify(body) });
  return { status: res.status, body: await res.json().catch(() => null) };
}

test('sign-in, onboarding, a credit note into TallyPrime, export and sign-out', async (t) => {
  const w = await startWorld(t);
  let token;
  let docId;

  await w.step('the e-mail sign-in reaches the agent with its token', async () => {
    await w.shot('e2e-sign-in');
    await w.signIn(...NISHA);
    token = await w.until(() => w.token(), 'the stored token');
    const asked = await w.until(
      () => agentCalls(w, 0, token).find((r) => r.path === '/api/desktop/binding'),
      'the agent to ask for the binding with the page token',
    );
    assert.equal(asked.method, 'GET');
  });

  await w.step('onboarding lists the loaded companies and the pick reaches the agent', async () => {
    await w.showing(['Pick your company', ...COMPANIES.map((c) => c.name)]);
    // Before the pick the agent reports in with the first loaded company and keeps asking.
    assert.notEqual(COMPANIES[0].name, NIMBUS.name);
    const beat = await w.until(
      () => agentCalls(w, 0, token).find((r) => r.path === '/api/desktop/heartbeat'),
      'a heartbeat before the pick',
    );
    assert.equal(JSON.parse(beat.body).open_name, COMPANIES[0].name);
    await w.shot('e2e-onboarding');
    await w.ui(`async (name) => {
      await click('button.card', name);
      await wait(() => find('button', 'Confirm & continue'), 'the confirm step');
      return true;
    }`, NIMBUS.name);
    const since = w.lastSeq();
    await w.ui(`() => click('button', 'Confirm & continue')`);
    await w.until(() => w.requests({ since, path: '/api/desktop/pick' }).length === 1, 'the pick');
    // The next binding fetch returns the company; with it the probe finds it open in
    // TallyPrime and the heartbeat puts it in sync.
    const picked = w.service.state.bindings.get('b-nimbus');
    assert.equal(picked.company_name, NIMBUS.name);
    assert.equal(picked.company_guid, NIMBUS.guid);
    const synced = await w.until(
      () =>
        agentCalls(w, since, token).find(
          (r) => r.path === '/api/desktop/heartbeat' && JSON.parse(r.body).open_guid === NIMBUS.guid,
        ),
      'a heartbeat with the picked company open',
    );
    assert.ok(agentCalls(w, since, token).some((r) => r.path === '/api/desktop/binding' && r.seq < synced.seq));
    await w.showing(['Tally connected', 'Debit notes']);
    // A usable binding is kept: two more cycles, no further binding requests.
    const after = w.lastSeq();
    await w.until(
      () => agentCalls(w, after, token).filter((r) => r.path === '/api/desktop/heartbeat').length >= 2,
      'two more heartbeats',
    );
    assert.equal(agentCalls(w, after, token).filter((r) => r.path === '/api/desktop/binding').length, 0);
  });

  await w.step('an uploaded debit note waits while TallyPrime is closed', async () => {
    const pdf = documentPdf({
      ...require('../../dev/service/fixtures/inbox.json')[2],
      dnNo: DN_NO,
      vendor: 'Pinecrest Retail Pvt Ltd',
    });
    await w.ui(`async (b64) => {
      await click('.tabs .tab', 'Debit notes');
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const input = await wait(() => find('input[type=file]'), 'the file input');
      const files = new DataTransfer();
      files.items.add(new File([bytes], 'debit-note.pdf', { type: 'application/pdf' }));
      input.files = files.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    }`, pdf.toString('base64'));
    await w.until(
      async () => (await w.ui(`(dn) => { const row = find('tr[data-doc]', dn); return row && Boolean(find('tr[data-doc] button', 'Generate Credit Note')); }`, DN_NO)),
      'the uploaded debit note with its Generate button',
    );
    docId = Number(await w.ui(`(dn) => find('tr[data-doc]', dn).getAttribute('data-doc')`, DN_NO));
    assert.equal(w.service.state.document(docId).status, 'received');

    // The tooltip is the one the pointer gets: a disabled button takes none, its holder does.
    const generate = `(dn) => { const b = find('tr[data-doc]', dn).querySelector('button');
      return { text: b.innerText.trim(), disabled: b.disabled, title: b.closest('[title]').title }; }`;
    assert.deepEqual(await w.ui(generate, DN_NO), {
      text: 'Generate Credit Note', disabled: false, title: 'Generate this credit note',
    });
    await w.stopTally();
    await w.showing(['Tally not open', "TallyPrime isn't open"]);
    const gated = await w.ui(generate, DN_NO);
    assert.equal(gated.disabled, true);
    assert.match(gated.title, /TallyPrime is closed/);
    await w.shot('e2e-tally-closed');
    await w.startTally();
    await w.showing(["Tally connected — you're good to go", 'Tally connected']);
    assert.equal((await w.ui(generate, DN_NO)).disabled, false);
  });

  await w.step('generated, reviewed and approved: the agent imports the voucher', async () => {
    await w.ui(`(dn) => { find('tr[data-doc]', dn).querySelector('button').click(); return true; }`, DN_NO);
    await w.showing('Credit note generated');
    assert.equal(w.service.state.document(docId).status, 'draft');
    // Murva's draft review, on the service's side (the operator console is not under test).
    const admin = await serviceCall(w, 'POST', '/api/auth/login', {
      body: { email: 'admin@murva.example', password: 'murva-admin-2026' },
    });
    const released = await serviceCall(w, 'POST', `/api/admin/drafts/${docId}/approve`, { token: admin.body.token });
    assert.equal(released.body.status, 'pending_approval');

    await w.ui(`async () => { await click('.tabs .tab', 'To review'); return true; }`);
    await w.ui(`async (id) => { await click('button[data-doc="' + id + '"]'); return true; }`, docId);
    await w.showing(['Approve & post']);
    await w.shot('e2e-review');
    const vouchersBefore = w.tally.vouchers.length;
    await w.ui(`() => click('.review-actionbar button', 'Approve & post')`);
    // Not the toast "Posted & verified in Tally": the approval queues the voucher, and an agent
    // that imports it before the page's post request leaves that request nothing to follow, so
    // the screen says it by the credit note's state alone.
    await w.showing(['Posted to Tally — verified', 'Pipeline complete.']);
    await w.shot('e2e-posted');

    const doc = w.service.state.document(docId);
    assert.equal(doc.status, 'verified_in_tally');
    const cmd = w.service.state.commands.find((c) => c.doc_id === docId && c.kind === 'voucher_import');
    assert.equal(cmd.status, 'done');
    assert.equal(cmd.result.error, null);
    assert.match(cmd.result.raw, /<CREATED>1<\/CREATED>/);
    const vouchers = w.tally.vouchers.slice(vouchersBefore);
    assert.equal(vouchers.length, 1);
    assert.equal(vouchers[0].company, NIMBUS.name);
    assert.equal(vouchers[0].number, doc.cnNo);
    // The agent passed the queued request through unread.
    assert.ok(cmd.xml.includes(vouchers[0].xml));
  });

  await w.step('the register export is saved in Downloads', async () => {
    await w.ui(`async () => {
      await click('button', 'Back to queue');
      await click('.tabs .tab', 'Reviewed');
      await click('button', 'Export to Excel');
      return true;
    }`);
    const toast = await w.showing(['to your Downloads']);
    const name = /Saved (murva-credit-notes-\d{8}\.xlsx) to your Downloads/.exec(toast)[1];
    const file = path.join(w.home, 'Downloads', name);
    const bytes = await w.until(
      () => fs.existsSync(file) && fs.statSync(file).size > 0 && fs.readFileSync(file),
      'the export in Downloads',
    );
    assert.equal(bytes.subarray(0, 2).toString('latin1'), 'PK');
    await w.shot('e2e-finance-reviewed');
  });

  await w.step('signing out stops the agent calling the service', async () => {
    await w.signOut();
    await w.until(async () => (await w.token()) === null, 'the token removed');
    // The push within a second, then the cycle already under way may finish.
    await sleep(2500);
    const since = w.lastSeq();
    await sleep(4000);
    assert.deepEqual(agentCalls(w, since).map((r) => r.path), []);
  });
});
