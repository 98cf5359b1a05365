'use strict';
// One action per click: a second click (or key) that lands before the screen has redrawn the
// busy button starts nothing. Both events are dispatched in one task, so the page gets no turn
// to draw in between, as on a busy machine. And a real double click (the pointer's two presses,
// the second counted as such) takes one action too, also when the first one's answer came
// before the second press.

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
    button: 'button[title="Pull the next debit note from the source"]',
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
    button: '.review-actionbar .btn-primary',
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
    button: '[data-doc="1"] .btn-primary',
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
    button: 'button[type=submit]',
    request: 'POST /api/auth/login',
  },
];

// Buttons that only a real double click is tried on.
const DOUBLE_CLICK_ROWS = [
  {
    name: 'brand operations: Generate Credit Note',
    async open() {
      // No bound presence: nothing gates the button.
      h.service.state.addFault({
        method: 'GET',
        path: '/api/desktop/presence',
        status: 200,
        body: JSON.stringify({ bound: false, status: null, online: false, company_name: null }),
        content_type: 'application/json',
      });
      const page = await openApp(h, { who: 'brand_ops', native: false });
      await visible(page, 'tr:has(td:text-is("CWR/DN/5520")) button:has-text("Generate Credit Note"):enabled');
      return page;
    },
    button: 'tr:has(td:text-is("CWR/DN/5520")) button',
    request: 'POST /api/debit-notes/1001/generate',
  },
  {
    name: 'operator draft review: Approve & release',
    async open() {
      await reset(h, { businesses: [business('b-alpha', 'Alpha Retail')], documents: [doc(10, { status: 'draft', cnNo: 'CN/10' })] });
      const page = await openAdmin(h);
      await openTab(page, 'Draft Review');
      await visible(page, '[data-doc="10"] button:has-text("Approve & release")');
      return page;
    },
    button: '[data-doc="10"] button:has-text("Approve & release")',
    request: 'POST /api/admin/drafts/10/approve',
  },
];

// A double click as a hand makes it: a press, then a second press counted as the second of a
// double click, a quarter of a second later (well inside a desktop's double-click time), by
// when a quick answer has freed the button again.
async function doubleClick(page, selector) {
  const target = page.locator(selector).first();
  await target.waitFor();
  const box = await target.boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.click(x, y);
  await new Promise((r) => setTimeout(r, 250));
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
}

test('a double click on each action button takes one action', async () => {
  for (const row of [...ROWS, ...DOUBLE_CLICK_ROWS].filter((r) => r.button)) {
    const page = await row.open();
    const since = lastSeq(h);
    await doubleClick(page, row.button);
    const [method, path] = row.request.split(' ');
    const sent = () => requests(h, { since }).filter((r) => r.method === method && r.path === path);
    await h.until(() => sent().length >= 1);
    await page.waitForTimeout(500);
    assert.equal(sent().length, 1, row.name);
    await h.closePages();
    await h.service.state.reset();
  }
});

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
