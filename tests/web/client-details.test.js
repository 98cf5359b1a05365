'use strict';
// Smaller promises of the screens: an audit search that does not re-read the history
// on each key, why Create account is not offered, the onboarding's Refresh while it asks, the
// operator's tabs on one line at 1024 px, service texts that close what they open, and the
// approval page at the substitute's own origin.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { openApp, visible } = require('./entry-helpers');
const { business, doc, reset, openAdmin, openTab } = require('./admin-page');
const bexta = require('./bexta-page');
const { start } = require('../../dev/service/service');
const { WEB_ROOT } = require('./webroot');

const h = useHarness();
afterEach(() => h.service.state.reset());

test('audit log: the search key of each event is built once per answer, not per key', async () => {
  const events = Array.from({ length: 60000 }, (_, i) => ({
    id: i + 1,
    act: i === 40000 ? 'Voucher number set' : `Event ${i + 1}`,
    bizId: 'b-kestrel',
    who: 'Murva AI',
    roleLabel: 'System',
    t: new Date(Date.now() - i * 1000).toISOString(),
    diff: {},
    comment: '',
    meta: i === 40000 ? { cnNo: 'KHG/CN/9999' } : { n: i },
  }));
  await bexta.reset(h, { documents: [], audit: events });
  const page = await bexta.openConsole(h);
  await page.click('.tab:has-text("Audit Log")');
  await visible(page, '.card .tl-item');
  await page.evaluate(() => {
    const inner = JSON.stringify;
    window.__stringified = 0;
    JSON.stringify = (...args) => {
      window.__stringified += 1;
      return inner(...args);
    };
  });
  await page.locator('input[type="search"]').pressSequentially('khg/cn/9999', { delay: 20 });
  await page.waitForFunction(() => document.querySelectorAll('.card .tl-item').length === 1);
  assert.equal(await page.locator('.card .tl-t').innerText(), 'Voucher number set');
  assert.ok((await page.evaluate(() => window.__stringified)) < 100, 'no event is turned into text again');
});

test('sign-up says why Create account is not offered yet', async () => {
  const page = await openApp(h, { native: false });
  await page.click('text=Create an account');
  const why = page.locator('[data-missing]');
  const rows = [
    ['', '', '', null],
    ['me@company', '', '', 'Enter your full work email, like name@company.com.'],
    ['me@company.com', 'short-pw1', '', 'The password needs at least 10 characters (9 so far).'],
    ['me@company.com', 'long-enough-pw', '', 'Re-enter the password to confirm it.'],
    ['me@company.com', 'long-enough-pw', 'long-enough-p', null],
    ['me@company.com', 'long-enough-pw', 'long-enough-pw', null],
  ];
  const inputs = page.locator('form input');
  for (const [email, password, confirm, line] of rows) {
    await inputs.nth(0).fill(email);
    await inputs.nth(1).fill(password);
    await inputs.nth(2).fill(confirm);
    if (line === null) assert.equal(await why.count(), 0, JSON.stringify([email, password, confirm]));
    else assert.equal(await why.innerText(), line);
  }
});

test('onboarding: Refresh reads Checking… until TallyPrime has answered', async () => {
  let answer;
  const page = await openApp(h, {
    who: 'nimbus',
    clock: true,
    handlers: {
      tally_companies_json: () =>
        new Promise((resolve, reject) => (answer = { resolve, reject })),
    },
  });
  await visible(page, 'text=Log out');
  // The first read in flight is the one a click waits for.
  await h.until(() => answer);
  answer.reject('TallyPrime is not running');
  await visible(page, 'text=Open your company in Tally');
  answer = null;
  const button = page.locator('button:has-text("Refresh"), button:has-text("Checking…")');
  await button.click();
  await h.until(() => answer);
  assert.equal(await button.innerText(), 'Checking…');
  assert.equal(await button.isDisabled(), true);
  answer.reject('TallyPrime is not running');
  await page.locator('button:has-text("Refresh")').waitFor();
});

test("the operator's tabs stay on one line at 1024 px", async () => {
  await reset(h, { businesses: [business('b-alpha', 'Alpha Retail')], documents: [doc(1), doc(2, { status: 'draft' })] });
  const page = await openAdmin(h);
  await visible(page, '.tabs .tab .tcount');
  const lines = () =>
    page.$$eval('.tabs .tab', (tabs) => ({
      tops: new Set(tabs.map((t) => Math.round(t.getBoundingClientRect().top))).size,
      heights: new Set(tabs.map((t) => Math.round(t.getBoundingClientRect().height))).size,
      height: Math.round(tabs[0].getBoundingClientRect().height),
    }));
  const wide = await lines();
  await page.setViewportSize({ width: 1024, height: 768 });
  assert.deepEqual(await lines(), wide);
  assert.deepEqual([wide.tops, wide.heights], [1, 1]);
});

test('service texts close the direction overrides they open', async () => {
  await reset(h, {
    businesses: [business('b-alpha', 'Alpha Retail')],
    documents: [doc(1, { dnNo: 'DN\u202e/1', invoice: 'INV\u202b/2\u2067x', fetched: 'Portal\u202c\u202d' })],
  });
  const page = await openAdmin(h);
  await openTab(page, 'Approval Queue');
  await visible(page, '[data-doc="1"] bdi');
  const texts = await page.$$eval('[data-doc="1"] bdi', (all) => all.map((b) => b.textContent));
  assert.deepEqual(texts, ['DN\u202e/1\u202c', 'INV\u202b/2\u2067x\u2069\u202c', 'Portal\u202c\u202d\u202c']);
  assert.match(await page.locator('[data-doc="1"]').innerText(), /line item · Portal/);
});

test('the approval link opens at the substitute service itself', async () => {
  const svc = await start({ port: 0, webRoot: WEB_ROOT });
  try {
    const pending = svc.state.documents.find((d) => d.status === 'pending_approval');
    const made = await (
      await fetch(`${svc.url}/__dev/approval-links`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ doc_id: pending.id }),
      })
    ).json();
    const page = await h.open({ native: false });
    await page.goto(svc.url + made.path);
    await visible(page, 'button:has-text("Approve")');
    assert.ok(svc.state.requests.some((r) => r.path === `/api/approvals/${made.token}`));
  } finally {
    await svc.close();
  }
});
