'use strict';
// The credit-note preview: what it draws from the accounting record or the document, when it
// offers editing, one request per change with the exact bodies against the substitute, failed
// saves, and the rule chips.

const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { openWidgets, requestsTo, signIn } = require('./ui-page');
const { request } = require('../dev/service-helpers');

const h = useHarness();
beforeEach(() => h.service.state.reset());

const EDIT = '/api/credit-notes/1008/draft-edit';

async function detail(id, who = 'finance') {
  const token = await signIn(h, who);
  return (await request(h.service.url, 'GET', `/api/credit-notes/${id}`, { token })).body;
}

// Draws CNPreview with these props; `onSaved: true` passes a callback that records answers.
function drawPreview(page, props) {
  return page.evaluate((p) => {
    window.saved = [];
    const onSaved = p.onSaved ? (answer) => window.saved.push(answer) : undefined;
    mount(React.createElement(CNPreview, { ...p, onSaved }));
  }, props);
}

// A credit note as a screen holds it, replaced by each saved edit's answer.
async function openEditable(id = 1008) {
  const page = await openWidgets(h);
  await page.evaluate((n) => mount(React.createElement(PreviewHost, { id: n })), id);
  await page.waitForSelector('.tv-edit-sel');
  return page;
}

// Waits for the n-th saved answer (or a shown error) and the end of the save.
function settled(page, n) {
  return page.waitForFunction(
    (count) =>
      ((window.saved || []).length >= count || document.querySelector('.tv-edit-err')) &&
      !document.querySelector('.tv-edit-bar').textContent.startsWith('Saving'),
    n,
  );
}

const fields = (page) =>
  page.$$eval('.tally-vch input, .tally-vch textarea, .tally-vch select', (els) =>
    els.map((el) => (el.tagName === 'INPUT' ? el.type : el.tagName.toLowerCase())),
  );

test('editing is offered only for a draft that has not posted, whatever the caller offers', async () => {
  const d = await detail(1008);
  const page = await openWidgets(h);
  const acct = d.accounting;
  // accounting changes, other props, editable?
  const cases = [
    [{}, {}, true],
    [{ state: 'DRAFT' }, {}, true],
    [{ state: 'draft' }, {}, true],
    [{ state: 'In_Exception' }, {}, true],
    [{ state: 'APPROVED' }, {}, false],
    [{ state: 'POSTING' }, {}, false],
    [{ state: 'VERIFIED' }, {}, false],
    [{ state: 'FLAGGED' }, {}, false],
    [{ state: undefined }, {}, false],
    [{ posted: true }, {}, false],
    [{}, { editable: false }, false],
    [{}, { onSaved: false }, false],
    [{}, { docId: undefined }, false],
    [null, {}, false],
  ];
  for (const [change, props, want] of cases) {
    const label = JSON.stringify([change, props]);
    await drawPreview(page, {
      doc: d,
      acct: change && { ...acct, ...change },
      editable: true,
      docId: 1008,
      onSaved: true,
      ...props,
    });
    if (want) await page.waitForSelector('.tv-edit-sel');
    const got = {
      bar: await page.$$eval('.tv-edit-bar', (els) => els.map((el) => el.textContent)),
      fields: await fields(page),
      narration: await page.$$eval('.tv-narr', (els) => els.map((el) => el.textContent)),
    };
    if (want) {
      assert.deepEqual(
        got.bar,
        ['Editable — date, ledgers, narration & number update the Tally XML below.'],
        label,
      );
      assert.deepEqual(
        got.fields,
        ['text', 'date', 'textarea', 'select', 'select', 'select', 'select', 'textarea'],
        label,
      );
      // Offered for editing without the stamp, with the note that it is kept.
      assert.equal(
        got.narration[0],
        'NarrationCredit note against debit note BZL/DN/5527 (invoice KHG/INV/8849)' +
          'The [MURVA:…] idempotency stamp is kept automatically.',
        label,
      );
    } else {
      assert.deepEqual(got.bar, [], label);
      assert.deepEqual(got.fields, [], label);
      assert.deepEqual(
        got.narration,
        change === null
          ? []
          : [
              'NarrationCredit note against debit note BZL/DN/5527 (invoice KHG/INV/8849) [MURVA:cn-1008]',
            ],
        label,
      );
    }
  }
});

test('drawn from the accounting record first, from the document before one exists', async () => {
  const page = await openWidgets(h, { who: null });
  const read = () =>
    page.evaluate(() => {
      const q = (s) => [...document.querySelectorAll(s)].map((el) => el.textContent);
      return {
        head: q('.tv-head > div > *'),
        date: q('.tv-date'),
        items: q('.tv-tbl:not(.tv-ledger) tbody tr:not(.tv-tax)'),
        taxes: q('.tv-tax'),
        foot: q('.tv-tbl:not(.tv-ledger) tfoot td'),
        party: q('.tv-party > div'),
        ledger: q('.tv-ledger tbody tr'),
        ledgerFoot: q('.tv-ledger tfoot td'),
        block: q('.tv-block'),
        xml: q('.tv-xml summary'),
      };
    });
  const doc = {
    dnNo: 'BZL/DN/9',
    cnNo: '—',
    invoice: 'INV/1',
    vendor: 'Bazaarly Internet Pvt Ltd',
    gstin: '27AAGCB3390P1ZQ',
    docDate: '',
    fetched: 'From Drive',
    lines: [
      {
        sku: 'A',
        desc: 'Towel',
        tallyItem: 'Bath Towel',
        qty: 2,
        unit: 'Nos',
        rate: 100,
        amount: 200,
      },
      { sku: 'B', desc: 'Cushion cover', tallyItem: '', qty: '3', unit: 'Pcs', rate: 50.5 },
    ],
    taxes: [],
    tax: 42,
    amount: 393.5,
  };
  await drawPreview(page, { doc });
  assert.deepEqual(await read(), {
    head: ['Credit Note', 'against original bill INV/1'],
    date: ['From Drive'],
    items: ['Bath Towel2₹100Nos₹200', 'Cushion cover3₹50.5Pcs₹151.5'],
    taxes: ['GST₹42'],
    foot: ['5 Nos', 'Total', '₹393.5'],
    party: ['Party A/c nameBazaarly Internet Pvt LtdGSTIN 27AAGCB3390P1ZQ', 'Debit noteBZL/DN/9'],
    ledger: [],
    ledgerFoot: [],
    block: [],
    xml: [],
  });

  const acct = {
    posted: false,
    state: 'PENDING_APPROVAL',
    outcome: 'NO_BINDING',
    detail: 'Bind the company <first>.',
    legs: [
      {
        ledger: 'Party Ledger',
        side: 'Cr',
        amount: 99.995,
        role: 'party',
        line_no: 1,
        is_party: true,
        cost_centre: 'Marketplace',
      },
      {
        ledger: 'Sales Returns',
        side: 'Dr',
        amount: 100,
        role: 'sales_return',
        line_no: 2,
        is_party: false,
      },
    ],
    lines: [],
    inventory: [{ stock_item: 'Bath Towel 600GSM', qty: 0, unit: 'Nos', rate: 100, amount: 100 }],
    taxes: [{ label: 'IGST', value: 0 }],
    total: 100,
    party_gstin: '29ZZZ',
    numbering: { number: 'KHG/CN/7' },
    against_invoice: 'INV/2',
    narration: 'Note [MURVA:cn-9]',
    draft_xml: '<ENVELOPE/>',
  };
  await drawPreview(page, {
    doc: { ...doc, docDate: '2026-01-17', taxes: [{ label: 'CGST', value: 21 }] },
    acct,
  });
  assert.deepEqual(await read(), {
    head: ['Credit Note', 'No. KHG/CN/7', 'against original bill INV/2'],
    date: ['2026-01-17'],
    items: ['Bath Towel 600GSM0₹100Nos₹100'],
    taxes: ['IGST₹0'],
    foot: ['', 'Total', '₹100'],
    party: [
      'Party A/c nameParty LedgerGSTIN 29ZZZ',
      'Cost Centre / ClassesMarketplaceDebit noteBZL/DN/9',
    ],
    ledger: ['Party Ledger↳ Marketplace₹100.0', 'Sales Returns₹100'],
    ledgerFoot: ['Balanced', '✓'],
    block: ['Not postable yet — NO_BINDING. Bind the company <first>.'],
    xml: ['View raw Tally XML — the exact import payload that posts'],
  });
  assert.equal(
    await page.$eval('.tv-block b', (el) => el.textContent),
    'Not postable yet — NO_BINDING.',
  );

  // Out of balance by 0.02; a blocked outcome without detail; VOUCHER blocks nothing.
  const legs = [acct.legs[0], { ...acct.legs[1], amount: 100.015 }];
  await drawPreview(page, { doc, acct: { ...acct, legs: [{ ...legs[0] }, legs[1]], detail: '' } });
  assert.deepEqual((await read()).ledgerFoot, ['Out of balance', '₹0.02']);
  assert.deepEqual((await read()).block, [
    'Not postable yet — NO_BINDING. Ledger names are assigned once Tally is connected and the binding is confirmed.',
  ]);
  await drawPreview(page, { doc, acct: { ...acct, outcome: 'VOUCHER' } });
  assert.deepEqual((await read()).block, []);
});

test('each change is one request with its own body, and the answer redraws the voucher', async () => {
  const page = await openEditable();
  const xml = () => page.$eval('.tv-xml-pre', (el) => el.textContent);
  let n = 0;

  // The number: Enter leaves the field, which saves; leaving it unchanged sends nothing.
  await page.fill('.tv-no-inp', 'KHG/CN/25-26/0099');
  await page.press('.tv-no-inp', 'Enter');
  await settled(page, ++n);
  assert.match(await xml(), /<VOUCHERNUMBER>KHG\/CN\/25-26\/0099<\/VOUCHERNUMBER>/);
  await page.focus('.tv-no-inp');
  await page.focus('textarea');
  await page.fill('.tv-no-inp', 'KHG/CN/25-26/0099 ');
  await page.focus('textarea');
  await settled(page, ++n);

  // A date chosen whole saves at once; a typed one when the field is left, not digit by digit.
  await page.fill('input[type=date]', '2026-01-25');
  await settled(page, ++n);
  assert.match(await xml(), /<DATE>20260125<\/DATE>/);
  await page.focus('input[type=date]');
  await page.keyboard.type('02142026');
  assert.equal(await page.inputValue('input[type=date]'), '2026-02-14');
  assert.equal(requestsTo(h, 'PUT', EDIT).length, n);
  await page.focus('.tv-no-inp');
  await settled(page, ++n);

  // Ledgers: the party by its own field, any other leg by line number.
  await page.selectOption('.tv-edit-sel >> nth=0', 'Sundry Debtors');
  await settled(page, ++n);
  await page.selectOption('.tv-edit-sel >> nth=1', 'Sales Returns - Marketplace');
  await settled(page, ++n);
  assert.match(await xml(), /<PARTYLEDGERNAME>Sundry Debtors<\/PARTYLEDGERNAME>/);
  assert.match(await xml(), /<LEDGERNAME>Sales Returns - Marketplace<\/LEDGERNAME>/);

  // Enter in the address makes a new line; leaving the field saves it.
  await page.fill('textarea >> nth=0', '');
  await page.type('textarea >> nth=0', 'Gate 2');
  await page.press('textarea >> nth=0', 'Enter');
  await page.type('textarea >> nth=0', 'Bhiwandi ');
  await page.focus('.tv-no-inp');
  await settled(page, ++n);

  // The narration is sent without its stamp; the service keeps the stamp.
  await page.fill('textarea >> nth=1', 'Returned stock, claim 4411');
  await page.focus('.tv-no-inp');
  await settled(page, ++n);
  assert.match(await xml(), /<NARRATION>Returned stock, claim 4411 \[MURVA:cn-1008\]<\/NARRATION>/);
  assert.equal(await page.inputValue('textarea >> nth=1'), 'Returned stock, claim 4411');

  assert.deepEqual(requestsTo(h, 'PUT', EDIT), [
    { voucher_number: 'KHG/CN/25-26/0099' },
    { voucher_number: 'KHG/CN/25-26/0099' },
    { cn_date: '2026-01-25' },
    { cn_date: '2026-02-14' },
    { party_ledger: 'Sundry Debtors' },
    { leg_line_no: 2, leg_ledger: 'Sales Returns - Marketplace' },
    { consignee_address: 'Gate 2\nBhiwandi' },
    { narration: 'Returned stock, claim 4411' },
  ]);
  assert.deepEqual(requestsTo(h, 'GET', '/api/credit-notes/1008/ledger-options'), [null]);
  assert.equal(await page.inputValue('input[type=date]'), '2026-02-14');
  assert.deepEqual(page.errors, []);
});

test('a failed save says why and leaves the fields usable, showing the saved values', async () => {
  const page = await openEditable();
  const savedDate = await page.inputValue('input[type=date]');
  const state = h.service.state;
  const error = () => page.$$eval('.tv-edit-err', (els) => els.map((el) => el.textContent));

  state.addFault({
    method: 'PUT',
    path: EDIT,
    status: 422,
    detail: 'Tally has locked this voucher',
    times: 1,
  });
  await page.fill('textarea >> nth=1', 'My new narration');
  await page.focus('.tv-no-inp');
  await settled(page, 1);
  assert.deepEqual(await error(), ['Tally has locked this voucher']);
  assert.equal(await page.inputValue('textarea >> nth=1'), 'My new narration');
  assert.deepEqual(
    await page.$$eval(
      '.tally-vch input, .tally-vch textarea, .tally-vch select',
      (els) => els.filter((el) => el.disabled).length,
    ),
    0,
  );

  // An answer without a detail gets the fixed text; the drop-down and the date go back.
  state.addFault({ method: 'PUT', path: EDIT, status: 500, body: 'upstream down', times: 2 });
  await page.selectOption('.tv-edit-sel >> nth=0', 'Sundry Debtors');
  await page.waitForFunction(
    () => !document.querySelector('.tv-edit-bar').textContent.startsWith('Saving'),
  );
  assert.deepEqual(await error(), ["Couldn't save this change."]);
  assert.equal(await page.inputValue('.tv-edit-sel >> nth=0'), 'Bazaarly Internet Pvt Ltd');
  await page.fill('input[type=date]', '2026-01-30');
  await page.waitForFunction(
    () => !document.querySelector('.tv-edit-bar').textContent.startsWith('Saving'),
  );
  assert.equal(await page.inputValue('input[type=date]'), savedDate);

  // The next change clears the error.
  await page.selectOption('.tv-edit-sel >> nth=0', 'Sundry Debtors');
  await settled(page, 1);
  assert.deepEqual(await error(), []);
  assert.equal(await page.inputValue('.tv-edit-sel >> nth=0'), 'Sundry Debtors');
  assert.equal(requestsTo(h, 'PUT', EDIT).length, 4);
});

test('rule chips: remembered on "Yes, always", dropped on "Just this document", replaced by the next save', async () => {
  const page = await openEditable();
  const chips = () =>
    page.$$eval('.tv-rules > div', (els) =>
      els.map((el) => ({ text: el.textContent, bold: el.querySelector('b').textContent })),
    );
  const CONFIRM = /^\/api\/feedback-rules\/[^/]+\/confirm$/;
  const confirms = () => h.service.state.requests.filter((r) => CONFIRM.test(r.path));

  await page.selectOption('.tv-edit-sel >> nth=0', 'Sundry Debtors');
  await settled(page, 1);
  const partyNote =
    'Post credit notes for Bazaarly Internet Pvt Ltd to the party ledger "Sundry Debtors"';
  assert.deepEqual(await chips(), [
    {
      text: `Remember for this brand — ${partyNote}?Yes, alwaysJust this document`,
      bold: partyNote,
    },
  ]);
  await page.click('text=Just this document');
  assert.deepEqual(await chips(), []);
  assert.equal(confirms().length, 0);

  await page.selectOption('.tv-edit-sel >> nth=1', 'Sales Returns - Marketplace');
  await settled(page, 2);
  const salesNote = 'Post marketplace sales returns to "Sales Returns - Marketplace"';
  assert.equal((await chips())[0].bold, salesNote);

  h.service.state.addFault({
    method: 'POST',
    path: '/api/feedback-rules/*',
    status: 500,
    times: 1,
  });
  await page.click('text=Yes, always');
  await page.waitForSelector('.tv-edit-err');
  assert.equal(
    await page.textContent('.tv-edit-err'),
    "Couldn't save that rule — try again from the edit.",
  );
  assert.match((await chips())[0].text, /Yes, always/);
  await page.click('text=Yes, always');
  await page.waitForFunction(() => document.querySelector('.tv-rules').textContent.startsWith('✓'));
  assert.deepEqual(await chips(), [
    { text: `✓ Murva will remember: ${salesNote}`, bold: salesNote },
  ]);
  assert.deepEqual(
    confirms().map((r) => [r.method, r.body]),
    [
      ['POST', ''],
      ['POST', ''],
    ],
  );
  const rule = h.service.state.rules.find((r) => r.note === salesNote);
  assert.deepEqual(rule.action, { role: 'sales_return', ledger: 'Sales Returns - Marketplace' });

  // A save that proposes nothing clears the chips.
  await page.fill('textarea >> nth=1', 'Another narration');
  await page.focus('.tv-no-inp');
  await settled(page, 3);
  assert.equal(await page.$('.tv-rules'), null);
});

test('ledgers stay text when their options fail; a ledger outside the pool stays selected first', async () => {
  const d = await detail(1008);
  h.service.state.addFault({
    method: 'GET',
    path: '/api/credit-notes/1008/ledger-options',
    status: 500,
    times: 1,
  });
  const page = await openWidgets(h);
  await drawPreview(page, {
    doc: d,
    acct: d.accounting,
    editable: true,
    docId: 1008,
    onSaved: true,
  });
  await page.waitForFunction(() => document.querySelector('.tv-edit-bar'));
  // The refused answer has reached the page and been handled.
  await h.until(
    () => page.native.calls.some((c) => /ledger-options$/.test(c.args.url || '') && 'result' in c),
    15000,
  );
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.deepEqual(await fields(page), ['text', 'date', 'textarea', 'textarea']);
  assert.deepEqual(
    await page.$$eval('.tv-ledger tbody td:first-child', (els) => els.map((el) => el.textContent)),
    ['Bazaarly Internet Pvt Ltd', 'Sales Returns', 'CGST Output', 'SGST Output'],
  );

  // A new preview asks for the options again.
  await page.evaluate(() => mount(null));
  const legs = d.accounting.legs.map((l) =>
    l.is_party ? { ...l, ledger: 'Old Party Account' } : l,
  );
  await drawPreview(page, {
    doc: d,
    acct: { ...d.accounting, legs },
    editable: true,
    docId: 1008,
    onSaved: true,
  });
  await page.waitForSelector('.tv-edit-sel');
  const first = await page.$eval('.tv-edit-sel', (el) => ({
    value: el.value,
    options: [...el.options].map((o) => o.value),
  }));
  assert.equal(first.value, 'Old Party Account');
  assert.deepEqual(first.options.slice(0, 2), ['Old Party Account', 'Bazaarly Internet Pvt Ltd']);
  assert.equal(first.options.filter((o) => o === 'Old Party Account').length, 1);
});

test('the substitute refuses what a draft edit may not do', async () => {
  const finance = await signIn(h, 'finance');
  const call = (method, path, body, token = finance) =>
    request(h.service.url, method, path, { token, body });
  const options = await call('GET', '/api/credit-notes/1008/ledger-options');
  assert.deepEqual(Object.keys(options.body), ['party', 'sales', 'igst', 'cgst', 'sgst']);
  assert.ok(
    options.body.sales.every((l) => typeof l.name === 'string' && /^[0-9a-f-]{36}$/.test(l.guid)),
  );

  const refused = [
    [EDIT, {}, 400],
    [EDIT, { voucher_number: 'X/1', narration: 'y' }, 400],
    [EDIT, { leg_line_no: 2 }, 400],
    [EDIT, { voucher_number: '  ' }, 400],
    [EDIT, { voucher_number: 'KHG/CN/25-26/0044' }, 409], // another note's number
    [EDIT, { cn_date: '2026-02-30' }, 400],
    [EDIT, { cn_date: 20260201 }, 400],
    [EDIT, { party_ledger: 'Not A Ledger' }, 400],
    [EDIT, { leg_line_no: 1, leg_ledger: 'Sales Returns' }, 400], // the party leg
    [EDIT, { leg_line_no: 9, leg_ledger: 'Sales Returns' }, 400],
    [EDIT, { leg_line_no: 3, leg_ledger: 'IGST Output' }, 400], // not a CGST ledger
    ['/api/credit-notes/1017/draft-edit', { narration: 'x' }, 409], // posted
    ['/api/credit-notes/1001/draft-edit', { narration: 'x' }, 409], // nothing composed
    ['/api/credit-notes/1026/draft-edit', { narration: 'x' }, 404], // another brand's note
  ];
  for (const [path, body, status] of refused) {
    const r = await call('PUT', path, body);
    assert.equal(r.status, status, JSON.stringify(body));
    assert.equal(typeof r.body.detail, 'string');
  }
  const partner = await signIn(h, 'bexta');
  assert.equal((await call('PUT', EDIT, { narration: 'x' }, partner)).status, 403);
  assert.equal((await call('POST', '/api/feedback-rules/rp-nothing/confirm')).status, 404);

  // A proposal is confirmed only by someone who sees its brand.
  const ok = await call('PUT', EDIT, {
    leg_line_no: 2,
    leg_ledger: 'Sales Returns - Damaged Goods',
  });
  assert.equal(ok.status, 200);
  const [proposal] = ok.body.proposed_rules;
  const saffron = await signIn(h, 'saffron');
  assert.equal(
    (await call('POST', `/api/feedback-rules/${proposal.id}/confirm`, undefined, saffron)).status,
    404,
  );
  const confirmed = await call('POST', `/api/feedback-rules/${proposal.id}/confirm`);
  assert.equal(confirmed.body.confirmedBy, 'Aditi Rao');
  // Remembered once: the same choice again proposes nothing.
  await call('PUT', EDIT, { leg_line_no: 2, leg_ledger: 'Sales Returns' });
  const again = await call('PUT', EDIT, {
    leg_line_no: 2,
    leg_ledger: 'Sales Returns - Damaged Goods',
  });
  assert.deepEqual(again.body.proposed_rules, []);
  assert.equal(
    h.service.state.documents.find((x) => x.id === 1008).history.at(-1).action,
    'draft_edited',
  );
});
