'use strict';
// What a rules engine and a keyboard find: axe-core over every view the pictures show, with no
// critical or serious finding but colour contrast (the palette is the design's); each dialog
// takes the focus, keeps Tab inside, closes on Escape and hands the focus back; rows that open
// something do so from the keyboard; the account menu closes on Escape; the review screen's
// heading takes the focus and its steps say where they stand; toasts are heard.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useHarness } = require('./harness');
const { openApp, visible } = require('./entry-helpers');
const { openFinance, openTab } = require('./finance-helpers');
const { openAdmin, reset, business, doc } = require('./admin-page');
const partner = require('./bexta-page');

const h = useHarness();
afterEach(() => h.service.state.reset());

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const FINANCE_ONLY = { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' };

// The critical and serious findings on the page as it stands, one line each.
async function findings(page) {
  await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 4),
    }));
  });
  return violations
    .filter((v) => (v.impact === 'critical' || v.impact === 'serious') && v.id !== 'color-contrast')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.join(', ')}`);
}

const tab = (label) => (page) => openTab(page, label);
const click = (selector, ready) => async (page) => {
  await page.locator(selector).first().click();
  if (ready) await visible(page, ready);
};
const settingsSub = (id) => async (page) => {
  await openTab(page, 'Settings');
  await page.locator(`[data-sub="${id}"]`).first().click();
};

// Each workspace, and the views walked in it one after the other: [name, step to reach it].
const WORKSPACES = [
  {
    name: 'sign-in',
    open: async () => {
      const page = await openApp(h, { native: false });
      await visible(page, 'input[type=email]');
      return page;
    },
    views: [['sign-in', async () => {}]],
  },
  {
    name: 'finance',
    open: () => openFinance(h),
    views: [
      ['debit notes', tab('Debit notes')],
      ['to review', tab('To review')],
      ['review screen', click('[data-doc="1008"]', 'button:has-text("Approve & post")')],
      ['reviewed', async (page) => {
        await page.keyboard.press('Escape');
        await openTab(page, 'Reviewed');
      }],
      ['exceptions', tab('Exceptions')],
      ['docs', tab('Docs')],
      ['notifications', settingsSub('notif')],
      ['team', settingsSub('team')],
      ['ledger mapping', settingsSub('ledgermap')],
      ['profile', async (page) => {
        await page.click('.am-chip');
        await page.click('.am-item:has-text("Profile")');
        await visible(page, '[role=dialog]');
      }],
    ],
  },
  {
    name: 'operator',
    open: async () => {
      await reset(h, {
        businesses: [business('b-alpha', 'Alpha Retail')],
        documents: [doc(1), doc(10, { status: 'draft', cnNo: 'CN/10' }), doc(11, { status: 'pending_approval', cnNo: 'CN/11' })],
      });
      return openAdmin(h);
    },
    views: [
      ['overview', tab('Overview')],
      ['approval queue', tab('Approval Queue')],
      ['verify drawer', click('[data-doc="1"] button:has-text("Verify")', '[role=dialog]')],
      ['draft review', async (page) => {
        await page.keyboard.press('Escape');
        await openTab(page, 'Draft Review');
      }],
      ['all documents', tab('All Documents')],
      ['document drawer', click('.tbl [data-doc]', 'aside.drawer')],
      ['exceptions', async (page) => {
        await page.keyboard.press('Escape');
        await openTab(page, 'Exceptions');
      }],
      ['feedback loops', tab('Feedback Loops')],
      ['tally sync', tab('Tally Sync')],
      ['settings', tab('Settings')],
    ],
  },
  {
    name: 'partner',
    open: async () => {
      await partner.reset(h, { documents: [partner.doc(1), partner.doc(2, { status: 'pending_approval', cnNo: 'CN/2' })] });
      const page = await partner.openConsole(h);
      await visible(page, '.tabs .tab', 40000);
      return page;
    },
    views: [
      ['documents', tab('Documents')],
      ['document drawer', click('.tbl [data-doc]', 'aside.drawer')],
      ['businesses', async (page) => {
        await page.keyboard.press('Escape');
        await openTab(page, 'Businesses');
      }],
      ['audit log', tab('Audit Log')],
    ],
  },
  {
    name: 'brand operations',
    open: async () => {
      const page = await openApp(h, { who: 'brand_ops', stubs: FINANCE_ONLY });
      await visible(page, '.tabs .tab', 40000);
      return page;
    },
    views: [
      ['debit notes', tab('Debit Notes')],
      ['settings', tab('Settings')],
    ],
  },
];

test('no view has a critical or serious finding but colour contrast', async () => {
  const found = [];
  for (const w of WORKSPACES) {
    const page = await w.open();
    await page.setViewportSize({ width: 1280, height: 900 });
    for (const [view, reach] of w.views) {
      await reach(page);
      await page.waitForTimeout(300);
      for (const line of await findings(page)) {
        found.push(`${w.name} / ${view}: ${line}`);
        console.log(found[found.length - 1]);
      }
    }
    await h.closePages();
  }
  assert.deepEqual(found, []);
});

// Whether the focus is in the dialog. Chromium's viewer of a PDF shown in a frame of the dialog
// takes the focus without the page seeing where (its document says <body>): that counts as in
// the dialog when the dialog has such a frame.
const focusIn = (page, selector) =>
  page.evaluate((s) => {
    const box = document.querySelector(s);
    if (!box) return false;
    if (box.contains(document.activeElement)) return true;
    return document.activeElement === document.body && box.querySelector('iframe') !== null;
  }, selector);
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el ? el.outerHTML.slice(0, 80) : null;
  });

// Each dialog as a keyboard meets it: opened, it holds the focus; forty Tabs and as many
// Shift+Tabs never leave it; Escape closes it and the focus is on what opened it again.
const DIALOGS = [
  {
    name: 'profile',
    open: () => openFinance(h),
    opener: '.am-chip',
    async show(page) {
      await page.click('.am-chip');
      await page.click('.am-item:has-text("Profile")');
    },
    dialog: '[role=dialog][aria-label="Profile"]',
  },
  {
    name: 'operator verify dialog',
    open: async () => {
      await reset(h, { businesses: [business('b-alpha', 'Alpha Retail')], documents: [doc(1)] });
      const page = await openAdmin(h);
      await openTab(page, 'Approval Queue');
      return page;
    },
    opener: '[data-doc="1"] button:has-text("Verify")',
    show: (page) => page.locator('[data-doc="1"] button:has-text("Verify")').press('Enter'),
    dialog: '.gate-modal',
  },
  {
    name: 'partner document drawer',
    open: async () => {
      await partner.reset(h, { documents: [partner.doc(1)] });
      const page = await partner.openConsole(h);
      await visible(page, '.tbl [data-doc="1"]');
      return page;
    },
    opener: '.tbl [data-doc="1"]',
    async show(page) {
      await page.focus('.tbl [data-doc="1"]');
      await page.keyboard.press('Enter');
    },
    dialog: 'aside.drawer',
  },
];

test('each dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
  for (const d of DIALOGS) {
    const page = await d.open();
    await d.show(page);
    await visible(page, d.dialog);
    await page.waitForFunction((s) => document.querySelector(s).contains(document.activeElement), d.dialog);
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press(key);
        assert.ok(await focusIn(page, d.dialog), `${d.name}: ${key} ${i + 1} left the dialog for ${await focused(page)}`);
      }
    }
    // Escape in a field keeps what is typed there (the verify dialog's rule): pressed on a button.
    for (let i = 0; i < 20 && !(await page.evaluate(() => document.activeElement.tagName === 'BUTTON')); i++) {
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('Escape');
    await page.locator(d.dialog).waitFor({ state: 'detached' });
    const opener = page.locator(d.opener).first();
    await h
      .until(() => opener.evaluate((el) => el === document.activeElement), 5000)
      .catch(async () => assert.fail(`${d.name}: the focus is on ${await focused(page)}`));
    await h.closePages();
  }
});

test('a Reviewed row and a partner document open from the keyboard; tabs say which one is on', async () => {
  const page = await openFinance(h);
  await openTab(page, 'Reviewed');
  assert.deepEqual(
    await page.$$eval('.tabs[role=tablist] [role=tab]', (tabs) =>
      tabs.filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.firstChild.textContent),
    ),
    ['Reviewed'],
  );
  const row = page.locator('.tbl [data-doc]').first();
  const id = await row.getAttribute('data-doc');
  await row.focus();
  await page.keyboard.press('Enter');
  await visible(page, `[data-review="${id}"]`);
  await h.closePages();

  await partner.reset(h, { documents: [partner.doc(1)] });
  const console = await partner.openConsole(h);
  await visible(console, '.tbl [data-doc="1"]');
  await console.focus('.tbl [data-doc="1"]');
  await console.keyboard.press(' ');
  await visible(console, 'aside.drawer');
});

test('the account menu closes on Escape and hands the focus back to its chip', async () => {
  const page = await openFinance(h);
  await page.focus('.am-chip');
  await page.keyboard.press('Enter');
  await visible(page, '.am-menu');
  await page.keyboard.press('Escape');
  await page.locator('.am-menu').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('am-chip')), true);
});

// The review screen as a screen reader meets it, opened from each list's row by the keyboard:
// the focus on its heading, each step of the progress strip with its state, and the focus back
// on the row once it closes.
const REVIEW_OPENERS = [
  { list: 'To review', row: '[data-doc="1008"]', current: 'Notify Finance' },
  { list: 'Reviewed', row: '.tbl [data-doc]', current: null },
];

test('the review screen takes the focus to its heading, names its steps and gives the focus back', async () => {
  const page = await openFinance(h);
  for (const o of REVIEW_OPENERS) {
    await openTab(page, o.list);
    const row = page.locator(o.row).first();
    const id = await row.getAttribute('data-doc');
    await row.focus();
    await page.keyboard.press('Enter');
    await visible(page, `[data-review="${id}"]`);
    await page.waitForFunction(() => document.activeElement.tagName === 'H1');
    assert.match(await page.evaluate(() => document.activeElement.textContent), /^Review credit note /, o.list);
    const steps = await page.$$eval('.pipe[role=list] [role=listitem] .sr-only', (els) => els.map((e) => e.textContent));
    assert.equal(steps.length, 6, o.list);
    for (const s of steps) assert.match(s, /^.+: (done|current step|not reached yet|failed)$/, o.list);
    if (o.current) assert.ok(steps.includes(o.current + ': current step'), `${o.list}: ${steps.join(' | ')}`);
    await page.keyboard.press('Escape');
    await page.locator(`[data-review="${id}"]`).waitFor({ state: 'detached' });
    await h
      .until(() => page.locator(`[data-doc="${id}"]`).first().evaluate((el) => el === document.activeElement), 5000)
      .catch(async () => assert.fail(`${o.list}: the focus is on ${await focused(page)}`));
  }
});

test('a toast is heard: news in a polite live region, a failure in an assertive one', async () => {
  const page = await openFinance(h);
  await openTab(page, 'Reviewed');
  await page.click('button:has-text("Export to Excel")');
  const saved = page.locator('.toast', { hasText: 'to your Downloads' });
  await saved.waitFor();
  assert.equal(await saved.evaluate((el) => el.closest('[aria-live]').getAttribute('aria-live')), 'polite');
  assert.equal(await saved.getAttribute('aria-hidden'), null);

  h.service.state.addFault({ method: 'GET', path: '/api/credit-notes/export.xlsx', status: 500, times: 1 });
  await page.click('button:has-text("Export to Excel")');
  const failed = page.locator('.toast', { hasText: 'Export unavailable' });
  await failed.waitFor();
  // Seen in the stack, heard once: from the assertive region, which was there before it.
  assert.equal(await failed.getAttribute('aria-hidden'), 'true');
  assert.deepEqual(
    await page.$$eval('[aria-live=assertive]', (els) => els.map((e) => e.textContent)),
    ['Export unavailable'],
  );
});
