'use strict';
// One action per click: a second click (or key) that lands before the screen has redrawn the
// busy button starts nothing. Both events are dispatched in one task, so the page gets no turn
// to draw in between, as on a busy machine.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { lastSeq, requests } = require('./data-helpers');
const { openApp, visible } = require('./entry-helpers');
const { openFinance } = require('./finance-helpers');
const { business, doc, reset, openAdmin, openTab } = require('./admin-page');
const { DEMO } = require('../dev/service-helpers');

const h = useHarness();
afterEach(() => h.service.state.reset());

// Clicks (or presses) twice in one task.
const twice = (page, selector, how = 'click') =>
  page.$eval(
    selector,
    (el, kind) => {
      for (let i = 0; i < 2; i++) {
        if (kind === 'click') el.click();
        else window.dispatchEvent(new KeyboardEvent('keydown', { key: kind, bubbles: true }));
      }
    },
    how,
  );

const ROWS = [
  {
    name: 'brand operations: Fetch debit note',
    async open() {
      const page = await openApp(h, { who: 'brand_ops', native: false });
      await visible(page, 'button:has-text("Fetch debit note")');
      return page;
    },
    act: (page) => twice(page, 'button[title="Pull the next debit note from the source"]'),
    request: 'POST /api/debit-notes/fetch',
    done: (page) => visible(page, 'button:has-text("Fetch debit note")'),
  },
  {
    name: 'finance review: Approve & post',
    async open() {
      const page = await openFinance(h);
      await page.click('[data-doc="1008"]');
      await visible(page, 'button:has-text("Approve & post")');
      return page;
    },
    act: (page) => twice(page, '.review-actionbar .btn-primary'),
    request: 'POST /api/credit-notes/1008/approve',
  },
  {
    name: 'finance review: the A key',
    async open() {
      const page = await openFinance(h);
      await page.click('[data-doc="1008"]');
      await visible(page, 'button:has-text("Approve & post")');
      return page;
    },
    act: (page) => twice(page, 'body', 'a'),
    request: 'POST /api/credit-notes/1008/approve',
  },
  {
    name: 'operator approval queue: Approve',
    async open() {
      await reset(h, { businesses: [business('b-alpha', 'Alpha Retail')], documents: [doc(1)] });
      const page = await openAdmin(h);
      await openTab(page, 'Approval Queue');
      await visible(page, '[data-doc="1"] .btn-primary');
      return page;
    },
    act: (page) => twice(page, '[data-doc="1"] .btn-primary'),
    request: 'POST /api/admin/debit-notes/1/approve',
  },
  {
    name: 'sign-in: Sign in',
    async open() {
      const page = await openApp(h, { native: false });
      await page.fill('input[type=email]', DEMO.finance[0]);
      await page.fill('input[type=password]', DEMO.finance[1]);
      return page;
    },
    act: (page) => twice(page, 'button[type=submit]'),
    request: 'POST /api/auth/login',
  },
];

for (const row of ROWS) {
  test(`a double click takes one action: ${row.name}`, async () => {
    const page = await row.open();
    const since = lastSeq(h);
    await row.act(page);
    const [method, path] = row.request.split(' ');
    const sent = () => requests(h, { since }).filter((r) => r.method === method && r.path === path);
    await h.until(() => sent().length >= 1);
    if (row.done) await row.done(page);
    // Whatever the second event might have started has had time to arrive.
    await page.waitForTimeout(500);
    assert.equal(sent().length, 1, row.name);
    await h.closePages();
  });
}
