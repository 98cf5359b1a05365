'use strict';
// The finance workspace's frame and its four lists: tab counts and the shared range, the
// navigation event, the debit-note workbench (order, upload outcomes, the Tally gate on
// Generate, busy marks per row), the exceptions with their tries and kept feedback, the
// reviewed register with its export, and documents that have no lines yet.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useHarness } = require('./harness');
const { tokenTag } = require('../../dev/service/state');
const { visible, pointerTitle } = require('./entry-helpers');
const { openFinance, openTab, tabCounts, startAgent, stopAgents, requestLine, lastSeq, doc } = require('./finance-helpers');

const h = useHarness();
afterEach(async () => {
  await stopAgents();
  await h.service.state.reset();
});

const EPOCH = Date.parse(require('../../dev/service/fixtures/settings.json').epoch);
// Seeded times are written against the fixtures' epoch, which the service moves to now.
const ago = (hours) => new Date(EPOCH - hours * 3600000).toISOString();
const DAY = 24;

// A document of the finance user's business; the rest of the record as given.
const note = (id, status, fields = {}) => ({
  id,
  status,
  biz: 'b-kestrel',
  dnNo: `DN-${id}`,
  cnNo: status === 'received' ? '—' : `CN-${id}`,
  invoice: `INV-${id}`,
  amount: 1000 + id,
  createdAt: ago(1),
  lines: [{ sku: 'S', desc: 'Towel', tallyItem: 'Towel', qty: 1, unit: 'Nos', rate: 1000, gst: 12 }],
  confidence: 0.9,
  ...fields,
});

const rowIds = (page, scope = '') =>
  page.$$eval(`${scope} tbody tr[data-doc]`, (rows) => rows.map((r) => Number(r.dataset.doc)));
const alertText = (page) => page.locator('.hint[role=alert]').first().innerText();
const counts = async (page) => (await tabCounts(page)).slice(0, 4);

async function countsBecome(page, want) {
  await h.until(async () => JSON.stringify(await counts(page)) === JSON.stringify(want), 8000).catch(() => {});
  assert.deepEqual(await counts(page), want);
}

test('tab counts: none on Debit notes and Exceptions at zero, always on To review and Reviewed', async () => {
  const cases = [
    [{}, [['Debit notes', '2'], ['To review', '2'], ['Exceptions', '2'], ['Reviewed', '10']]],
    [{ documents: [note(1, 'draft')], exceptions: [] }, [['Debit notes', ''], ['To review', '0'], ['Exceptions', ''], ['Reviewed', '0']]],
  ];
  for (const [seed, want] of cases) {
    await h.service.state.reset(seed);
    const page = await openFinance(h);
    await countsBecome(page, want);
    assert.deepEqual((await tabCounts(page)).slice(4), [['Drive', ''], ['Docs', ''], ['Settings', '']]);
    assert.match(await page.locator('.tabs .tab.on').innerText(), /^To review/);
    await h.closePages();
  }
});

test('the Exceptions count follows a note into an exception, the number of documents unchanged', async () => {
  await h.service.state.reset({ documents: [note(1, 'pending_approval')], exceptions: [] });
  const page = await openFinance(h);
  await countsBecome(page, [['Debit notes', ''], ['To review', '1'], ['Exceptions', ''], ['Reviewed', '0']]);
  // The service moves the note into an exception: the same one document, another status.
  const { state } = h.service;
  state.document(1).status = 'in_exception';
  state.exceptions.push({ id: 'x-1', status: 'OPEN', kind: 'TALLY_REJECTED', reason: 'Party ledger missing', reasoner: 'tally_connector', biz: 'b-kestrel', docId: 1, financeTry: 0 });
  await page.setHidden(true);
  await page.setHidden(false);
  await countsBecome(page, [['Debit notes', ''], ['To review', '0'], ['Exceptions', '1'], ['Reviewed', '0']]);
});

test('one range for To review and Reviewed; Debit notes keeps its own, starting at All time', async () => {
  await h.service.state.reset({
    documents: [
      note(1, 'pending_approval', { createdAt: ago(3 * DAY) }),
      note(2, 'pending_approval', { createdAt: ago(20 * DAY) }),
      note(3, 'posted', { createdAt: ago(10 * DAY) }),
      note(4, 'cancelled', { createdAt: ago(40 * DAY) }),
      note(5, 'received', { createdAt: ago(60 * DAY) }),
    ],
  });
  const page = await openFinance(h);
  await countsBecome(page, [['Debit notes', '1'], ['To review', '2'], ['Exceptions', '2'], ['Reviewed', '1']]);
  await page.selectOption('.page-head select', '7d');
  await countsBecome(page, [['Debit notes', '1'], ['To review', '1'], ['Exceptions', '2'], ['Reviewed', '0']]);
  await openTab(page, 'Reviewed');
  assert.equal(await page.inputValue('.page-head select'), '7d');
  await page.selectOption('.page-head select', 'all');
  await countsBecome(page, [['Debit notes', '1'], ['To review', '2'], ['Exceptions', '2'], ['Reviewed', '2']]);
  await openTab(page, 'Debit notes');
  assert.equal(await page.inputValue('.page-head select'), 'all');
  assert.deepEqual(await rowIds(page), [5, 1, 3, 2, 4]);
});

test('murva-nav closes an open credit note and selects the tab or settings view it names', async () => {
  const cases = [
    // detail, tab shown, settings entry selected (none outside Settings)
    ['ledgermap', 'Settings', 'ledgermap'],
    ['team', 'Settings', 'team'],
    ['notif', 'Settings', 'notif'],
    ['done', 'Reviewed', null],
  ];
  const page = await openFinance(h);
  for (const [detail, tab, sub] of cases) {
    await openTab(page, 'To review');
    await page.click('[data-doc="1008"]');
    await visible(page, '[data-review="1008"]');
    await page.evaluate((d) => window.dispatchEvent(new CustomEvent('murva-nav', { detail: d })), detail);
    await page.locator('[data-review]').waitFor({ state: 'detached' });
    assert.match(await page.locator('.tabs .tab.on').innerText(), new RegExp('^' + tab), detail);
    if (sub) {
      assert.equal(await page.getAttribute(`[data-sub="${sub}"]`, 'aria-pressed'), 'true', detail);
      assert.equal(await page.locator('[aria-pressed="true"]').count(), 1, detail);
    }
  }
  await openTab(page, 'Settings');
  assert.equal(await page.getAttribute('[data-sub="notif"]', 'aria-pressed'), 'true');
  await page.click('[data-sub="ledgermap"]');
  await visible(page, '.ph-title:has-text("Ledger mapping")');
  // The Settings tab returns to the view chosen last.
  await openTab(page, 'Docs');
  await openTab(page, 'Settings');
  assert.equal(await page.getAttribute('[data-sub="ledgermap"]', 'aria-pressed'), 'true');
  assert.deepEqual(page.errors, []);
});

test('settings: the notification switches come from the service and a change sticks', async () => {
  let page = await openFinance(h);
  await openTab(page, 'Settings');
  const row = (label) => page.locator('.biz-card', { hasText: label });
  const box = (label) => row(label).locator('input[type=checkbox]');
  await visible(page, '.biz-card');
  assert.equal(await box('A credit note was posted to Tally').isChecked(), false);
  assert.equal(await box('Weekly summary of credit notes').isDisabled(), true);
  assert.match(await row('Weekly summary of credit notes').innerText(), /Turned off by your Murva administrator/);
  await row('A credit note was posted to Tally').locator('.switch').click();
  await h.until(() => box('A credit note was posted to Tally').isChecked());
  await h.closePages();
  page = await openFinance(h);
  await openTab(page, 'Settings');
  await visible(page, '.biz-card');
  assert.equal(await box('A credit note was posted to Tally').isChecked(), true);
});

test('debit notes: escalated first, then those to generate, newest first; the filter', async () => {
  await h.service.state.reset({
    documents: [
      note(1, 'received', { createdAt: ago(1) }),
      note(2, 'validating', { createdAt: ago(3 * DAY), escalationCount: 2 }),
      note(3, 'received', { createdAt: ago(2 * DAY) }),
      note(4, 'approved', { createdAt: ago(0.2) }),
      note(5, 'received', { createdAt: ago(5 * DAY), escalationCount: 1 }),
      note(6, 'verified_in_tally', { createdAt: ago(6 * DAY) }),
    ],
  });
  const page = await openFinance(h);
  await openTab(page, 'Debit notes');
  await visible(page, 'tr[data-doc="6"]');
  const cases = [
    ['all', [2, 5, 1, 3, 4, 6]],
    ['available', [5, 1, 3]],
    ['done', [2, 4, 6]],
  ];
  for (const [filter, want] of cases) {
    await page.selectOption('.toolbar select', filter);
    assert.deepEqual(await rowIds(page), want, filter);
  }
  assert.match(await page.locator('.hint.info').innerText(), /^3 debit notes ready to generate\./);
  assert.equal(await page.locator('tr[data-doc="6"] td:last-child').innerText(), 'VERIFIED IN TALLY');
  assert.equal(await page.locator('tr[data-doc="4"] .badge').innerText(), 'PROCESSING');
});

test('upload outcomes are worded on the screen', async () => {
  const pdf = { name: 'dn.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 test') };
  const cases = [
    // the service's answer, the text shown
    [{ status: 409, detail: { code: 'duplicate_dn', message: 'Seen before as DN-7.' } }, 'Seen before as DN-7.'],
    [{ status: 409, detail: { code: 'duplicate_dn' } }, 'This debit note was already uploaded.'],
    [{ status: 409, detail: 'no_finance_approver' }, 'No authorised finance email is configured for your business yet.'],
    [{ status: 500, body: '' }, "Couldn't upload that PDF — please try again."],
  ];
  const page = await openFinance(h);
  await openTab(page, 'Debit notes');
  for (const [answer, want] of cases) {
    h.service.state.addFault({ method: 'POST', path: '/api/debit-notes/upload', times: 1, ...answer });
    await page.setInputFiles('input[type=file]', pdf);
    await h.until(async () => (await page.locator('.hint[role=alert]').count()) && (await alertText(page)) === want, 8000).catch(() => {});
    assert.equal(await alertText(page), want, JSON.stringify(answer));
    // The input is emptied, so the same file counts as a new choice.
    assert.equal(await page.$eval('input[type=file]', (i) => i.files.length), 0);
  }
});

test('Generate follows the Tally gate; marks are per row; no approver disables only the upload', async () => {
  await h.service.state.reset({
    businesses: JSON.parse(fs.readFileSync(require.resolve('../../dev/service/fixtures/businesses.json'), 'utf8')).map(
      (b) => (b.id === 'b-kestrel' ? { ...b, email: '' } : b),
    ),
  });
  const page = await openFinance(h);
  await openTab(page, 'Debit notes');
  const generate = (id) => page.locator(`tr[data-doc="${id}"] button:has-text("Generat")`);
  const state = async (id) => ({
    ...(await generate(id).evaluate((b) => ({
      text: b.innerText,
      disabled: b.disabled,
      icon: b.querySelector('svg').getAttribute('fill') === 'currentColor' ? 'bolt' : 'plug',
    }))),
    title: await pointerTitle(generate(id)),
  });
  await visible(page, '.tally-gate');
  const offline =
    'The Murva app is running, but TallyPrime is closed on your Tally computer. Open Tally and load Kestrel Home Goods Pvt Ltd to continue.';
  for (const id of [1001, 1002]) {
    assert.deepEqual(await state(id), { text: 'Generate Credit Note', disabled: true, title: offline, icon: 'plug' });
  }
  assert.equal(await page.locator('button:has-text("Upload debit note")').isDisabled(), true);

  const agent = startAgent(h, page);
  await agent.ready;
  await page.locator('.tally-gate').waitFor({ state: 'detached' });
  assert.deepEqual(await state(1001), { text: 'Generate Credit Note', disabled: false, title: 'Generate this credit note', icon: 'bolt' });
  // Without an approver the service refuses; the screen words it as a failed generate.
  await generate(1001).click();
  await visible(page, '.hint[role=alert]');
  assert.equal(await alertText(page), "Couldn't generate the credit note just now — please try again.");
  await agent.stop();
});

test('two generates at once keep both busy marks', async () => {
  const page = await openFinance(h);
  const agent = startAgent(h, page);
  await agent.ready;
  await openTab(page, 'Debit notes');
  await page.locator('tr[data-doc="1001"] button:not([disabled])').waitFor();
  // The service takes its time with the first: its mark must outlast the second's start.
  h.service.state.addFault({ method: 'POST', path: '/api/debit-notes/1001/generate', delay_ms: 2500, times: 1 });
  const since = lastSeq(h);
  await page.click('tr[data-doc="1001"] button');
  await page.click('tr[data-doc="1002"] button');
  const button = (id) => page.locator(`tr[data-doc="${id}"] button`).first();
  assert.equal(await button(1001).innerText(), 'Generating…');
  assert.equal(await button(1001).isDisabled(), true);
  // Both finish: the rows leave "received" and the marks go with them.
  await h.until(async () => (await page.locator('button:has-text("Generat")').count()) === 0, 30000);
  const sent = requestLine(h, since).filter((l) => /^POST \/api\/debit-notes\/100[12]\/generate$/.test(l));
  assert.deepEqual(sent.sort(), ['POST /api/debit-notes/1001/generate', 'POST /api/debit-notes/1002/generate']);
  await agent.stop();
});

test('exceptions: kind badges and tries left; feedback kept when it fails, cleared when it lands', async () => {
  const items = [
    { id: 'e1', kind: 'TALLY_REJECTED', financeTry: 0, reason: 'Ledger missing', case: { cnNo: 'CN-1', party: 'Bazaarly' } },
    { id: 'e2', kind: 'FLAG_VERIFY_MISMATCH', financeTry: 1, reason: 'Not found', murvaId: 'cn-2', explanation: 'Gone.' },
    { id: 'e3', kind: 'SOMETHING_ELSE', financeTry: 3, reason: 'Other' },
  ];
  h.service.state.addFault({
    method: 'GET',
    path: '/api/finance/exceptions',
    status: 200,
    body: JSON.stringify({ items, total: 3 }),
    content_type: 'application/json',
    times: 50,
  });
  let page = await openFinance(h);
  await openTab(page, 'Exceptions');
  await visible(page, '[data-exc="e3"]');
  const cards = await page.$$eval('[data-exc]', (cs) =>
    cs.map((c) => {
      const head = c.querySelector('.row');
      return [head.children[0].innerText, head.children[1].innerText, head.querySelector('.tiny').innerText];
    }),
  );
  assert.deepEqual(cards, [
    ['TALLY REJECTED', 'CN-1 · Bazaarly', '2 of 2 tries left'],
    ['NOT FOUND IN TALLY', 'cn-2', '1 of 2 try left'],
    ['REWORK NEEDED', '', '0 of 2 tries left'],
  ]);
  assert.match(await page.locator('[data-exc="e2"]').innerText(), /Murva AI: Gone\./);
  await h.closePages();
  h.service.state.faults.length = 0;

  page = await openFinance(h);
  await openTab(page, 'Exceptions');
  const card = page.locator('[data-exc="x-1010"]');
  const box = card.locator('textarea');
  const send = card.locator('button');
  assert.equal(await send.isDisabled(), true, 'blank text sends nothing');
  await box.fill('   ');
  assert.equal(await send.isDisabled(), true);
  await box.fill('use the rate from ledger Sales Account');
  h.service.state.addFault({ method: 'POST', path: '/api/finance/exceptions/x-1010/feedback', status: 500, times: 1 });
  await send.click();
  await visible(page, '.toast:has-text("Feedback failed — try again")');
  await h.until(async () => !(await box.isDisabled()));
  assert.equal(await box.inputValue(), 'use the rate from ledger Sales Account');

  const since = lastSeq(h);
  await send.click();
  await card.waitFor({ state: 'detached', timeout: 8000 });
  const feedback = h.service.state.requests.filter((r) => r.seq > since && r.path === '/api/finance/exceptions/x-1010/feedback');
  assert.deepEqual(JSON.parse(feedback[0].body), { feedback: 'use the rate from ledger Sales Account' });
  assert.ok(requestLine(h, feedback[0].seq).includes('GET /api/finance/exceptions'), 'the list is read again');
  assert.equal(doc(h, 1010).status, 'pending_approval');
  await h.closePages();

  await h.service.state.reset({ exceptions: [] });
  page = await openFinance(h);
  await openTab(page, 'Exceptions');
  await visible(page, '.e-t:has-text("Nothing stuck with you")');
});

test('reviewed: what reached Tally, the sample and deleted marks, opening rows, the export', async () => {
  Object.assign(doc(h, 1017), { isSample: true, deletedInTally: true });
  doc(h, 1008).isSample = true;
  const page = await openFinance(h);
  await visible(page, '[data-doc="1008"] >> text=SAMPLE');
  assert.equal(await page.locator('[data-doc="1009"] >> text=SAMPLE').count(), 0);
  assert.equal(await page.innerText('[data-doc="1009"] .tiny'), 'Kestrel Home Goods Pvt Ltd · against KHG/INV/8856 · 1 item · 97% confidence');

  await openTab(page, 'Reviewed');
  const written = '[data-section="written"]';
  assert.equal(await page.innerText(`${written} [data-figure="vouchers"]`), '2');
  assert.equal(await page.innerText(`${written} [data-figure="total"]`), '₹5,922.56');
  assert.deepEqual(await rowIds(page, written), [1017, 1019]);
  assert.equal(await page.locator(`${written} tr[data-doc="1017"] >> text=SAMPLE`).count(), 1);
  assert.equal(await page.locator(`${written} tr[data-doc="1017"] >> text=Deleted in Tally`).count(), 1);
  assert.equal(await page.locator('[data-section="all"] >> text=Deleted in Tally').count(), 0);
  assert.equal(await page.locator('[data-section="all"] tr[data-doc="1017"] >> text=SAMPLE').count(), 1);
  // The state cell keeps its clicks; the rest of the row opens the credit note.
  await page.click(`${written} tr[data-doc="1017"] [data-cell="state"]`);
  assert.equal(await page.locator('[data-review]').count(), 0);
  await page.click(`${written} tr[data-doc="1017"] td:first-child`);
  await visible(page, '[data-review="1017"]');
  await page.click('button:has-text("Back to queue")');
  await page.click('[data-section="all"] tr[data-doc="1023"]');
  await visible(page, '[data-review="1023"]');
  await page.click('button[title="Back to queue"]');

  const since = lastSeq(h);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:has-text("Export to Excel")')]);
  assert.match(download.suggestedFilename(), /^murva-credit-notes-\d{8}\.xlsx$/);
  const bytes = fs.readFileSync(await download.path());
  assert.equal(bytes.subarray(0, 2).toString(), 'PK');
  await visible(page, `.toast:has-text("Saved ${download.suggestedFilename()} to your Downloads")`);
  const asked = h.service.state.requests.find((r) => r.seq > since && r.path === '/api/credit-notes/export.xlsx');
  assert.equal(asked.headers.authorization, `Bearer ${tokenTag(page.token)}`);

  h.service.state.addFault({ method: 'GET', path: '/api/credit-notes/export.xlsx', status: 500, times: 1 });
  await page.click('button:has-text("Export to Excel")');
  await visible(page, '.toast:has-text("Export unavailable")');
});

test('documents without lines never break a screen; a screen that throws shows an error card', async () => {
  const bare = (id, status) => {
    const d = note(id, status);
    delete d.lines;
    return d;
  };
  await h.service.state.reset({
    documents: [bare(1, 'pending_approval'), bare(2, 'received'), bare(3, 'posted'), note(4, 'pending_approval')],
  });
  doc(h, 1).pdfUrl = '';
  Object.assign(doc(h, 4), { pdfUrl: '', lines: {} });
  const page = await openFinance(h);
  await visible(page, '[data-doc="1"]');
  assert.match(await page.innerText('[data-doc="1"] .tiny'), / · 0 items · 90% confidence$/);
  await page.click('[data-doc="1"]');
  await visible(page, '[data-review="1"] [data-cell="source"] .li-tbl');
  await page.click('button[title="Back to queue"]');
  for (const tab of ['Debit notes', 'Reviewed']) {
    await openTab(page, tab);
    await visible(page, 'tr[data-doc]');
  }

  // Lines that are not a list break the line-item table: the card replaces the screen only.
  await openTab(page, 'To review');
  await page.click('[data-doc="4"]');
  await visible(page, "[role=alert]:has-text(\"This screen couldn't be shown.\")");
  await openTab(page, 'Reviewed');
  await visible(page, '.ph-title:has-text("Reviewed")');
});
