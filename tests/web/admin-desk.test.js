'use strict';
// Operator console: Settings (gates, notification master, recipients), Exceptions, Feedback
// Loops and Tally Sync, against the substitute service; the Tally tools reach a stand-in agent
// through the business's desktop queue.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startHarness } = require('./harness');
const { openApp, visible, text } = require('./entry-helpers');
const { startPatient, signIn, fakeDesktop, requests, lastSeq, fault, jsonFault } = require('./data-helpers');
const { request } = require('../dev/service-helpers');
const { screenshotDir } = require('../screenshots');

const SHOTS = screenshotDir('web');
const KESTREL = {
  company_id: 101,
  company_name: 'Kestrel Home Goods Pvt Ltd',
  company_guid: '6f1c7a52-3b9e-4d21-a8f0-2c5e9b7d4a13',
};

let h;
test.before(async () => {
  h = await startPatient(startHarness);
});
test.after(() => h.close());
test.afterEach(() => h.closePages());

async function openConsole(tab) {
  const page = await openApp(h, { who: 'admin', stubs: { 'drive.jsx': '' } });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.locator('.tabs').waitFor({ timeout: 60000 });
  if (tab) await page.locator('.tab', { hasText: tab }).click();
  return page;
}

// The picture waits for the toasts to go, so they hide nothing.
const shot = async (page, name) => {
  await h.until(async () => (await page.locator('.toast').count()) === 0);
  await page.screenshot({ path: path.join(SHOTS, name), fullPage: true });
};

const toastOf = async (page, message, kind) => {
  const t = page.locator('.toast', { hasText: message });
  await t.first().waitFor({ timeout: 30000 });
  assert.equal(await t.locator('.t-ic.' + kind).count() > 0, true, `${message} is a ${kind} toast`);
};

const bodiesOf = (h, since, method, prefix) =>
  requests(h, { since, path: prefix })
    .filter((r) => r.method === method)
    .map((r) => (r.body ? JSON.parse(r.body) : null));

test('settings: gates with a told failure, the notification master that locks users, recipients', async () => {
  await h.service.state.reset();
  const st = h.service.state;
  const waiting = st.documents.filter((d) => ['received', 'validated', 'validation_failed'].includes(d.status)).length;
  const gateOn = st.businesses.filter((b) => b.manual_approval).length;
  const page = await openConsole('Settings');
  const verify = page.locator('.acc').nth(0);
  await visible(page, '.acc.open .biz-card');
  assert.match(await verify.locator('.acc-sub').innerText(), new RegExp(`^On for ${gateOn} of ${st.businesses.length} · `));
  const hint = await verify.locator('.hint').innerText();
  assert.ok(waiting > 0);
  assert.ok(hint.endsWith(`flow straight through. ${waiting} waiting at the gate now.`), hint);
  assert.equal(await page.locator('.acc.open').count(), 1, 'only the first section starts open');

  // A switch moves with the store's refresh; a failed change is told and leaves it.
  const saffron = verify.locator('[data-biz="b-saffron"]');
  assert.equal(await saffron.locator('input').isChecked(), false);
  await saffron.locator('.switch').click();
  await toastOf(page, 'Verify gate turned on', 'info');
  await h.until(() => saffron.locator('input').isChecked());
  assert.equal(st.business('b-saffron').manual_approval, true);
  fault(h, { method: 'PUT', path: '/api/admin/businesses/b-saffron/gate', status: 500, times: 1 });
  await saffron.locator('.switch').click();
  await toastOf(page, "Couldn't change the verify gate — try again", 'bad');
  assert.equal(await saffron.locator('input').isChecked(), true);
  assert.equal(st.business('b-saffron').manual_approval, true);
  const finance = page.locator('.acc').nth(1);
  await finance.locator('.acc-head').click();
  fault(h, { method: 'PUT', path: '/api/admin/businesses/b-kestrel/finance-gate', status: 500, times: 1 });
  await finance.locator('[data-biz="b-kestrel"] .switch').click();
  await toastOf(page, "Couldn't change finance approval — try again", 'bad');
  assert.equal(await finance.locator('[data-biz="b-kestrel"] input').isChecked(), true);
  await finance.locator('.acc-head').click();

  // Notification master: one card per type in order of first appearance, even when apart.
  const notif = page.locator('.acc').nth(2);
  fault(h, jsonFault('/api/notifications/master', {
    cells: [
      { role: 'finance', role_label: 'Finance', notif_type: 'a', type_label: 'Type A', allowed: true },
      { role: 'finance', role_label: 'Finance', notif_type: 'b', type_label: 'Type B', allowed: false },
      { role: 'brand_ops', role_label: 'Brand ops', notif_type: 'a', type_label: 'Type A again', allowed: false },
    ],
  }, { method: 'GET' }));
  await notif.locator('.acc-head').click();
  await visible(page, '[data-notif="a"]');
  assert.deepEqual(await notif.locator('[data-notif]').evaluateAll((els) => els.map((e) => e.dataset.notif)), ['a', 'b']);
  assert.deepEqual(await notif.locator('[data-notif="a"] .biz-card .biz-name').allInnerTexts(), ['Finance', 'Brand ops']);
  assert.equal(await text(page, '[data-notif="a"] [data-title]'), 'Type A');
  assert.match(await text(page, '[data-notif="b"] .biz-meta'), /^Blocked — persona cannot receive or enable this$/);

  // Reopened, it reads the service's matrix; turning a cell off locks the users' own switch.
  await notif.locator('.acc-head').click();
  await notif.locator('.acc-head').click();
  const posted = notif.locator('[data-notif="cn_posted"] [data-role="finance"]');
  await posted.waitFor({ timeout: 30000 });
  assert.equal(await posted.locator('input').isChecked(), true);
  await posted.locator('.switch').click();
  await h.until(async () => !(await posted.locator('input').isChecked()));
  assert.match(await posted.locator('.badge').innerText(), /off/i);
  const financeToken = await signIn(h, 'finance');
  const mine = await request(h.service.url, 'GET', '/api/notifications/me', { token: financeToken });
  const item = mine.body.items.find((i) => i.notif_type === 'cn_posted');
  assert.deepEqual([item.allowed, item.locked], [false, true]);
  fault(h, { method: 'PUT', path: '/api/notifications/master', status: 500, times: 1 });
  await posted.locator('.switch').click();
  await toastOf(page, "Couldn't change that notification — try again", 'bad');
  assert.equal(await posted.locator('input').isChecked(), false);
  await notif.locator('.acc-head').click();

  // Recipients: trimmed on Enter, the input empties only once accepted; removal by id.
  const recipients = page.locator('.acc').nth(3);
  await recipients.locator('.acc-head').click();
  const card = recipients.locator('[data-recipients="b-tideway"]');
  const ops = card.locator('[data-channel="brand_ops"]');
  await visible(page, '[data-recipients="b-tideway"] [data-channel="brand_ops"] .tiny');
  assert.equal(await ops.locator('.tiny').innerText(), 'No recipients yet — falls back to the company default.');
  const since = lastSeq(h);
  await ops.locator('input').fill('  ops@tideway.example  ');
  await ops.locator('input').press('Enter');
  await ops.locator('.badge', { hasText: 'ops@tideway.example' }).waitFor({ timeout: 30000 });
  assert.equal(await ops.locator('input').inputValue(), '');
  assert.deepEqual(bodiesOf(h, since, 'POST', '/api/businesses/b-tideway/recipients'), [
    { channel: 'brand_ops', email: 'ops@tideway.example' },
  ]);
  await ops.locator('input').fill('not-an-address');
  await ops.locator('button', { hasText: 'Add' }).click();
  await toastOf(page, "Couldn't add — check the email address", 'bad');
  assert.equal(await ops.locator('input').inputValue(), 'not-an-address');
  assert.equal(await ops.locator('.badge').count(), 1);
  await recipients.locator('[data-recipients="b-kestrel"]').waitFor();
  await shot(page, 'admin-settings.png');
  await ops.locator('button[title="Remove"]').click();
  await ops.locator('.tiny', { hasText: 'No recipients yet' }).waitFor({ timeout: 30000 });
  assert.equal(st.recipients.some((r) => r.email === 'ops@tideway.example'), false);
});

const EXC = [
  {
    id: 'x-plain',
    status: 'open',
    kind: 'NO_REFERENCE_INVOICE',
    stage: 'compose',
    biz: 'b-kestrel',
    docId: 'd-plain',
    reason: 'No reference invoice on the debit note',
    case: { dnNo: 'QNC/DN/1', taxable: 1000, tax: 0, total: 1000 },
    createdAt: '2026-01-20T05:00:00Z',
  },
  {
    id: 'x-done',
    status: 'RESOLVED',
    kind: 'UNMAPPED_SKU',
    stage: 'compose',
    gateLabel: 'Compose',
    biz: 'b-kestrel',
    resolvedVia: 'finance_review',
    reason: 'SKU not mapped',
    createdAt: '2026-01-20T06:00:00Z',
  },
  {
    id: 'x-opts',
    status: 'OPEN',
    kind: 'TALLY_REJECTED',
    stage: 'post',
    gateLabel: 'Post to Tally',
    murvaId: 'KHG/CN/9',
    biz: 'b-kestrel',
    reasoner: 'tally_connector',
    reason: 'Ledger missing',
    why: 'Tally has no ledger "Sales Return - QC"',
    options: [{ id: 'new_ref' }, 'hold'],
    case: { party: 'QuickNest', invoice: 'KHG/INV/1', nature: 'Damage' },
    createdAt: '2026-01-20T04:00:00Z',
  },
];

test('exceptions: filters, open first, resolution options, feedback lines; feedback loops', async () => {
  await h.service.state.reset({ exceptions: EXC });
  const page = await openConsole('Exceptions');
  await visible(page, '[data-exc]');
  // Open ones first (service order inside each group), whatever the case of the status.
  assert.deepEqual(await page.locator('[data-exc]').evaluateAll((els) => els.map((e) => e.dataset.exc)), [
    'x-plain',
    'x-opts',
    'x-done',
  ]);
  const plain = page.locator('[data-exc="x-plain"]');
  const facts = await plain.innerText();
  assert.match(facts, /Original invoice: — none —/);
  assert.match(facts, /Nature: — not set —/);
  assert.doesNotMatch(facts, /Customer:/);
  assert.match(facts, /Taxable: ₹1,000/);
  assert.match(facts, /GST: ₹0/);
  assert.equal(await plain.locator('text=or:').count(), 0);
  assert.equal(await page.locator('[data-exc="x-done"] .badge').nth(1).evaluate((e) => e.textContent), 'Resolved · by finance');
  const opts = page.locator('[data-exc="x-opts"]');
  assert.match(await opts.innerText(), /b-kestrel · Post to Tally · KHG\/CN\/9 · tally_connector/);
  assert.deepEqual(await opts.locator('button[data-option]').allInnerTexts(), ['new_ref', 'hold']);

  // Resolution: with nothing recommended the retry sends "resolved"; an option sends its value.
  const rows = [
    { card: plain, click: 'Resolve & retry now', note: '', option: 'resolved' },
    { card: opts, click: 'new_ref', note: 'KHG/INV/7', option: 'new_ref' },
  ];
  for (const row of rows) {
    const since = lastSeq(h);
    fault(h, jsonFault('/api/exceptions/*', { exception: {} }, { method: 'POST' }));
    if (row.note) await row.card.locator('input').fill(row.note);
    await row.card.locator('button', { hasText: row.click }).click();
    await h.until(() => requests(h, { since, path: '/api/exceptions?status=all' }).length > 0);
    assert.deepEqual(bodiesOf(h, since, 'POST', '/api/exceptions/'), [{ option: row.option, note: row.note }]);
    assert.equal(await row.card.locator('input').inputValue(), row.note, 'the note stays');
  }
  await toastOf(page, 'Exception resolved', 'ok');

  // Feedback answers and their lines; a forward-moving answer reloads the list.
  const lines = [
    {
      answer: { resolved: false, advanced_to: 'MISSING_LEDGER', trace: [{ tool: 'read_case' }, { tool: '' }, { tool: 'apply_fix' }] },
      line: 'Murva AI: applied your fix (read_case → apply_fix) — now blocked on the next issue: MISSING_LEDGER. Give feedback for that below.',
      reload: true,
    },
    { answer: { resolved: false, provider: 'Unavailable: No KEY' }, line: 'Murva AI: not configured here (no API key).', reload: false },
    { answer: { resolved: false, trace: [] }, line: 'Murva AI: couldn’t resolve it yet. Try more specific guidance, or use a deterministic action below.', reload: false },
  ];
  for (const row of lines) {
    const since = lastSeq(h);
    fault(h, jsonFault('/api/exceptions/x-opts/feedback', row.answer, { method: 'POST' }));
    await opts.locator('textarea').fill('  post it as New Ref ');
    await opts.locator('button', { hasText: 'Give feedback to Murva AI' }).click();
    await opts.locator('[data-feedback-result]', { hasText: row.line.slice(11, 40) }).waitFor({ timeout: 30000 });
    assert.equal(await opts.locator('[data-feedback-result]').innerText(), row.line);
    assert.equal(await opts.locator('textarea').inputValue(), '');
    assert.deepEqual(bodiesOf(h, since, 'POST', '/api/exceptions/x-opts/feedback'), [{ feedback: '  post it as New Ref ' }]);
    const reloaded = () => requests(h, { since, path: '/api/exceptions?status=all' }).length > 0;
    if (row.reload) await h.until(reloaded);
    else assert.equal(reloaded(), false);
  }

  // Filters: each sends its value; an empty answer shows that filter's empty state.
  const filters = [
    ['Resolved', 'resolved', 'No resolved exceptions yet', 'Every composed credit note balanced and posted cleanly.'],
    ['Open', 'OPEN', 'No exceptions', 'Nothing open — every flagged item has been resolved.'],
  ];
  for (const [label, value, title, sub] of filters) {
    const since = lastSeq(h);
    fault(h, jsonFault('/api/exceptions', { items: [], total: 0 }, { method: 'GET' }));
    await page.locator('.page-head button', { hasText: label }).click();
    await page.locator('.empty .e-t', { hasText: title }).waitFor({ timeout: 30000 });
    assert.equal(await text(page, '.empty .e-s'), sub);
    assert.ok(requests(h, { since, path: '/api/exceptions?status=' + value }).length > 0);
  }
  await page.locator('.page-head button', { hasText: 'All' }).click();
  await visible(page, '[data-exc="x-done"]');
  await shot(page, 'admin-exceptions.png');

  // Feedback loops: FB2 with open cases links to Exceptions; agent-only activity counts as none.
  const summary = {
    totals: { openExceptions: 2, agentResolved: 4, learnedRules: 1, humanQueue: 2 },
    gates: [
      { gate: 'FB1', label: 'Verify gate', reviewer: 'Murva ops', signal: 'field corrections', agentResolved: 4 },
      { gate: 'FB2', label: 'Exceptions', reviewer: 'Murva ops', signal: 'resolutions', openExceptions: 2, lastActivity: '2026-01-20T05:00:00Z' },
    ],
    agentMemory: [{ id: 'r1', gate: 'FB2', action: { ledger: 'Sales Return - QC' }, proposedBy: 'agent' }],
    resolutions: [{ id: 7, gate: 'FB2', party: 'QuickNest', kind: 'MISSING_LEDGER', by: 'agent', option: 'new_ref', tools: ['read_case', 'apply_fix'], becameRule: true }],
  };
  fault(h, jsonFault('/api/loops/summary', summary, { method: 'GET' }));
  await page.locator('.tab', { hasText: 'Feedback Loops' }).click();
  await visible(page, '[data-gate="FB1"]');
  assert.match(await text(page, '[data-gate="FB1"]'), /No activity recorded on this loop yet\./);
  assert.doesNotMatch(await text(page, '[data-gate="FB2"]'), /No activity recorded/);
  const cells = (table) => page.locator(`[data-table="${table}"] tbody td`).evaluateAll((tds) => tds.map((td) => td.textContent));
  assert.deepEqual(await cells('memory'), ['FB2', '—', '{"ledger":"Sales Return - QC"}', '0', 'agent']);
  assert.deepEqual(await cells('resolutions'), [
    'FB2',
    '#7QuickNest',
    'MISSING_LEDGER',
    'agent',
    'option: new_reftools: read_case → apply_fix',
    'saved',
    '—',
  ]);
  await page.locator('button', { hasText: 'Open Exceptions →' }).click();
  await visible(page, '[data-exc]');

  // The real summary, then a failed refresh that replaces the view.
  await page.locator('.tab', { hasText: 'Feedback Loops' }).click();
  await visible(page, '[data-gate]');
  await shot(page, 'admin-feedback-loops.png');
  fault(h, { method: 'GET', path: '/api/loops/summary', status: 500, times: 1 });
  await page.locator('.page-head button', { hasText: 'Refresh' }).click();
  await page.locator('.empty .e-t', { hasText: "Couldn't load loop health" }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('button', { hasText: 'Refresh' }).count(), 0);
});

test('tally sync: first business adopted, replica card, tools busy per kind through the agent, binding', async () => {
  await h.service.state.reset();
  const st = h.service.state;
  // The business list arrives only with a later refresh: it fails until the tab has shown
  // its empty state, however long the page takes to get there.
  const down = fault(h, { method: 'GET', path: '/api/businesses', status: 500 });
  const since = lastSeq(h);
  const page = await openConsole('Tally Sync');
  await visible(page, '.empty');
  st.faults.splice(st.faults.indexOf(down), 1);
  await page.setHidden(true);
  await page.setHidden(false);
  await page.locator('[data-replica]').waitFor({ timeout: 60000 });
  const first = st.businesses[0];
  assert.equal(await page.locator('select').inputValue(), first.id);
  assert.equal(requests(h, { since, path: '/api/tally/replica/' }).every((r) => r.path.includes(first.id)), true);
  assert.match(await text(page, '[data-company]'), new RegExp(`^${KESTREL.company_name} · ${KESTREL.company_guid.slice(0, 8)}$`));
  assert.match(await text(page, '[data-engine]'), /Re-confirm binding/);

  // The tools: each kind waits on its own; sync, probe and test posts wait for the agent.
  const agent = fakeDesktop(h, await signIn(h, 'finance'), KESTREL);
  await agent.heartbeat();
  fault(h, { method: 'GET', path: '/api/tally/replica/b-kestrel/last-voucher', delay_ms: 4000, times: 1 });
  fault(h, { method: 'POST', path: '/api/tally/replica/b-kestrel/reload-samples', delay_ms: 4000, times: 1 });
  const KINDS = {
    sync: ['Sync now', 'Force full'],
    probe: ['Diagnose Tally'],
    voucher: ['Last Tally voucher'],
    reload: ['Reload all sample docs'],
    test: ['Test (+gstin)', 'Test (+ref)', 'Test (exact real)', 'Test (₹18,672)'],
  };
  const BUSY = { 'Sync now': 'Syncing…', 'Diagnose Tally': 'Probing…', 'Last Tally voucher': 'Loading…', 'Reload all sample docs': 'Reloading…', 'Test (+gstin)': 'Posting…' };
  const tool = (label) => page.locator(`button[data-tool="${label}"]`);
  const started = [];
  for (const [kind, click] of [['test', 'Test (+ref)'], ['probe', 'Diagnose Tally'], ['sync', 'Force full'], ['voucher', 'Last Tally voucher'], ['reload', 'Reload all sample docs']]) {
    await tool(click).click();
    started.push(kind);
    for (const [k, labels] of Object.entries(KINDS)) {
      for (const label of labels) {
        const running = started.includes(k) && !['voucher', 'reload'].includes(k) ? true : started.includes(k) ? null : false;
        if (running === null) continue; // delayed reads may already be back
        assert.equal(await tool(label).isDisabled(), running, `${label} after starting ${started.join(', ')}`);
        assert.equal(await tool(label).innerText(), running && BUSY[label] ? BUSY[label] : label);
      }
    }
  }
  // The agent answers the three queued requests, in order.
  await h.until(() => st.commands.filter((c) => c.status === 'queued').length === 3);
  assert.deepEqual(st.commands.map((c) => c.kind), ['test_post', 'diagnose', 'replica_sync']);
  const served = [];
  for (const reply of [
    { raw: '<RESPONSE><CREATED>1</CREATED><ERRORS>0</ERRORS><LASTVCHID>9</LASTVCHID></RESPONSE>' },
    { raw: '<ENVELOPE>companies</ENVELOPE>' },
    { raw: '<ENVELOPE></ENVELOPE>' },
  ]) {
    served.push(await agent.serve(reply));
  }
  assert.match(served[0].xml, /<REFERENCE>MURVA-TEST-REF-/);
  assert.match(served[2].xml, /\$ALTERID &gt; 0</, 'a forced sync ignores the watermarks');
  for (const labels of Object.values(KINDS)) {
    for (const label of labels) await h.until(async () => !(await tool(label).isDisabled()));
  }
  assert.match(await text(page, '[data-panel] pre'), /^\{/);

  // One answer shows the replica card's edge cases: unknown state, mismatches, ages. The page's
  // clock stands still from here (its timers run on), so the ages read as they were written.
  const now = Date.parse('2025-01-06T09:00:00+05:30');
  await page.clock.setFixedTime(now);
  const ago = (s) => new Date(now - s * 1000).toISOString();
  fault(h, jsonFault('/api/tally/replica/b-saffron/state', {
    provisioned_state: 'WEIRD',
    tally_company_name: null,
    masters: 3,
    vouchers: 0,
    objects: [
      { object_type: 'Ledger', replica_ready: true, last_alter_id: 5, last_poll_at: ago(59), last_delta_at: ago(90), reconcile_mismatch_count: 0, status: 'IDLE' },
      { object_type: 'Voucher', replica_ready: false, last_alter_id: 9, last_poll_at: ago(7200), last_delta_at: null, reconcile_mismatch_count: 2, status: 'ERROR' },
    ],
  }, { method: 'GET' }));
  await page.locator('select').selectOption('b-saffron');
  await page.locator('[data-object="Voucher"]').waitFor({ timeout: 30000 });
  assert.equal(await text(page, '[data-company]'), '(no company bound)');
  const badge = page.locator('[data-replica] .row .badge');
  assert.equal(await badge.evaluate((e) => e.className), 'badge gray');
  assert.equal(await badge.evaluate((e) => e.textContent), 'WEIRD');
  assert.equal(await text(page, '[data-object="Ledger"] .biz-meta'), 'AlterID 5 · Last poll 59s ago · Last delta 2m ago');
  assert.equal(await text(page, '[data-object="Voucher"] .biz-meta'), 'AlterID 9 · Last poll 2h ago · Last delta never · 2 mismatch');
  assert.equal(await page.locator('[data-object="Voucher"] .badge').evaluate((e) => e.className), 'badge amber');

  // Binding: a role without a ledger is missing; a failed confirm is told; a confirm re-reads.
  await page.locator('select').selectOption('b-tideway');
  await visible(page, '[data-suggestion]');
  const engine = page.locator('[data-engine]');
  assert.match(await engine.innerText(), /Not confirmed/i);
  assert.match(await text(page, '[data-suggestion] .biz-card:nth-child(2)'), /— none —\s+Sales return · Sales Accounts · 0.2\s+Missing/i);
  assert.match(await engine.innerText(), /Missing required roles: sales_return — posting blocks until these are bound\./);
  fault(h, { method: 'POST', path: '/api/tally/binding/b-tideway/confirm', status: 500, times: 1 });
  await engine.locator('button', { hasText: 'Confirm binding' }).click();
  await toastOf(page, "Couldn't confirm the binding — try again", 'bad');
  await engine.locator('button', { hasText: 'Confirm binding' }).click();
  await page.locator('[data-engine] button', { hasText: 'Re-confirm binding' }).waitFor({ timeout: 30000 });
  assert.match(await text(page, '[data-engine]'), /Incomplete/i);
  assert.equal(await page.locator('[data-confirmed] .biz-card').count(), 2);
  await page.locator('select').selectOption('b-kestrel');
  await visible(page, '[data-confirmed]');
  await tool('Last Tally voucher').click();
  await h.until(async () => /test_post/.test(await page.locator('[data-panel] pre').innerText().catch(() => '')));
  await shot(page, 'admin-tally-sync.png');
});
