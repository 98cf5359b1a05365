'use strict';
// The operator console: its shell and tab counts, the overview, the Approval Queue, Draft Review,
// All Documents and the verify drawer, against the substitute service; a reason kept over the
// end of a session.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { ago, business, doc, reset, openAdmin, toasts, toastShown, tab, openTab, picture } = require('./admin-page');

const h = useHarness();

const BUSINESSES = [
  business('b-zeta', 'Zeta Home Pvt Ltd'),
  business('b-alpha', 'Alpha Foods LLP', { email: '' }),
  business('b-mid', 'Mid Wear Pvt Ltd', { manual_approval: false }),
];

const texts = (page, selector) => page.locator(selector).allInnerTexts();
const tabLabels = async (page) => (await texts(page, '.tabs .tab')).map((t) => t.replace(/\s+/g, ' ').trim());

test('shell: tab counts, overview figures and health, queue groups, all documents order', async () => {
  await reset(h, {
    businesses: BUSINESSES,
    connectors: { debit_api: false },
    documents: [
      // The store lists newest first: 1 to 7 in this order.
      doc(1, { biz: 'b-zeta', dnNo: 'DN/Z-1', createdAt: ago(0.1), escalationCount: 0 }),
      doc(2, { biz: 'b-alpha', dnNo: 'DN/A-1', status: 'validated', createdAt: ago(0.2), escalationCount: 1 }),
      doc(3, { biz: 'b-zeta', dnNo: 'DN/Z-2', status: 'validation_failed', createdAt: ago(0.3), escalationCount: 2 }),
      doc(4, { biz: 'b-mid', status: 'pending_approval', cnNo: 'CN/4', createdAt: ago(0.4), escalationCount: 1 }),
      doc(5, { biz: 'b-mid', status: 'posted', cnNo: 'CN/5', createdAt: ago(0.5) }),
      doc(6, { biz: 'b-mid', status: 'verified_in_tally', cnNo: 'CN/6', createdAt: ago(40) }),
      doc(7, { biz: 'b-zeta', status: 'cancelled', cnNo: 'CN/7', createdAt: undefined }),
    ],
  });
  const page = await openAdmin(h);
  await page.getByText('Operations overview').waitFor({ timeout: 60000 });

  // Draft Review and Exceptions have no count at 0; the queue and All Documents always do.
  assert.deepEqual(await tabLabels(page), [
    'Overview',
    'Approval Queue 3',
    'Draft Review',
    'All Documents 7',
    'Exceptions',
    'Feedback Loops',
    'Tally Sync',
    'Settings',
  ]);
  assert.equal(await page.locator('[data-gate-pill]').innerText(), 'Verify gate on for 2/3');

  const kpi = async (label) => (await page.locator(`[data-kpi="${label}"]`).innerText()).split('\n').slice(1);
  assert.deepEqual(await kpi('At Murva admin gate'), ['3', 'Awaiting your approval →']);
  assert.deepEqual(await kpi('In finance review'), ['1', 'Awaiting finance teams']);
  assert.deepEqual(await kpi('Posting / in-flight'), ['1', 'Moving to Tally']);
  assert.deepEqual(await kpi('Confirmed'), ['1', '1 rejected']);
  const bizRow = (id) =>
    page.locator(`tr[data-biz="${id}"] td`).evaluateAll((tds) => tds.map((td) => td.textContent.trim()));
  assert.deepEqual((await bizRow('b-zeta')).slice(-3), ['2', '0', 'Set']);
  assert.deepEqual((await bizRow('b-alpha')).slice(-3), ['1', '0', 'Missing']);
  assert.deepEqual((await bizRow('b-mid')).slice(-3), ['2', '1', 'Set']);
  // No desktop has reported and the answer has no smtp: no reading; the source is down.
  await h.until(async () => (await page.locator('[data-conn="Debit note source"]').innerText()).includes('Down'), 20000);
  assert.match(await page.locator('[data-conn="Tally (desktop app)"]').innerText(), /Checking…/);
  assert.match(await page.locator('[data-conn="Mail delivery (Resend)"]').innerText(), /Checking…/);
  await picture(page, 'admin-overview');

  await page.getByRole('button', { name: 'Review 3 waiting' }).click();
  await page.getByText('Approval Queue', { exact: true }).first().waitFor();
  // Groups by business name; inside a group the store's order.
  assert.deepEqual(await page.locator('[data-group]').evaluateAll((els) => els.map((e) => e.dataset.group)), [
    'b-alpha',
    'b-zeta',
  ]);
  assert.deepEqual(await page.locator('[data-group="b-zeta"] [data-doc]').evaluateAll((els) => els.map((e) => e.dataset.doc)), ['1', '3']);
  assert.match(await page.locator('[data-doc="2"]').innerText(), /Against INV\/2 · 1 line item · Marketplace portal\n/);
  await picture(page, 'admin-queue');

  await openTab(page, 'All Documents');
  const rowIds = () => page.locator('tbody tr[data-doc]').evaluateAll((els) => els.map((e) => e.dataset.doc));
  // Escalations 2, 1, 1, 0...: equal counts keep the store's order; 6 is older than 30 days and
  // 7 has no creation time, so it is listed under every range.
  assert.deepEqual(await rowIds(), ['3', '2', '4', '1', '5', '7']);
  assert.equal(await page.locator('tr[data-doc="1"] .doc-no').innerText(), 'DN/Z-1');
  assert.equal(await page.locator('tr[data-doc="4"] .doc-no').innerText(), 'CN/4');
  await picture(page, 'admin-all-documents');
  await page.getByLabel('Business').selectOption('b-zeta');
  await page.getByLabel('Status').selectOption('cancelled');
  assert.deepEqual(await rowIds(), ['7']);
  // The filters live in the shell: they survive a tab switch; the time range starts over.
  await openTab(page, 'Overview');
  await openTab(page, 'All Documents');
  assert.equal(await page.getByLabel('Business').inputValue(), 'b-zeta');
  await page.getByLabel('Status').selectOption('all');
  assert.deepEqual(await rowIds(), ['3', '1', '7']);

  // No documents at all: the gate tile is not clickable and the side card has no button.
  h.service.state.documents.splice(0); // a reset would end the session
  await openTab(page, 'Overview');
  await h.until(async () => (await tabLabels(page))[3] === 'All Documents 0', 30000);
  assert.equal((await tabLabels(page))[1], 'Approval Queue 0');
  assert.deepEqual(await kpi('At Murva admin gate'), ['0', 'Queue clear']);
  assert.equal(await page.locator('[data-kpi="At Murva admin gate"]').evaluate((el) => getComputedStyle(el).cursor), 'auto');
  assert.equal(await page.getByRole('button', { name: /waiting$/ }).count(), 0);
  await openTab(page, 'Approval Queue');
  await page.getByText('Queue is clear').waitFor();
});

const EXCEPTIONS = require('../../dev/service/fixtures/exceptions.json');

test('draft review and queue actions: release, reject with a reason, failures toast', async () => {
  await reset(h, {
    businesses: BUSINESSES,
    exceptions: EXCEPTIONS,
    documents: [
      doc(10, { status: 'draft', cnNo: 'CN/10', biz: 'b-zeta', createdAt: ago(0.1) }),
      doc(11, { status: 'draft', cnNo: 'CN/11', biz: 'b-alpha', createdAt: ago(0.2) }),
      doc(12, { biz: 'b-zeta', createdAt: ago(0.3) }),
    ],
  });
  const page = await openAdmin(h);
  await h.until(async () => (await tabLabels(page))[4] === 'Exceptions 3', 30000);
  assert.equal((await tabLabels(page))[2], 'Draft Review 2');
  await openTab(page, 'Draft Review');
  const row = (id) => page.locator(`[data-doc="${id}"]`);
  assert.match(await row(10).innerText(), /CN\/10\s+from DN\/10[\s\S]*Zeta Home Pvt Ltd · against INV\/10 · 1 line item(?!s)/);
  await picture(page, 'admin-draft-review');

  // A release the service refuses says so, and the draft stays.
  h.service.state.addFault({ method: 'POST', path: '/api/admin/drafts/10/approve', status: 500, times: 1 });
  await row(10).getByRole('button', { name: 'Approve & release' }).click();
  await toastShown(h, page, 'Approve failed', 'bad');
  await row(10).getByRole('button', { name: 'Approve & release' }).click();
  await toastShown(h, page, 'Draft approved — released to brand finance', 'ok');
  await row(10).waitFor({ state: 'detached' });

  // Inspect opens the document drawer in operator mode: the full status label.
  await row(11).getByRole('button', { name: 'Inspect' }).click();
  const drawer = page.locator('aside.drawer');
  await drawer.getByText('Murva Review').first().waitFor({ timeout: 20000 });
  assert.match(await drawer.innerText(), /CN\/11/);
  await drawer.getByRole('button', { name: 'Close' }).click();
  await drawer.waitFor({ state: 'detached' });

  // A reason of blanks cannot be sent; the one sent is trimmed; the box closes afterwards.
  await row(11).getByRole('button', { name: 'Reject' }).click();
  const reason = row(11).getByLabel('Reason for rejection');
  const confirm = row(11).getByRole('button', { name: 'Confirm reject' });
  await reason.fill('   ');
  assert.equal(await confirm.isDisabled(), true);
  await reason.fill('  Wrong sales-return ledger  ');
  await confirm.click();
  await h.until(() => h.service.state.requests.find((r) => r.path === '/api/admin/drafts/11/reject'), 20000);
  const sent = h.service.state.requests.find((r) => r.path === '/api/admin/drafts/11/reject');
  assert.deepEqual(JSON.parse(sent.body), { reason: 'Wrong sales-return ledger' });
  await h.until(async () => (await page.getByLabel('Reason for rejection').count()) === 0, 20000);

  // The queue's reject at once, without the drawer; a refusal toasts.
  await openTab(page, 'Approval Queue');
  h.service.state.addFault({ method: 'POST', path: '/api/admin/debit-notes/12/reject', status: 500, times: 1 });
  await row(12).getByRole('button', { name: 'Reject' }).click();
  await toastShown(h, page, 'Reject failed — try again', 'bad');
  assert.equal(await page.locator('.gate-modal').count(), 0);
  await row(12).getByRole('button', { name: 'Reject' }).click();
  await toastShown(h, page, 'Debit note rejected', 'bad');
  await page.getByText('Queue is clear').waitFor({ timeout: 20000 });
  assert.equal(h.service.state.document(12).status, 'cancelled');
});

test('verify drawer: flags, stock-item pre-selection, line amounts, edit before approve, facsimile', async () => {
  const lines = [
    { sku: 'S-1', desc: 'Bath towel grey', tallyItem: '', qty: 2, unit: 'Nos', rate: 60, gst: 5, amount: 100 },
    { sku: 'S-2', desc: 'Cushion cover ochre', tallyItem: '', qty: 2, unit: 'Nos', rate: 60, gst: 5 },
    { sku: 'S-3', desc: 'Yoga mat', tallyItem: 'Yoga Mat Old', qty: 1, unit: 'Nos', rate: 500, gst: 5 },
  ];
  await reset(h, {
    businesses: BUSINESSES,
    documents: [
      doc(20, { lines, flags: ['line:2:amount_mismatch', 'foo'], createdAt: ago(0.1) }),
      doc(21, { flags: ['missing:gstin'], source: 'ocr', createdAt: ago(0.2) }),
    ],
  });
  const { state } = h.service;
  delete state.document(21).pdfUrl;
  // Arrival times of the requests, to tell when one was sent.
  const log = state.logRequest.bind(state);
  state.logRequest = (req, raw) => {
    log(req, raw);
    state.requests[state.requests.length - 1].at = Date.now();
  };
  const options = {
    lines: {
      'Bath towel grey': { confidence: 'medium', stock_item: 'Bath Towel Grey', candidates: ['Bath Towel Grey'] },
      'Cushion cover ochre': { confidence: 'confirmed', stock_item: 'Cushion Cover Ochre', candidates: ['Cushion Cover Ochre', 'Cushion Cover Teal'] },
      'Yoga mat': { confidence: 'high', stock_item: 'Yoga Mat 6mm' },
    },
    stock_items: ['Bath Towel Grey', 'Cushion Cover Ochre', 'Cushion Cover Teal', 'Yoga Mat 6mm', 'Yoga Mat Old'],
  };
  const answer = { method: 'GET', path: '/api/credit-notes/20/sku-options', status: 200, content_type: 'application/json', body: JSON.stringify(options) };
  state.addFault({ ...answer, times: 1 });

  const page = await openAdmin(h);
  const webRootSamples = [];
  page.on('request', (r) => r.url().startsWith(page.web + '/static/') && webRootSamples.push(r.url()));
  await openTab(page, 'Approval Queue');
  await page.locator('[data-doc="20"]').getByRole('button', { name: 'Verify' }).click();
  const modal = page.locator('.gate-modal');
  await modal.getByLabel('Tally item for Bath towel grey').waitFor({ timeout: 20000 });

  const flagCard = await modal.locator('[data-flags]').innerText();
  assert.deepEqual(flagCard.split('\n').map((s) => s.trim()), [
    '2 things to verify against the source',
    '• Line 2: Amount ≠ qty × rate',
    '• foo',
  ]);
  // Only a confirmed or high match is taken, and never over an item the line has.
  const picked = (desc) => modal.getByLabel('Tally item for ' + desc).inputValue();
  assert.equal(await picked('Bath towel grey'), '');
  assert.equal(await picked('Cushion cover ochre'), 'Cushion Cover Ochre');
  assert.equal(await picked('Yoga mat'), 'Yoga Mat Old');
  const groups = await modal.getByLabel('Tally item for Cushion cover ochre').evaluate((sel) =>
    [...sel.querySelectorAll('optgroup')].map((g) => [g.label, [...g.children].map((o) => o.value)]),
  );
  assert.deepEqual(groups, [
    ['Suggested', ['Cushion Cover Ochre', 'Cushion Cover Teal']],
    ['All stock items', ['Bath Towel Grey', 'Yoga Mat 6mm', 'Yoga Mat Old']],
  ]);
  const amounts = () => modal.locator('[data-amount]').allInnerTexts();
  assert.deepEqual(await amounts(), ['₹100', '₹120', '₹500']);

  // Escape inside a field keeps the drawer and the edit.
  const invoice = modal.getByLabel('Invoice / reference number');
  await invoice.fill('INV/20-FIXED');
  await invoice.press('Escape');
  assert.equal(await modal.count(), 1);
  await modal.getByLabel('Tally item for Bath towel grey').selectOption('Bath Towel Grey');
  await modal.getByLabel('Rate of line 2').fill('65');
  assert.deepEqual(await amounts(), ['₹100', '₹130', '₹500']);
  await picture(page, 'admin-verify-drawer');

  // Save edits keeps the drawer open.
  const patches = () => state.requests.filter((r) => r.method === 'PATCH').length;
  await modal.getByRole('button', { name: 'Save edits' }).click();
  await toastShown(h, page, 'Details updated', 'ok');
  assert.equal(await modal.count(), 1);
  assert.equal(patches(), 1);

  // A cleared quantity is not sent.
  const qty = modal.getByLabel('Quantity of line 1');
  await qty.fill('');
  await modal.getByRole('button', { name: 'Approve' }).click();
  await toastShown(h, page, 'Line 1: quantity and rate must be numbers', 'bad');
  assert.equal(await qty.getAttribute('aria-invalid'), 'true');
  await qty.fill('3');
  assert.equal(patches(), 1);

  // A failed save stops the approval and keeps the drawer with the edits.
  const patchPath = '/api/admin/debit-notes/20';
  state.addFault({ method: 'PATCH', path: patchPath, status: 500, times: 1 });
  await modal.getByRole('button', { name: 'Approve' }).click();
  await toastShown(h, page, "Couldn't save the edits — not approved", 'bad');
  assert.equal(await invoice.inputValue(), 'INV/20-FIXED');
  assert.equal(state.requests.filter((r) => r.path === patchPath + '/approve').length, 0);

  // A slow save: the approval is sent only once the edit has been answered.
  const DELAY = 1500;
  state.addFault({ method: 'PATCH', path: patchPath, delay_ms: DELAY, times: 1 });
  await modal.getByRole('button', { name: 'Approve' }).click();
  const approval = await h.until(() => state.requests.find((r) => r.path === patchPath + '/approve'), 20000);
  const edit = state.requests.filter((r) => r.method === 'PATCH').at(-1);
  assert.ok(approval.at - edit.at >= DELAY, `approval ${approval.at - edit.at} ms after the edit`);
  assert.deepEqual(JSON.parse(edit.body), {
    fields: { invoice: 'INV/20-FIXED' },
    lines: [
      { sku: 'S-1', desc: 'Bath towel grey', unit: 'Nos', qty: 3, rate: 60, gst: 5, amount: 100, item: 'Bath Towel Grey' },
      { sku: 'S-2', desc: 'Cushion cover ochre', unit: 'Nos', qty: 2, rate: 65, gst: 5, amount: 130, item: 'Cushion Cover Ochre' },
      { sku: 'S-3', desc: 'Yoga mat', unit: 'Nos', qty: 1, rate: 500, gst: 5, amount: 500, item: 'Yoga Mat Old' },
    ],
  });
  await modal.waitFor({ state: 'detached' });

  // Without a source file: the facsimile from the service, framed without script or this client.
  await page.locator('[data-doc="21"]').getByRole('button', { name: 'Verify' }).click();
  assert.match(await modal.locator('[data-flags]').innerText(), /^1 thing to verify against the source/);
  assert.match(await modal.innerText(), /OCR-read from a scanned PDF/);
  const frameEl = modal.locator('iframe[title="Fetched debit note (source)"]');
  await frameEl.waitFor({ timeout: 20000 });
  assert.equal(await frameEl.getAttribute('sandbox'), '');
  const frame = await (await frameEl.elementHandle()).contentFrame();
  await frame.locator('[data-sample-debit-note]').waitFor({ timeout: 20000 });
  assert.equal(await frame.locator('script, #root').count(), 0);
  assert.deepEqual(webRootSamples, []);
  await picture(page, 'admin-verify-sample');
  assert.ok(page.native.calls.some((c) => c.cmd === 'api_fetch_binary' && c.args.url.endsWith('/static/sample-debit-note.html')));
  // Escape outside a field closes it.
  await modal.locator('.gm-head').click();
  await page.keyboard.press('Escape');
  await modal.waitFor({ state: 'detached' });
});

// Lakh amounts with paise, long descriptions and stock-item names: what a real note carries.
const BIG_LINES = [
  { sku: 'KH-TWL-BTH-GRY-600', desc: 'Bath towel 600 GSM, grey, pack of 2', tallyItem: 'Bath Towel 600 GSM Grey', qty: 120, unit: 'Nos', rate: 1349.5, gst: 12, amount: 161940 },
  { sku: 'KH-CUS-40-OCH', desc: 'Cushion cover 40 cm, ochre', tallyItem: '', qty: 1000, unit: 'Nos', rate: 1199.99, gst: 5, amount: 1199990 },
];

test('verify drawer: every figure the operator checks is in view at 1280 and 1024 px', async () => {
  await reset(h, {
    businesses: BUSINESSES,
    documents: [
      doc(30, {
        biz: 'b-zeta',
        lines: BIG_LINES,
        taxable: 1361930,
        tax: 99376.3,
        taxLabel: 'CGST + SGST',
        taxes: [
          { label: 'CGST', value: 49688.15 },
          { label: 'SGST', value: 49688.15 },
        ],
        amount: 1461306.3,
        createdAt: ago(0.1),
      }),
    ],
  });
  const page = await openAdmin(h);
  await openTab(page, 'Approval Queue');
  await page.locator('[data-doc="30"]').getByRole('button', { name: 'Verify' }).click();
  const modal = page.locator('.gate-modal');
  await modal.locator('[data-amount]').first().waitFor({ timeout: 20000 });
  await modal.locator('iframe').waitFor({ timeout: 20000 });
  for (const width of [1280, 1024]) {
    await page.setViewportSize({ width, height: 860 });
    await modal.locator('.li-tbl tfoot').scrollIntoViewIfNeeded();
    await picture(page, `admin-verify-${width}`);
    // Each figure is drawn whole, inside the pane that shows it, with nothing to scroll to.
    const figures = await modal.locator('.gp-fields').evaluate((pane) => {
      const box = pane.getBoundingClientRect();
      const cells = [...pane.querySelectorAll('table.li-tbl td.num')].filter((td) => /₹/.test(td.textContent));
      return {
        // (Fields scroll their own text; they are not part of this.)
        scrolls: [pane, ...pane.querySelectorAll(':not(input, select, textarea, option)')].some(
          (el) => getComputedStyle(el).overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1,
        ),
        cells: cells.map((td) => {
          const r = document.createRange();
          r.selectNodeContents(td);
          const text = r.getBoundingClientRect();
          const cell = td.getBoundingClientRect();
          return {
            text: td.textContent,
            inside: text.left >= cell.left - 0.5 && text.right <= cell.right + 0.5 && cell.right <= box.right,
            oneLine: r.getClientRects().length === 1,
          };
        }),
      };
    });
    assert.equal(figures.scrolls, false, `${width} px: nothing scrolls sideways`);
    if (width === 1280) {
      // The SKU codes and the chosen stock items read whole.
      const cut = await modal.locator('.li-tbl tbody').evaluate((body) => {
        // The text's own width, drawn as the field draws it, against the field's room for text.
        const wide = (el, text) => {
          const probe = document.createElement('span');
          const s = getComputedStyle(el);
          for (const k of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing']) probe.style[k] = s[k];
          Object.assign(probe.style, { whiteSpace: 'pre', position: 'absolute' });
          probe.textContent = text;
          document.body.appendChild(probe);
          const w = probe.getBoundingClientRect().width;
          probe.remove();
          return w;
        };
        const room = (el) => {
          const s = getComputedStyle(el);
          return el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        };
        return [...body.querySelectorAll('input[aria-label^="SKU"], select')]
          .map((el) => [el.tagName === 'SELECT' ? el.selectedOptions[0].text : el.value, el])
          .filter(([text, el]) => wide(el, text) > room(el) + 0.5)
          .map(([text]) => text);
      });
      assert.deepEqual(cut, [], '1280 px: cut cells');
    }
    assert.deepEqual(
      figures.cells.map((c) => c.text),
      ['₹1,61,940', '₹11,99,990', '₹13,61,930', '₹99,376.3', '₹14,61,306.3'],
    );
    for (const c of figures.cells) assert.ok(c.inside && c.oneLine, `${width} px: ${c.text} shown whole`);
  }
});

test('two drawers open: Escape closes the one on top; a source that is no service path is never framed', async () => {
  await reset(h, {
    businesses: BUSINESSES,
    documents: [
      doc(40, { biz: 'b-zeta', pdfUrl: 'javascript:parent.__NATIVE__.core.invoke("tally_dispatch", {xml: "<ENVELOPE/>"})', createdAt: ago(0.1) }),
      doc(41, { biz: 'b-zeta', status: 'draft', cnNo: 'CN/41', createdAt: ago(0.2) }),
    ],
  });
  const page = await openAdmin(h);
  const gate = page.locator('.gate-modal');
  const detail = page.locator('aside.drawer');
  // What a keyboard reaches behind an open layer: the tabs and the rows' buttons.
  const press = async (label, scope = 'body') => {
    const button = await page.waitForFunction(
      ([l, s]) => [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim().startsWith(l)),
      [label, scope],
      { timeout: 20000 },
    );
    await button.evaluate((b) => b.click());
  };
  for (const first of ['verify', 'detail']) {
    const openVerify = async () => {
      await press('Approval Queue', '.tabs');
      await press('Verify', '[data-doc="40"]');
      await gate.waitFor();
    };
    const openDetail = async () => {
      await press('Draft Review', '.tabs');
      await press('Inspect', '[data-doc="41"]');
      await detail.waitFor();
    };
    if (first === 'verify') {
      await openVerify();
      await gate.locator('.gp-doc .doc-unavailable:has-text("Document unavailable")').waitFor({ timeout: 20000 });
      assert.equal(await gate.locator('.gp-doc iframe').count(), 0);
      await openDetail();
    } else {
      await openDetail();
      await openVerify();
    }
    // The one opened last is drawn on top and closes first.
    const top = first === 'verify' ? detail : gate;
    const under = first === 'verify' ? gate : detail;
    await page.keyboard.press('Escape');
    await top.waitFor({ state: 'detached' });
    assert.equal(await under.count(), 1, `${first} first: one Escape, one drawer`);
    await page.keyboard.press('Escape');
    await under.waitFor({ state: 'detached' });
  }
  await page.native.flush();
  assert.equal(page.native.calls.filter((c) => c.cmd === 'tally_dispatch').length, 0);
});

test('the Exceptions count follows a note into an exception, the number of documents unchanged', async () => {
  await reset(h, { businesses: BUSINESSES, documents: [doc(50, { biz: 'b-zeta', createdAt: ago(0.1) })] });
  const page = await openAdmin(h);
  await h.until(async () => (await tabLabels(page))[3] === 'All Documents 1', 30000);
  assert.equal((await tabLabels(page))[4], 'Exceptions');
  const { state } = h.service;
  state.document(50).status = 'validation_failed';
  state.exceptions.push({ id: 'x-50', status: 'OPEN', kind: 'GSTIN_MISSING', stage: 'validate', reason: 'GSTIN missing', biz: 'b-zeta', docId: 50, options: [] });
  await page.setHidden(true);
  await page.setHidden(false);
  await h.until(async () => (await tabLabels(page))[4] === 'Exceptions 1', 30000);
});

test('a draft reject reason typed when the session ends is back, on its tab, after the operator signs in again', async () => {
  await reset(h, { businesses: BUSINESSES, documents: [doc(11, { status: 'draft', cnNo: 'CN/11', biz: 'b-alpha' })] });
  const page = await openAdmin(h);
  await openTab(page, 'Draft Review');
  const row = page.locator('[data-doc="11"]');
  await row.getByRole('button', { name: 'Reject' }).click();
  await row.getByLabel('Reason for rejection').fill('Wrong sales-return ledger');

  h.service.state.sessions.clear();
  await page.locator('input[type=email]').waitFor({ timeout: 30000 });
  await page.fill('input[type=email]', 'admin@murva.example');
  await page.fill('input[type=password]', 'murva-admin-2026');
  await page.click('button:has-text("Sign in")');
  await page.locator('.tabs .tab.on', { hasText: 'Draft Review' }).waitFor({ timeout: 40000 });
  assert.equal(await page.locator('[data-doc="11"]').getByLabel('Reason for rejection').inputValue(), 'Wrong sales-return ledger');
});
