'use strict';
// Lists that say what they hold: before the first document read a workspace says it is loading
// instead of counting zero or saying nothing waits, and a read cut at the newest documents says
// so under the list and, where the service sends how many there are, in the counts.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { openApp, visible } = require('./entry-helpers');
const { tabCounts } = require('./finance-helpers');

const h = useHarness();
afterEach(() => h.service.state.reset());

const note = (id) => ({
  id,
  status: 'pending_approval',
  biz: 'b-kestrel',
  dnNo: `DN-${id}`,
  cnNo: `CN-${id}`,
  invoice: `INV-${id}`,
  amount: 1000 + id,
  createdAt: new Date(Date.now() - id * 60000).toISOString(),
  lines: [{ sku: 'S', desc: 'Towel', tallyItem: 'Towel', qty: 1, unit: 'Nos', rate: 1000, gst: 12 }],
  confidence: 0.9,
});
const notes = (n) => Array.from({ length: n }, (_, i) => note(i + 1));

const isDocumentRead = (args) => /\/api\/documents\?/.test(args.url);
const cutNote = (page) => page.locator('[data-list-cut]').innerText();
const tabLabel = (page, label) =>
  page.locator('.tabs .tab', { hasText: label }).first().innerText().then((t) => t.replace(/\s+/g, ' ').trim());

// Each workspace before its first document read: what it must not say while the read is held,
// the tabs whose counts it leaves out, and what it shows once the read answers (with the count
// of all three documents where a tab has one).
const BEFORE_READ = [
  {
    who: 'finance',
    stubs: { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' },
    tab: 'To review',
    uncounted: ['Debit notes', 'To review', 'Reviewed'],
    counted: 'To review',
    never: "You're all caught up",
    after: 'text=CN-3',
  },
  {
    who: 'admin',
    stubs: { 'drive.jsx': '' },
    tab: 'Approval Queue',
    uncounted: ['Approval Queue', 'Draft Review', 'All Documents'],
    counted: 'All Documents',
    never: 'Queue is clear',
    after: 'text=Queue is clear',
  },
  { who: 'admin', stubs: { 'drive.jsx': '' }, tab: null, uncounted: [], never: 'At Murva admin gate', after: 'text=Operations overview' },
  {
    who: 'bexta',
    stubs: { 'drive.jsx': '', 'admin.jsx': '' },
    tab: null,
    uncounted: ['Documents'],
    counted: 'Documents',
    never: 'No documents',
    after: 'text=CN-3',
  },
  {
    who: 'brand_ops',
    stubs: { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' },
    tab: null,
    uncounted: [],
    never: 'No debit notes in this view.',
    after: 'text=DN-3',
  },
];

test('until the first document read answers, each workspace says it is loading and counts nothing', async () => {
  for (const c of BEFORE_READ) {
    const where = `${c.who} ${c.tab || 'first view'}`;
    await h.service.state.reset({ documents: notes(3), exceptions: [] });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const page = await openApp(h, {
      who: c.who,
      stubs: c.stubs,
      handlers: {
        async api_fetch(args, perform) {
          if (isDocumentRead(args)) await held;
          return perform();
        },
      },
    });
    await page.setViewportSize({ width: 1280, height: 900 });
    await visible(page, '.tabs .tab', 40000);
    if (c.tab) await page.locator('.tabs .tab', { hasText: c.tab }).first().click();
    await visible(page, '[data-loading]');
    assert.equal(await page.locator('[data-loading]').innerText(), 'Loading your documents…', where);
    const counts = Object.fromEntries(await tabCounts(page));
    assert.deepEqual(
      c.uncounted.map((label) => [label, counts[label]]),
      c.uncounted.map((label) => [label, '']),
      where,
    );
    assert.equal(await page.getByText(c.never).count(), 0, where);
    assert.equal(await page.locator('[data-list-cut]').count(), 0, where);

    release();
    await visible(page, c.after);
    assert.equal(await page.locator('[data-loading]').count(), 0, where);
    if (c.counted) assert.equal(Object.fromEntries(await tabCounts(page))[c.counted], '3', where);
    await page.close();
  }
});

// Each workspace's list and count over a read that holds the newest 100 of 105 documents, and
// over a full read of a service that does not say how many there are: the count of all
// documents is the service's total or "100+", a count of some of them (`part`) a lower bound.
const CONSOLES = [
  {
    who: 'finance',
    stubs: { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' },
    tab: 'To review',
    count: null,
    part: 'To review',
  },
  { who: 'brand_ops', stubs: { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' }, tab: null, count: null },
  { who: 'admin', stubs: { 'drive.jsx': '' }, tab: 'All Documents', count: 'All Documents' },
  { who: 'bexta', stubs: { 'drive.jsx': '', 'admin.jsx': '' }, tab: null, count: 'Documents' },
];

test('a read cut at the newest documents says so in every workspace, with the total where known', async () => {
  for (const c of CONSOLES) {
    for (const withTotal of [true, false]) {
      const where = `${c.who}, ${withTotal ? 'with' : 'without'} total`;
      await h.service.state.reset({ documents: notes(105), exceptions: [] });
      const page = await openApp(h, {
        who: c.who,
        stubs: c.stubs,
        handlers: {
          async api_fetch(args, perform) {
            const answer = await perform();
            if (withTotal || !isDocumentRead(args) || answer.status !== 200) return answer;
            const body = JSON.parse(Buffer.from(answer.body_b64, 'base64').toString());
            delete body.total;
            return { ...answer, body_b64: Buffer.from(JSON.stringify(body)).toString('base64') };
          },
        },
      });
      await page.setViewportSize({ width: 1280, height: 900 });
      await visible(page, '.tabs .tab', 40000);
      if (c.tab) await page.locator('.tabs .tab', { hasText: c.tab }).first().click();
      await visible(page, '[data-list-cut]');
      assert.equal(
        await cutNote(page),
        withTotal
          ? 'Showing the newest 100 of 105 documents — older ones are not listed here.'
          : 'Showing the newest 100 documents — older ones are not listed here.',
        where,
      );
      if (c.count) assert.equal(await tabLabel(page, c.count), `${c.count} ${withTotal ? '105' : '100+'}`, where);
      if (c.part) assert.equal(await tabLabel(page, c.part), `${c.part} 100+`, where);
      await page.close();
    }
  }
});
