'use strict';
// The partner console: the documents with their filters and counters, the one authorised
// finance address per business, and the audit log with its search.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { requests, lastSeq } = require('./data-helpers');
const { visible } = require('./entry-helpers');
const { ago, reset, doc, openConsole, picture } = require('./bexta-page');

const h = useHarness();
afterEach(() => h.service.state.reset());

const docNumbers = (page) => page.locator('tr[data-doc] td.doc-no').allInnerTexts();

test('documents: counters over every document, filters over time, business and status, escalated first', async () => {
  await reset(h, {
    documents: [
      doc(1, { status: 'received', createdAt: ago(1) }),
      doc(2, { status: 'pending_approval', cnNo: 'KHG/CN/2', createdAt: ago(3), escalationCount: 1 }),
      doc(3, { status: 'verified_in_tally', biz: 'b-saffron', cnNo: 'SLF/CN/3', createdAt: ago(10) }),
      doc(4, { status: 'closed', biz: 'b-saffron', cnNo: 'SLF/CN/4', createdAt: ago(20), escalationCount: 3 }),
      doc(5, { status: 'cancelled', biz: 'b-tideway', cnNo: 'TWN/CN/5', createdAt: ago(45) }),
      doc(6, { status: 'drifted', cnNo: 'KHG/CN/6', createdAt: ago(2), escalationCount: 3 }),
      doc(7, { status: 'posting', cnNo: 'KHG/CN/7', createdAt: ago(5) }),
      doc(8, { status: 'validating', createdAt: ago(4) }),
      doc(9, { status: 'received', biz: 'b-nimbus', createdAt: ago(1) }), // not the partner's
    ],
  });
  const page = await openConsole(h);
  await visible(page, 'tr[data-doc]');

  // "In pipeline": received, pending_approval, posting; "Confirmed": verified only (not closed).
  const head = page.locator('.page-head');
  assert.match(await head.innerText(), /3\s+In pipeline\s+1\s+Confirmed/);
  const confirmed = head.locator('div', { hasText: /^1$/ }).last();
  assert.equal(await confirmed.evaluate((e) => getComputedStyle(e).color), 'rgb(77, 122, 42)');
  assert.match(await page.locator('.tab.on').innerText(), /Documents\s*8/);

  // Escalated documents first; equal counts keep the store's newest-first order.
  const cases = [
    // time, business, status → rows
    ['30d', 'all', 'all', ['KHG/CN/6', 'SLF/CN/4', 'KHG/CN/2', 'CWR/DN/1', 'CWR/DN/8', 'KHG/CN/7', 'SLF/CN/3']],
    ['7d', 'all', 'all', ['KHG/CN/6', 'KHG/CN/2', 'CWR/DN/1', 'CWR/DN/8', 'KHG/CN/7']],
    ['all', 'b-tideway', 'all', ['TWN/CN/5']],
    ['all', 'b-saffron', 'verified_in_tally', ['SLF/CN/3']],
    ['30d', 'all', 'cancelled', []],
  ];
  const [bizSelect, statusSelect, timeSelect] = [0, 1, 2].map((i) => page.locator('.toolbar select').nth(i));
  for (const [range, biz, status, rows] of cases) {
    await timeSelect.selectOption(range);
    await bizSelect.selectOption(biz);
    await statusSelect.selectOption(status);
    const label = `${range} ${biz} ${status}`;
    if (rows.length) assert.deepEqual(await docNumbers(page), rows, label);
    else await visible(page, 'td:has-text("No documents match this filter.")');
    assert.match(await head.innerText(), /3\s+In pipeline\s+1\s+Confirmed/, label);
  }

  // A row: the credit-note number and type once there is one, the ops badge and the bell.
  await timeSelect.selectOption('30d');
  await statusSelect.selectOption('drifted');
  const row = page.locator('tr[data-doc="6"]');
  assert.deepEqual(
    (await row.locator('td').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()).slice(0, 5),
    ['KHG/CN/6', 'credit_note', 'KH Kestrel Home Goods Pvt Ltd', '₹1,050', 'PROCESSING 3'],
  );
  // The filter lists every status the model knows, in its order.
  const options = await statusSelect.locator('option').allInnerTexts();
  assert.equal(options.length, 22);
  assert.deepEqual(options.slice(0, 3), ['All statuses', 'Received', 'Validating…']);

  // Business and status survive a tab switch; the time range starts again at 30 days.
  await timeSelect.selectOption('all');
  await page.click('.tab:has-text("Businesses")');
  await page.click('.tab:has-text("Documents")');
  assert.equal(await page.locator('.toolbar select').nth(2).inputValue(), '30d');
  assert.equal(await page.locator('.toolbar select').nth(1).inputValue(), 'drifted');
  assert.deepEqual(await docNumbers(page), ['KHG/CN/6']);
});

test('businesses: one address edited at a time, saved trimmed, a failed save told in a toast', async () => {
  await reset(h);
  const page = await openConsole(h);
  await page.click('.tab:has-text("Businesses")');
  const row = (bid) => page.locator(`.biz-card[data-biz="${bid}"]`);
  await visible(page, '.biz-card');
  assert.match(await page.locator('.hint.info').innerText(), /You manage 3 businesses\./);
  assert.match(await row('b-tideway').innerText(), /NO APPROVER SET\s+Set email\s+PAUSED/);
  assert.match(await row('b-kestrel').innerText(), /finance@kestrelhome\.example\s+Edit\s+LIVE/);

  // Editing one row and then another: the second shows its own address, the first its old one.
  await row('b-tideway').locator('button:has-text("Set email")').click();
  assert.equal(await row('b-tideway').locator('input').inputValue(), '');
  assert.ok(await row('b-tideway').locator('input').evaluate((e) => e === document.activeElement));
  await row('b-tideway').locator('input').fill('half-typed@');
  await row('b-kestrel').locator('button:has-text("Edit")').click();
  assert.equal(await page.locator('.biz-card input').count(), 1);
  assert.equal(await row('b-kestrel').locator('input').inputValue(), 'finance@kestrelhome.example');
  assert.match(await row('b-tideway').innerText(), /NO APPROVER SET/);
  await row('b-tideway').locator('button:has-text("Set email")').click();
  assert.equal(await row('b-tideway').locator('input').inputValue(), '', 'the unsaved text is gone');
  assert.match(await row('b-kestrel').innerText(), /finance@kestrelhome\.example\s+Edit/);

  // Cancel sends nothing; save sends the trimmed text and closes the editor before the answer.
  let since = lastSeq(h);
  await row('b-tideway').locator('button[title="Cancel"]').click();
  await row('b-tideway').locator('button:has-text("Set email")').click();
  await row('b-tideway').locator('input').fill('  Finance@Tideway.example ');
  h.service.state.addFault({ method: 'PUT', path: '/api/businesses/b-tideway/finance-email', delay_ms: 400, times: 1 });
  await row('b-tideway').locator('button[title="Save"]').click();
  assert.equal(await row('b-tideway').locator('input').count(), 0);
  await visible(page, '.biz-card[data-biz="b-tideway"] button:has-text("Edit")');
  assert.match(await row('b-tideway').innerText(), /finance@tideway\.example\s+Edit/);
  await picture(page, 'businesses', async () => {
    await row('b-saffron').locator('button:has-text("Edit")').click();
  });
  const puts = requests(h, { since }).filter((r) => r.method === 'PUT');
  assert.deepEqual(
    puts.map((r) => [r.path, JSON.parse(r.body)]),
    [['/api/businesses/b-tideway/finance-email', { email: 'Finance@Tideway.example' }]],
  );

  // Failed saves: the old address stays and a "bad" toast says so, with the service's reason.
  const failures = [
    ['not-an-email', null, "Couldn't save the finance email — Enter a valid email address."],
    ['ok@kestrel.example', { status: 500, body: '' }, "Couldn't save the finance email — try again"],
  ];
  for (const [typed, fault, message] of failures) {
    if (fault) h.service.state.addFault({ method: 'PUT', path: '/api/businesses/b-kestrel/finance-email', times: 1, ...fault });
    await row('b-kestrel').locator('button:has-text("Edit")').click();
    await row('b-kestrel').locator('input').fill(typed);
    await row('b-kestrel').locator('button[title="Save"]').click();
    await visible(page, `.toast:has-text("${message}")`);
    assert.equal(await page.locator('.toast', { hasText: message }).locator('.t-ic.bad').count(), 1);
    assert.match(await row('b-kestrel').innerText(), /finance@kestrelhome\.example\s+Edit/);
    assert.equal(h.service.state.business('b-kestrel').email, 'finance@kestrelhome.example');
  }
});

const event = (id, fields) => ({
  id,
  act: `Event ${id}`,
  bizId: 'b-kestrel',
  who: 'Murva AI',
  roleLabel: 'System',
  t: ago(id / 1000),
  diff: {},
  comment: '',
  meta: {},
  ...fields,
});

test('audit log: search over act, who and meta in any case, the business filter, the first 120', async () => {
  const events = [
    event(1, {
      act: 'Finance approver changed',
      who: 'Vikram Desai',
      roleLabel: 'Bexta',
      meta: { setting: 'finance_email' },
      diff: { finance_email: { from: 'old@kestrel.example', to: 'new@kestrel.example' } },
    }),
    event(2, { act: 'Voucher number set', who: 'Sana Pillai', bizId: 'b-saffron', meta: { cnNo: 'SLF/CN/0099' } }),
    event(3, { act: 'Escalated to Murva', who: 'Rohan Mehta', from: 'draft', to: 'draft', comment: 'customer chasing' }),
    event(4, { act: 'Sent back', who: 'Aditi Rao', from: 'pending_approval', comment: 'wrong ledger' }),
    event(5, { act: 'Approved by finance', who: 'Aditi Rao', from: 'pending_approval', to: 'approved', comment: 'hidden' }),
    event(6, { act: 'Nimbus change', bizId: 'b-nimbus' }), // another partner's business
  ];
  await reset(h, { documents: [], audit: events });
  const page = await openConsole(h);
  await page.click('.tab:has-text("Audit Log")');
  await visible(page, '.card .tl-item');
  const titles = () => page.locator('.card .tl-t').allInnerTexts();
  const search = page.locator('input[type="search"]');
  const biz = page.locator('.toolbar select');

  const cases = [
    // business, search → events shown (newest first)
    ['all', '', [1, 2, 3, 4, 5]],
    ['all', 'slf/cn/0099', [2]], // in meta only
    ['all', '  VIKRAM ', [1]], // who, trimmed, any case
    ['all', 'escalated', [3]], // act
    ['all', 'FINANCE_EMAIL', [1]], // a meta value
    ['all', 'wrong ledger', []], // comments are not searched
    ['b-saffron', '', [2]],
    ['b-saffron', 'vikram', []],
  ];
  for (const [b, term, ids] of cases) {
    await biz.selectOption(b);
    await search.fill(term);
    const label = `${b} "${term}"`;
    if (ids.length) {
      // The list follows the field when the page has time (the search is deferred).
      const shownIds = async () => (await titles()).map((t) => events.find((e) => t.startsWith(e.act)).id);
      await h.until(async () => JSON.stringify(await shownIds()) === JSON.stringify(ids), 20000).catch(() => {});
      assert.deepEqual(await shownIds(), ids, label);
    } else {
      await visible(page, 'text=No audit events match this filter.');
    }
  }

  await biz.selectOption('all');
  await search.fill('');
  const item = (n) => page.locator('.card .tl-item').nth(n);
  // 1: a diff and the business in the meta line; its comment-free body.
  const when = String.raw`\d{2} [A-Z][a-z]{2} \d{4}, \d{2}:\d{2} (am|pm)`;
  assert.match(
    await item(0).innerText(),
    new RegExp(
      `^Finance approver changed\nVikram Desai · Bexta · Kestrel Home Goods Pvt Ltd · ${when}\n` +
        String.raw`Finance Email: old@kestrel\.example→new@kestrel\.example$`,
    ),
  );
  // 3: from equal to to, so no arrow and, both being given, no comment.
  assert.equal((await item(2).locator('.tl-t').innerText()).trim(), 'Escalated to Murva');
  assert.doesNotMatch(await item(2).innerText(), /customer chasing/);
  // 4: only `from` given, so its comment shows; 5: a transition with its arrow and no comment.
  assert.match(await item(3).innerText(), /wrong ledger/);
  assert.match(await item(4).locator('.tl-t').innerText(), /Approved by finance\s*Pending Review → Approved/);
  assert.doesNotMatch(await item(4).innerText(), /hidden/);
});

test('audit log: an event without a time or a role ends its meta line at its last text', async () => {
  await reset(h, {
    documents: [],
    audit: [event(1, { t: '' }), event(2, { t: 'not a time', roleLabel: '' }), event(3, { who: '', roleLabel: '' })],
  });
  const page = await openConsole(h);
  await page.click('.tab:has-text("Audit Log")');
  await visible(page, '.card .tl-item');
  const metas = (await page.locator('.card .tl-meta').allInnerTexts()).sort();
  assert.equal(metas.length, 3);
  assert.match(metas[0], /^Kestrel Home Goods Pvt Ltd · \d{2} [A-Z][a-z]{2} \d{4}, \d{2}:\d{2} (am|pm)$/);
  assert.deepEqual(metas.slice(1), ['Murva AI · Kestrel Home Goods Pvt Ltd', 'Murva AI · System · Kestrel Home Goods Pvt Ltd']);
});

test('audit log: at most 120 events, read each time the tab is shown, empty when the read fails', async () => {
  const many = Array.from({ length: 200 }, (_, i) => event(i + 1, { act: `Event ${i + 1}` }));
  await reset(h, { documents: [], audit: many });
  const page = await openConsole(h);
  const since = lastSeq(h);
  await page.click('.tab:has-text("Audit Log")');
  await visible(page, '.card .tl-item');
  assert.equal(await page.locator('.card .tl-item').count(), 120);
  assert.equal(await page.locator('.card .tl-t').first().innerText(), 'Event 1');
  assert.equal(await page.locator('.card .tl-t').last().innerText(), 'Event 120');
  // A search narrows the whole log, not the 120 on screen.
  await page.fill('input[type="search"]', 'event 19');
  const nineties = Array.from({ length: 10 }, (_, i) => `Event ${190 + i}`);
  assert.deepEqual(await page.locator('.card .tl-t').allInnerTexts(), ['Event 19', ...nineties]);

  // Shown again: read again, with the search and the business filter cleared.
  h.service.state.addFault({ method: 'GET', path: '/api/audit-log', status: 500, times: 1 });
  await page.click('.tab:has-text("Documents")');
  await page.click('.tab:has-text("Audit Log")');
  await visible(page, 'text=No audit events match this filter.');
  assert.equal(await page.inputValue('input[type="search"]'), '');
  await page.click('.tab:has-text("Documents")');
  await page.click('.tab:has-text("Audit Log")');
  await visible(page, '.card .tl-item');
  const reads = requests(h, { since }).filter((r) => r.path === '/api/audit-log');
  assert.equal(reads.length, 3);
});

test('audit log of the demo service: document histories and business changes, newest first', async () => {
  await reset(h, { settings: {} }); // the fixtures, moved to now
  const page = await openConsole(h);
  await picture(page, 'documents');
  await page.click('.tab:has-text("Audit Log")');
  await visible(page, '.card .tl-item');
  assert.equal(await page.locator('.card .tl-item').count(), 120);
  await page.fill('input[type="search"]', 'finance_email');
  await visible(page, '.tl-t:has-text("Finance approver removed")');
  assert.match(
    await page.locator('.tl-item', { hasText: 'Finance approver removed' }).innerText(),
    /Finance Email: finance@tidewaynaturals\.example→∅/,
  );
  await picture(page, 'audit');
});
