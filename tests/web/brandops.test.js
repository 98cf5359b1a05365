'use strict';
// The brand-operations console: what each intake failure says, the order and filters of the
// debit-note table, and when intake and generation are closed.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { requests, lastSeq, fault, jsonFault } = require('./data-helpers');
const { openApp, visible, text, pointerTitle } = require('./entry-helpers');

const h = useHarness();
afterEach(() => h.service.state.reset());

const NO_APPROVER = 'No authorised finance approver is configured for your brand yet. Contact Bexta to set it up.';
const PDF = { name: 'dn.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n% a debit note\n%%EOF\n') };

// Presence as the test wants it, for every read of the page.
const presence = (p) =>
  fault(h, { method: 'GET', path: '/api/desktop/presence', status: 200, body: JSON.stringify(p), content_type: 'application/json' });
const UNKNOWN = { bound: false, status: null, online: false, company_name: null };

async function openConsole(opts = {}) {
  const page = await openApp(h, { who: 'brand_ops', native: false, ...opts });
  await visible(page, '.ph-title:has-text("Debit notes")');
  return page;
}

const fetchButton = (page) => page.locator('button:has-text("Fetch debit note"), button:has-text("Fetching…")');
const uploadButton = (page) => page.locator('button:has-text("Upload debit note (.pdf)"), button:has-text("Uploading…")');
const generateIn = (page, dnNo) => page.locator(`tr:has(td:text-is("${dnNo}")) button`).first();
const inlineError = (page) => page.locator('[role=alert]');

// Runs an action and waits until the inline error reads `want` (or is gone, for null).
async function expectError(page, act, want, label) {
  await act();
  await page.waitForFunction(
    (w) => {
      const el = document.querySelector('[role=alert]');
      const busy = /Fetching…|Uploading…|Generating…/.test(document.body.innerText);
      return !busy && (w === null ? !el : el && el.innerText === w);
    },
    want,
    { timeout: 60000 },
  ).catch(async () => assert.fail(`${label}: shows ${await inlineError(page).allInnerTexts()}`));
}

test('intake failures are worded by their codes', async () => {
  presence(UNKNOWN);
  const page = await openConsole();
  const upload = () => page.setInputFiles('input[type=file]', PDF);
  const fetchNote = () => fetchButton(page).click();
  const generate = () => generateIn(page, 'CWR/DN/5520').click();
  const task = async (result) =>
    (await (await fetch(h.service.url + '/__dev/tasks', { method: 'POST', body: JSON.stringify({ status: 'success', result }) })).json()).task_id;
  const cases = [
    // action, faults, inline error
    [fetchNote, [{ status: 409, detail: 'no_finance_approver' }], NO_APPROVER],
    [fetchNote, [{ status: 404, detail: 'no_documents' }], 'No debit notes available from the source right now.'],
    [fetchNote, [{ status: 500, body: 'down' }], "Couldn't fetch a debit note just now — please try again."],
    [fetchNote, [], null],
    [upload, [{ status: 409, detail: { code: 'duplicate_dn', message: 'Already uploaded as BZL/DN/5521.' } }], 'Already uploaded as BZL/DN/5521.'],
    [upload, [{ status: 409, detail: { code: 'duplicate_dn' } }], 'This debit note was already uploaded.'],
    [upload, [{ status: 409, detail: 'no_finance_approver' }], 'No authorised finance approver is configured for your brand yet.'],
    [upload, [{ status: 500, body: '' }], "Couldn't upload that PDF — please try again."],
    // A front server's refusals are no reason to try the same again.
    [upload, [{ status: 413, body: '<html>413 Request Entity Too Large</html>', content_type: 'text/html' }], 'That is too large for Murva to accept — try a smaller file.'],
    [generate, [{ status: 409, body: '' }], NO_APPROVER],
    [generate, [{ status: 409, detail: 'no_finance_approver' }], NO_APPROVER],
    [generate, [{ status: 500, detail: 'engine down' }], "Couldn't generate the credit note just now — please try again."],
    [generate, [{ task: { duplicate_of: { message: 'KHG/CN/0040 already credits it in Tally.' } } }], 'KHG/CN/0040 already credits it in Tally.'],
    [generate, [{ task: { duplicate_of: { cn: 'KHG/CN/0040' } } }], 'A credit note for this debit note already exists in Tally.'],
  ];
  for (const [act, faults, want] of cases) {
    const path = act === fetchNote ? '/api/debit-notes/fetch' : act === upload ? '/api/debit-notes/upload' : '/api/debit-notes/1001/generate';
    for (const f of faults) {
      if (f.task) fault(h, jsonFault(path, { task_id: await task(f.task) }, { method: 'POST' }));
      else fault(h, { method: 'POST', path, times: 1, ...f });
    }
    await expectError(page, act, want, `${path} ${JSON.stringify(faults)}`);
  }
});

test('choosing the same PDF twice uploads it twice', async () => {
  presence(UNKNOWN);
  const page = await openConsole();
  const since = lastSeq(h);
  await page.setInputFiles('input[type=file]', PDF);
  await visible(page, 'button:has-text("Upload debit note (.pdf)")');
  await page.setInputFiles('input[type=file]', PDF);
  await page.waitForFunction(() => /already uploaded/.test(document.querySelector('[role=alert]')?.innerText || ''));
  const uploads = requests(h, { since, path: '/api/debit-notes/upload' }).filter((r) => r.method !== 'OPTIONS');
  assert.equal(uploads.length, 2);
});

// Kestrel's debit notes around the fixtures' epoch (20 Jan 2026, 11:00 IST).
const at = (hoursBefore) => new Date(Date.parse('2026-01-20T05:30:00Z') - hoursBefore * 3600000).toISOString();
const note = (dnNo, status, createdAt, escalationCount) => ({
  id: Number(dnNo.slice(-3)),
  biz: 'b-kestrel',
  status,
  dnNo,
  cnNo: '—',
  invoice: 'INV-' + dnNo.slice(-3),
  amount: 1000,
  docDate: '2026-01-19',
  ...(createdAt ? { createdAt } : {}),
  ...(escalationCount ? { escalationCount } : {}),
});

test('rows: escalated first, then available, then newest; filters, time range and count', async () => {
  await h.service.state.reset({
    documents: [
      note('DN-101', 'received', at(1)),
      note('DN-102', 'pending_approval', at(72), 2),
      note('DN-103', 'received', at(48)),
      note('DN-104', 'verified_in_tally', at(24)),
      note('DN-105', 'received', at(240)),
      note('DN-106', 'approved', null),
    ],
  });
  presence(UNKNOWN);
  const page = await openConsole();
  const order = () => page.locator('tbody td.doc-no').allInnerTexts();
  await page.waitForFunction(() => document.querySelectorAll('tbody td.doc-no').length === 6);
  const cases = [
    // filter, range, rows
    ['all', 'all', ['DN-102', 'DN-101', 'DN-103', 'DN-105', 'DN-104', 'DN-106']],
    ['available', 'all', ['DN-101', 'DN-103', 'DN-105']],
    ['done', 'all', ['DN-102', 'DN-104', 'DN-106']],
    ['all', '7d', ['DN-102', 'DN-101', 'DN-103', 'DN-104', 'DN-106']],
  ];
  for (const [filter, range, rows] of cases) {
    await page.selectOption('.toolbar select', filter);
    await page.selectOption('.page-head select', range);
    assert.deepEqual(await order(), rows, `${filter} ${range}`);
  }
  // The count ignores range and filter.
  assert.equal(await text(page, '.tab.on .tcount'), '3');
  assert.match(await text(page, '.hint.info'), /^3 debit notes ready to generate for Kestrel Home Goods Pvt Ltd\./);
  assert.equal(await page.locator('tr:has(td:text-is("DN-104")) .badge').innerText(), 'VERIFIED IN TALLY');

  for (const d of h.service.state.documents) if (d.status === 'received') d.status = 'cn_drafted';
  await page.selectOption('.toolbar select', 'available');
  await visible(page, 'text=No debit notes in this view.'); // after the next refresh
  assert.equal(await page.locator('.tcount').count(), 0);
  assert.match(await text(page, '.hint.info'), /^0 debit notes ready/);
});

const isBolt = (button) => button.locator('svg').getAttribute('fill').then((f) => f === 'currentColor');

test('intake waits for the business list and needs a finance approver', async () => {
  presence(UNKNOWN);
  fault(h, { method: 'GET', path: '/api/businesses', delay_ms: 3000, times: 1 });
  let page = await openConsole();
  assert.ok(await fetchButton(page).isDisabled(), 'fetch before the businesses are loaded');
  assert.ok(await uploadButton(page).isDisabled(), 'upload before the businesses are loaded');
  await page.waitForFunction(() => !document.querySelector('.toolbar .btn-primary').disabled);
  assert.ok(!(await uploadButton(page).isDisabled()));
  await h.closePages();

  // Tideway has no finance e-mail: no intake, and generating is refused without a request.
  page = await openApp(h, { native: false, storage: { murva_token: h.service.state.signIn(h.service.state.user('u-farah')) } });
  await visible(page, 'td:text-is("BZL/DN/5549")');
  assert.ok(await fetchButton(page).isDisabled());
  assert.ok(await uploadButton(page).isDisabled());
  const since = lastSeq(h);
  await generateIn(page, 'BZL/DN/5549').click();
  assert.equal(
    await text(page, '[role=alert]'),
    'No authorised finance approver is configured for your brand yet. Contact Bexta to set it up before generating a credit note.',
  );
  assert.deepEqual(requests(h, { since, path: '/api/debit-notes/' }), []);
});

test('generation follows the Tally gate and marks the row that runs', async () => {
  // Kestrel is bound and no desktop reports in: TallyPrime counts as closed.
  let page = await openConsole();
  const button = generateIn(page, 'CWR/DN/5520');
  await visible(page, '.tally-gate');
  assert.ok(await button.isDisabled());
  assert.ok(!(await isBolt(button)));
  // The pointer over the disabled button gets the reason as its tooltip.
  assert.equal(
    await pointerTitle(button),
    'The Murva app is running, but TallyPrime is closed on your Tally computer. Open Tally and load Kestrel Home Goods Pvt Ltd to continue.',
  );
  await h.closePages();

  // Unknown presence opens the gate: bolt, enabled, and "Generating…" on its own row only.
  presence(UNKNOWN);
  page = await openConsole();
  const first = generateIn(page, 'CWR/DN/5520');
  const other = generateIn(page, 'BZL/DN/5521');
  assert.ok(await isBolt(first));
  assert.equal(await pointerTitle(first), 'Generate this credit note');
  fault(h, { method: 'POST', path: '/api/debit-notes/1001/generate', delay_ms: 3000, times: 1 });
  await first.click();
  await visible(page, 'button:has-text("Generating…")');
  assert.ok(await first.isDisabled());
  assert.ok(!(await other.isDisabled()));
  // Once the service has it, the row shows its progress instead of the button.
  await visible(page, 'tr:has(td:text-is("CWR/DN/5520")) .badge:has-text("Processing")');
  assert.equal(await inlineError(page).count(), 0);
});
