'use strict';
// The document detail drawer: its seven stages, when it reads the credit-note detail, the
// numbering and the draft XML, and its read-only (partner) and editable (operator) modes.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { requests, lastSeq } = require('./data-helpers');
const { visible } = require('./entry-helpers');
const { reset, doc, accounting, openConsole, picture } = require('./bexta-page');

const h = useHarness();
afterEach(() => h.service.state.reset());

const drawer = (page) => page.locator('aside[role="dialog"]');
const detailReads = (h, id, since) =>
  requests(h, { since }).filter((r) => r.method === 'GET' && r.path === `/api/credit-notes/${id}`);

async function open(page, id) {
  await page.click(`tr[data-doc="${id}"]`);
  await drawer(page).waitFor();
}

async function close(page) {
  await page.keyboard.press('Escape');
  await drawer(page).waitFor({ state: 'detached' });
}

const event = (n, label, from, to, actor, roleLabel, extra = {}) => ({
  id: `h-${n}`,
  label,
  from,
  to,
  actor,
  roleLabel,
  ts: new Date(Date.now() - (4 - n) * 3600000).toISOString(),
  diff: {},
  comment: '',
  ...extra,
});

const stages = (page) =>
  drawer(page)
    .locator('[data-card="timeline"] .tl-item')
    .evaluateAll((items) =>
      items.map((i) => [
        i.querySelector('.tl-t').textContent,
        i.dataset.state,
        i.querySelector('.tl-meta') ? i.querySelector('.tl-meta').textContent : '',
      ]),
    );

test('timeline of a cancelled, a pending-approval, a closed and a not yet generated document', async () => {
  await reset(h, {
    documents: [
      doc(21, {
        status: 'cancelled',
        cnNo: 'KHG/CN/21',
        rejectReason: 'Return already credited in December.',
        history: [
          event(1, 'Debit note received', null, 'received', 'Murva AI', 'System'),
          event(2, 'Released to finance review', 'draft', 'pending_approval', 'Sana Pillai', 'Murva admin'),
          event(3, 'Rejected by finance', 'pending_approval', 'cancelled', 'Aditi Rao', 'Finance team', {
            comment: 'Return already credited in December.',
          }),
        ],
      }),
      doc(22, { status: 'pending_approval', cnNo: 'KHG/CN/22' }),
      doc(23, { status: 'closed', cnNo: 'KHG/CN/23', accounting: null }),
      doc(24, { status: 'received', biz: 'b-tideway', fetched: 'From Drive' }),
    ],
  });
  const page = await openConsole(h);
  const approver = 'finance@kestrelhome.example';
  const cases = [
    {
      id: 21,
      title: 'KHG/CN/21',
      badge: 'PROCESSING',
      stages: [
        ['Debit note fetched via API', 'done', 'CWR/DN/21 · Marketplace portal'],
        ['Credit note generated', 'done', 'KHG/CN/21'],
        ['Portal entry created', 'done', 'Linked to KHG/INV/21'],
        ['Finance team notified', 'done', approver],
        ['Rejected by finance', 'failed', 'Return already credited in December.'],
        ['Posted to Tally', 'pending', ''],
        ['Confirmed in Tally', 'pending', ''],
      ],
    },
    {
      id: 22,
      title: 'KHG/CN/22',
      badge: 'PROCESSING',
      stages: [
        ['Debit note fetched via API', 'done', 'CWR/DN/22 · Marketplace portal'],
        ['Credit note generated', 'done', 'KHG/CN/22'],
        ['Portal entry created', 'done', 'Linked to KHG/INV/22'],
        ['Finance team notified', 'done', approver],
        ['Finance review', 'active', 'Pending'],
        ['Posted to Tally', 'pending', ''],
        ['Confirmed in Tally', 'pending', ''],
      ],
    },
    {
      id: 23,
      title: 'KHG/CN/23',
      badge: 'VERIFIED IN TALLY',
      stages: [
        ['Debit note fetched via API', 'done', 'CWR/DN/23 · Marketplace portal'],
        ['Credit note generated', 'done', 'KHG/CN/23'],
        ['Portal entry created', 'done', 'Linked to KHG/INV/23'],
        ['Finance team notified', 'done', approver],
        ['Finance review', 'done', 'Approved'],
        ['Posted to Tally', 'done', ''],
        ['Confirmed in Tally', 'pending', ''], // only a verified note completes it
      ],
    },
    {
      id: 24,
      title: 'CWR/DN/24',
      badge: 'GENERATE CREDIT NOTE',
      stages: [
        ['Debit note fetched via API', 'done', 'CWR/DN/24 · From Drive'],
        ['Credit note generated', 'pending', 'Awaiting Murva admin gate'],
        ['Portal entry created', 'pending', 'Linked to KHG/INV/24'],
        ['Finance team notified', 'pending', 'No approver configured'],
        ['Finance review', 'pending', 'Pending'],
        ['Posted to Tally', 'pending', ''],
        ['Confirmed in Tally', 'pending', ''],
      ],
    },
  ];
  for (const c of cases) {
    await open(page, c.id);
    const d = drawer(page);
    assert.equal(await d.locator('.dr-head > div > div').first().innerText(), c.title, c.id);
    assert.equal(await d.locator('.badge').first().innerText(), c.badge, c.id);
    assert.deepEqual(await stages(page), c.stages, c.id);
    if (c.id === 21) {
      assert.match(await d.locator('.dr-head').innerText(), /Kestrel Home Goods Pvt Ltd · against KHG\/INV\/21/);
      assert.equal(
        await d.locator('.hint', { hasText: 'Rejected.' }).innerText(),
        'Rejected. Return already credited in December. No further action available from here.',
      );
      const dot = d.locator('[data-state="failed"] .tl-dot');
      assert.equal(await dot.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(192, 57, 43)');
      assert.equal(await d.locator('.node.fail').count(), 1);
      assert.equal(await d.locator('[data-blurb]').innerText(), 'Rejected / cancelled');
      await drawer(page).locator('[data-card="write-preview"]').waitFor();
      await picture(page, 'drawer');
      const scrollTo = (selector) => () =>
        d.locator(selector).evaluate((e) => e.scrollIntoView({ block: 'start' }));
      await picture(page, 'drawer-write-preview', async () => {
        await d.locator('[data-card="write-preview"] summary').click();
        await scrollTo('[data-card="write-preview"]')();
      });
      await picture(page, 'drawer-timeline', scrollTo('[data-card="timeline"]'));
    }
    await close(page);
  }
});

test('no detail request without a credit note; one as soon as a credit note appears', async () => {
  await reset(h, { documents: [doc(31, { status: 'validated' })] });
  const page = await openConsole(h);
  const since = lastSeq(h);
  await open(page, 31);
  assert.equal(await drawer(page).locator('.dr-head > div > div').first().innerText(), 'CWR/DN/31');
  await page.waitForTimeout(500);
  assert.equal(detailReads(h, 31, since).length, 0);
  assert.equal(await drawer(page).locator('[data-card="write-preview"]').count(), 0);

  // The service drafts it; the next refresh hands the drawer the document with its number.
  const stored = h.service.state.document(31);
  Object.assign(stored, { status: 'pending_approval', cnNo: 'KHG/CN/31' });
  stored.accounting = accounting(stored, { draft_xml: '<ENVELOPE/>' });
  const refresh = async () => {
    await page.setHidden(true);
    await page.setHidden(false);
  };
  await refresh();
  await drawer(page).locator('[data-card="write-preview"]').waitFor();
  assert.equal(await drawer(page).locator('.dr-head > div > div').first().innerText(), 'KHG/CN/31');
  assert.equal(detailReads(h, 31, since).length, 1);

  // Later refreshes move the stages on but do not read the detail again.
  Object.assign(stored, { status: 'approved' });
  await refresh();
  await visible(page, '[data-card="timeline"] .tl-item[data-state="done"]:has-text("Finance review")');
  await page.waitForTimeout(300);
  assert.equal(detailReads(h, 31, since).length, 1);

  // A failed read leaves the cards unloaded: no posting badge, no write preview, no history.
  await close(page);
  h.service.state.addFault({ method: 'GET', path: '/api/credit-notes/31', status: 500, times: 1 });
  await open(page, 31);
  await page.waitForTimeout(500);
  assert.equal(detailReads(h, 31, since).length, 2);
  const d = drawer(page);
  assert.equal(await d.locator('[data-card="voucher"] .badge').count(), 0);
  assert.equal(await d.locator('[data-card="write-preview"]').count(), 0);
  assert.equal(await d.locator('text=Full history').count(), 0);
  assert.match(await d.locator('.tally-vch').innerText(), /No\. KHG\/CN\/31/);
});

test('numbering, the draft XML and history diffs, all shown as text', async () => {
  const xml = '<ENVELOPE><img src="x" onerror="window.__xss=1"><b>bold</b></ENVELOPE>';
  const marked = doc(41, { status: 'pending_approval', cnNo: 'KHG/CN/41' });
  marked.accounting = accounting(marked, { draft_xml: xml });
  marked.history = [
    {
      id: 'h-41-1',
      label: 'Draft corrected',
      from: 'pending_approval',
      to: 'pending_approval',
      actor: 'Sana Pillai',
      roleLabel: 'Murva admin',
      ts: new Date().toISOString(),
      diff: { narration: { from: '<i>old</i>', to: { note: '<script>window.__xss=2</script>' } } },
      comment: '',
    },
  ];
  const numbered = (id, numbering) => {
    const d = doc(id, { status: 'pending_approval', cnNo: `KHG/CN/${id}` });
    d.accounting = accounting(d, { numbering });
    return d;
  };
  await reset(h, {
    documents: [
      marked,
      numbered(42, { number: 'KHG/CN/42', source: 'series', last_number: '', missing: false }),
      numbered(43, { number: 'KHG/CN/43', source: 'manual', last_number: 'KHG/CN/40', missing: false }),
      numbered(44, { number: '', source: 'series', missing: true }),
    ],
  });
  const page = await openConsole(h);

  await open(page, 41);
  const d = drawer(page);
  await d.locator('[data-card="write-preview"]').waitFor();
  assert.equal(
    await d.locator('[data-numbering]').innerText(),
    "Voucher number KHG/CN/41 — continues the brand's own series (last in Tally: KHG/CN/25-26/0099).",
  );
  await d.locator('summary:has-text("Draft import XML — exactly what will be sent to Tally")').click();
  assert.equal(await d.locator('[data-card="write-preview"] pre').textContent(), xml);
  assert.equal(await d.locator('img, script, b:has-text("bold"), i:has-text("old")').count(), 0);
  assert.match(
    await d.locator('.card', { hasText: 'Full history' }).innerText(),
    /Narration: <i>old<\/i>→\{"note":"<script>window.__xss=2<\/script>"\}/,
  );
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.match(
    await d.locator('[data-card="voucher"]').innerText(),
    new RegExp(
      'Downstream impact: Cartwheel Retail Pvt Ltd \\(Accounts Receivable\\) is reduced by ₹1,050 — ' +
        'Tally applies this automatically when the voucher posts\\.',
    ),
  );
  assert.equal(await d.locator('[data-card="voucher"] .badge').first().innerText(), 'PREVIEW');
  await close(page);

  const numbering = [
    [42, "Voucher number KHG/CN/42 — continues the brand's own series."],
    [43, 'Voucher number KHG/CN/43 — set manually by Murva admin.'],
  ];
  for (const [id, line] of numbering) {
    await open(page, id);
    await drawer(page).locator('[data-numbering]').waitFor();
    assert.equal(await drawer(page).locator('[data-numbering]').innerText(), line);
    await close(page);
  }
  await open(page, 44);
  await drawer(page).locator('[data-card="write-preview"]').waitFor();
  assert.match(
    await drawer(page).locator('[data-card="write-preview"] .hint').innerText(),
    /^No voucher number\. The brand's Tally shows no credit-note series to continue/,
  );
  assert.equal(await drawer(page).locator('[data-numbering]').count(), 0);
});

test('the partner reads the ops badge and a read-only voucher; the operator edits it', async () => {
  const note = doc(51, { status: 'pending_approval', cnNo: 'KHG/CN/51' });
  await reset(h, { documents: [note] });
  let page = await openConsole(h);
  await open(page, 51);
  let d = drawer(page);
  await d.locator('[data-card="write-preview"]').waitFor();
  assert.equal(await d.locator('.badge').first().innerText(), 'PROCESSING');
  assert.equal(await d.locator('.tv-edit-bar, .tv-edit-inp, .tv-edit-sel').count(), 0);
  assert.equal(requests(h).filter((r) => r.path.endsWith('/ledger-options')).length, 0);
  await h.closePages();

  // The operator console opens the same drawer with `admin`.
  page = await openOperator(h);
  await page.evaluate(async () => {
    const { items } = await api.get('/api/documents?page_size=100');
    const el = document.body.appendChild(document.createElement('div'));
    const biz = { id: 'b-kestrel', name: 'Kestrel Home Goods Pvt Ltd', short: 'KH', color: '#2f6f5e', email: '' };
    ReactDOM.createRoot(el).render(React.createElement(BextaDrawer, { doc: items[0], biz, admin: true, onClose() {} }));
  });
  d = drawer(page);
  await d.locator('.tv-edit-bar').waitFor();
  assert.equal(await d.locator('.badge').first().innerText(), 'PENDING REVIEW');
  await h.until(() => requests(h).some((r) => r.path === '/api/credit-notes/51/ledger-options'));

  // A saved edit replaces the detail: the new XML and the edit in the full history.
  await d.locator('.tv-narr textarea').fill('Return of five cushion covers');
  await d.locator('.tv-narr textarea').blur();
  await visible(page, 'aside .card:has-text("Full history") .tl-t:has-text("Draft corrected")');
  await d.locator('summary:has-text("Draft import XML")').click();
  assert.match(await d.locator('[data-card="write-preview"] pre').textContent(), /Return of five cushion covers/);
});

// An operator's page: the operator console itself is left out, the drawer is drawn alone.
async function openOperator(h) {
  const page = await openConsole(h, 'admin');
  await page.waitForFunction(() => typeof window.BextaDrawer === 'function');
  return page;
}
