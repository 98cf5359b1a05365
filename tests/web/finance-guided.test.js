'use strict';
// The finance workspace's guided screens: the walkthrough (its stops driving the tab, the tour
// kept under its storage key across reloads, the spotlight following the tab, the facts while
// the masters sync, the one automatic opening of the ledger mapping, the replica poll that
// stops once fully synced), the ledger mapping (what Confirm sends after each kind of change,
// its selects surviving the presence polls, the sample credit note reaching To review), the
// team (add and reset as sent, refusals shown) and the guides.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useHarness } = require('./harness');
const { visible } = require('./entry-helpers');
const { openFinance, openTab } = require('./finance-helpers');
const { request } = require('../dev/service-helpers');
const { screenshotDir, refreshingScreenshots } = require('../screenshots');

const h = useHarness();
afterEach(() => h.service.state.reset());

const TOUR_KEY = 'murva_tour_v1_u-aditi';
const LEDGERMAPS = require('../../dev/service/fixtures/ledgermaps.json');
const POOLS = LEDGERMAPS.pools;

// The finance user's company, its replica syncing: masters in after `masters` reads of the
// state, vouchers after `vouchers`.
const syncing = (masters, vouchers, seed = {}) => ({
  documents: [],
  replicas: [
    { business_id: 'b-kestrel', provisioned_state: 'ACTIVE', masters_total: 300, vouchers_total: 900, masters_after: masters, vouchers_after: vouchers },
  ],
  ...seed,
});

const replicaReads = () => h.service.state.requests.filter((r) => r.path === '/api/tally/replica/b-kestrel/state').length;
const stored = (page) => page.evaluate((k) => localStorage.getItem(k), TOUR_KEY);
const coach = (page) => page.locator('[data-walkthrough="coach"]');
const onTab = (page) => page.locator('.tabs .tab.on').innerText();
const onSub = (page) => page.locator('[data-sub][aria-pressed="true"]').getAttribute('data-sub');
const drawn = (page) => page.locator('[data-walkthrough]').count();

async function picture(page, name) {
  const dir = process.env.UI_SCREENSHOTS || (refreshingScreenshots() && screenshotDir('web'));
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `finance-${name}.png`) });
}

// The page's request bodies as the native bridge carried them, for `method` and a path end.
function sent(page, method, tail) {
  return page.native.calls
    .filter((c) => c.cmd === 'api_fetch' && c.args.method === method && new URL(c.args.url).pathname.endsWith(tail))
    .map((c) => (c.args.body === null || c.args.body === undefined ? null : JSON.parse(c.args.body)));
}

const boxes = (page) =>
  page.evaluate(() => {
    const box = (sel) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    };
    return { tab: box('.tabs .tab.on'), ring: box('[data-walkthrough="ring"]'), card: box('[data-walkthrough="coach"]') };
  });

// The ring 8 px out at the sides and 6 above and below; the card 14 px under the tab.
async function ringOnTab(page) {
  await page.advance(120);
  await page.waitForTimeout(300); // the ring's and the card's slide
  const { tab, ring, card } = await boxes(page);
  assert.deepEqual(
    [ring.left, ring.top, ring.width, ring.height].map(Math.round),
    [tab.left - 8, tab.top - 6, tab.width + 16, tab.height + 12].map(Math.round),
  );
  assert.equal(Math.round(card.top), Math.round(tab.top + tab.height + 14));
  return { tab, card };
}

test('tour: unreadable state starts it; the stops drive the tab and the key keeps the step across a reload', async () => {
  await h.service.state.reset(syncing(50, 60));
  const page = await openFinance(h, { clock: true, storage: { [TOUR_KEY]: '{not json' } });
  await visible(page, '[data-walkthrough="coach"]');
  assert.match(await coach(page).innerText(), /^Step 1 of 7\s+Debit notes/);
  assert.match(await onTab(page), /^Debit notes/);
  assert.equal(await coach(page).locator('button', { hasText: 'Back' }).count(), 0);
  assert.match(await page.locator('[data-walkthrough="sync"]').innerText(), /^Syncing your Tally books…/);

  await coach(page).locator('button', { hasText: 'Next' }).click();
  await coach(page).locator('text=Step 2 of 7').waitFor();
  assert.match(await onTab(page), /^Drive/);
  assert.deepEqual(JSON.parse(await stored(page)), { step: 1 });

  // The team stop opens Settings → Team, and the spotlight sits on the Settings tab.
  await coach(page).locator('button', { hasText: 'Next' }).click();
  await coach(page).locator('text=Step 3 of 7').waitFor();
  assert.match(await onTab(page), /^Settings/);
  assert.equal(await onSub(page), 'team');
  const wide = await ringOnTab(page);
  assert.equal(Math.round(wide.card.left), Math.round(wide.tab.left - 16));
  await picture(page, 'walkthrough');

  // A narrow window: the ring follows the tab and the card keeps 12 px from the left edge.
  await page.setViewportSize({ width: 360, height: 720 });
  const narrow = await ringOnTab(page);
  assert.equal(Math.round(narrow.card.left), 12);
  await page.setViewportSize({ width: 1280, height: 720 });

  await page.reload();
  await visible(page, '[data-walkthrough="coach"]');
  assert.match(await coach(page).innerText(), /^Step 3 of 7\s+Your team/);
  assert.match(await onTab(page), /^Settings/);

  await coach(page).locator('button', { hasText: 'Back' }).click();
  await coach(page).locator('text=Step 2 of 7').waitFor();
  await coach(page).locator('button', { hasText: 'Skip tour' }).click();
  await visible(page, '[data-walkthrough="facts"]');
  assert.equal(await coach(page).count(), 0);
  assert.match(await page.locator('[data-walkthrough="facts"]').innerText(), /^The oldest writing humans/);
  assert.deepEqual(JSON.parse(await stored(page)), { step: 1, skipped: true });

  await page.locator('[data-walkthrough="facts"] button', { hasText: 'Start tour' }).click();
  await coach(page).locator('text=Step 1 of 7').waitFor();
  assert.match(await onTab(page), /^Debit notes/);
  for (let n = 2; n <= 7; n += 1) {
    await coach(page).locator('button', { hasText: 'Next' }).click();
    await coach(page).locator(`text=Step ${n} of 7`).waitFor();
  }
  assert.match(await onTab(page), /^Docs/);
  await coach(page).locator('button', { hasText: 'Finish' }).click();
  await visible(page, '[data-walkthrough="facts"]');
  assert.deepEqual(JSON.parse(await stored(page)), { step: 6, skipped: false, done: true });
});

test('after the tour: facts while the masters sync, the mapping opens once, the poll ends when fully synced', async () => {
  await h.service.state.reset(syncing(3, 4));
  const page = await openFinance(h, { clock: true, storage: { [TOUR_KEY]: JSON.stringify({ skipped: true }) } });
  await visible(page, '[data-walkthrough="facts"]');
  assert.equal(await coach(page).count(), 0);
  assert.equal(await page.locator('[data-fact]').getAttribute('data-fact'), '0');
  await page.advance(8000);
  await page.locator('[data-fact="1"]').waitFor();
  assert.match(await page.locator('[data-fact]').innerText(), /^Double-entry bookkeeping/);
  await picture(page, 'walkthrough-facts');
  assert.equal(replicaReads(), 2);

  // The third read has the masters in: Settings → Ledger Mapping, once, and nothing drawn.
  await page.advance(2000);
  await page.locator('[data-screen="ledgermap"]').waitFor();
  assert.match(await onTab(page), /^Settings/);
  assert.equal(await onSub(page), 'ledgermap');
  assert.deepEqual(JSON.parse(await stored(page)), { skipped: true, mappingOpened: true });
  assert.equal(await drawn(page), 0);

  // Fully synced on the fourth read: one more read at once, then none.
  await page.advance(5000);
  await h.until(() => replicaReads() === 5);
  await page.advance(20000);
  await page.native.flush();
  assert.equal(replicaReads(), 5);

  await page.reload();
  await openTab(page, 'To review');
  await h.until(() => replicaReads() === 7);
  await page.advance(100);
  assert.match(await onTab(page), /^To review/);
  assert.equal(await drawn(page), 0);
});

test('established accounts never see the walkthrough', async () => {
  const cases = [
    ['one document, masters syncing', syncing(50, 60, { documents: [require('../../dev/service/fixtures/documents.json')[0]] })],
    ['a confirmed binding, no documents', { documents: [] }],
  ];
  for (const [name, seed] of cases) {
    await h.service.state.reset(seed);
    // The replica answers first: until the documents are read the account is not known to
    // be new, so no coach shows and the tab stays.
    h.service.state.addFault({ method: 'GET', path: '/api/documents', delay_ms: 1500, times: 1 });
    const page = await openFinance(h, { clock: true });
    const replicaAnswered = () =>
      page.native.calls.some((c) => c.cmd === 'api_fetch' && c.args.url.endsWith('/state') && 'result' in c);
    await h.until(replicaAnswered);
    await page.waitForTimeout(300);
    assert.equal(await drawn(page), 0, name + ', before the documents');
    assert.match(await onTab(page), /^To review/, name + ', before the documents');
    await h.until(() => replicaReads() >= 1);
    await page.advance(5000);
    await h.until(() => replicaReads() >= 2);
    await page.advance(100);
    assert.equal(await drawn(page), 0, name);
    assert.match(await onTab(page), /^To review/, name);
    await h.closePages();
    await h.service.state.reset();
  }
});

// ---- Ledger mapping -------------------------------------------------------------------------

const STALE = 'a0a0a0a0-0000-4000-8000-00000000dead';
const S = POOLS.sales.map((l) => l.guid);
const T = POOLS.tax.map((l) => l.guid);
const Z = POOLS.party_by_platform.zepto.map((l) => l.guid);
const R = POOLS.round_off.map((l) => l.guid);

function withMap(current, change = {}) {
  return { ...LEDGERMAPS, ...change, maps: { 'b-kestrel': { confirmed: false, current } } };
}

async function openMapping(page) {
  await openTab(page, 'Settings');
  await page.click('[data-sub="ledgermap"]');
}

// A saved map missing the interstate 5 % ledger and the round-off, its local 5 % ledger gone
// from the pool.
const SAVED_SALES = [
  { place: 'local', rate: 5, guid: STALE },
  { place: 'local', rate: 12, guid: S[2] },
  { place: 'interstate', rate: 12, guid: S[5] },
  { place: 'local', rate: 18, guid: S[3] },
  { place: 'interstate', rate: 18, guid: S[6] },
];
const SAVED_TAX = [
  { head: 'CGST', guid: T[0] },
  { head: 'SGST', guid: T[1] },
  { head: 'IGST', guid: T[2] },
];

const grid = (page, name, key) => page.locator(`[data-grid="${name}"] [data-key="${key}"] select`);

test('ledger map: each kind of change as Confirm sends it; the selects outlive the polls; the sample lands in To review', async () => {
  await h.service.state.reset({
    ledgermaps: withMap({
      sales: SAVED_SALES,
      tax: [...SAVED_TAX, { head: 'Cess', guid: T[3] }],
      party: [{ platform: 'blinkit', state: '27', guid: POOLS.party_by_platform.blinkit[0].guid }],
      cost_centre: [{ platform: 'blinkit', name: 'Quick Commerce' }],
      round_off: null,
    }),
  });
  const page = await openFinance(h, { clock: true });
  await openMapping(page);
  await page.locator('[data-screen="ledgermap"]').waitFor();
  // A saved ledger no longer in the pool stays chosen as the current selection.
  assert.equal(await grid(page, 'sales', 'local:5').inputValue(), STALE);
  assert.equal(await grid(page, 'sales', 'local:5').locator('option:checked').innerText(), '(current selection)');
  assert.match(await page.locator('[data-status="incomplete"]').innerText(), /\(Sales \(interstate 5%\), Round-off\)/);
  assert.equal(await page.locator('[data-platform="blinkit"]').getAttribute('class'), 'btn btn-sm btn-primary');
  await picture(page, 'ledgermap');

  // A choice being made survives two presence polls: the same element, the same value.
  await grid(page, 'sales', 'interstate:5').selectOption(S[4]);
  await grid(page, 'sales', 'interstate:5').evaluate((el) => (el.__probe = true));
  const polls = () => page.native.calls.filter((c) => c.result && c.args.url && c.args.url.endsWith('/api/desktop/presence')).length;
  const before = polls();
  await page.advance(1500);
  await page.advance(1500);
  await h.until(() => polls() >= before + 2);
  await page.advance(100);
  assert.deepEqual(await grid(page, 'sales', 'interstate:5').evaluate((el) => [el.__probe === true, el.value]), [true, S[4]]);

  await grid(page, 'tax', 'Cess').selectOption('');
  await grid(page, 'party', 'blinkit:27').selectOption('');
  await page.click('[data-platform="zepto"]');
  assert.match(await page.locator('[data-pool-size]').innerText(), /^3 Zepto ledgers$/);
  await grid(page, 'party', 'zepto:29').selectOption(Z[1]);
  await grid(page, 'cost_centre', 'blinkit').selectOption('');
  await grid(page, 'cost_centre', 'zepto').selectOption('Marketplaces');
  await page.locator('[data-grid="round_off"] select').selectOption(R[0]);
  // Back on Blinkit, its cleared choice stays cleared.
  await page.click('[data-platform="blinkit"]');
  assert.equal(await grid(page, 'party', 'blinkit:27').inputValue(), '');

  await page.click('button:has-text("Confirm mapping")');
  await visible(page, '[data-saved]');
  assert.deepEqual(sent(page, 'POST', '/ledger-map'), [
    {
      // Kept rows in their order (the stale ledger sent again), the new one after them.
      sales: [...SAVED_SALES, { place: 'interstate', rate: 5, guid: S[4] }],
      tax: SAVED_TAX,
      party: [{ platform: 'zepto', state: '29', guid: Z[1] }],
      cost_centre: [
        { platform: 'blinkit', name: '' },
        { platform: 'zepto', name: 'Marketplaces' },
      ],
      round_off: { guid: R[0] },
    },
  ]);

  // Complete now: the sample is listed at once when To review shows.
  await page.click('button:has-text("Add a sample credit note to review")');
  await page.locator('.tabs .tab.on', { hasText: 'To review' }).waitFor();
  assert.equal(await page.locator('[data-doc] span:text-is("SAMPLE")').count(), 1);
  assert.deepEqual(sent(page, 'POST', '/sample-cn'), [null]);
});

test('ledger map: load failure with Retry, no cost centres and no Blinkit, a failed save keeps the choices', async () => {
  await h.service.state.reset({
    ledgermaps: withMap(
      { sales: [], tax: [], party: [], cost_centre: [{ platform: 'zepto', name: 'Marketplaces' }], round_off: null },
      {
        platforms: ['zepto', 'instamart'],
        pools: { ...POOLS, cost_centres: [], party_by_platform: { zepto: POOLS.party_by_platform.zepto } },
      },
    ),
  });
  h.service.state.addFault({ method: 'GET', path: '/api/tally/binding/b-kestrel/ledger-map', status: 503, times: 1 });
  const page = await openFinance(h);
  await openMapping(page);
  const hint = page.locator('.hint[role=alert]');
  await hint.waitFor();
  assert.match(await hint.innerText(), /^Couldn't load the ledger map — make sure Tally is connected and synced\./);
  await hint.locator('button', { hasText: 'Retry' }).click();
  await page.locator('[data-screen="ledgermap"]').waitFor();

  assert.equal(await page.locator('[data-grid="cost_centre"]').count(), 0);
  assert.equal(await page.locator('[data-platforms] .btn-primary').count(), 0);
  assert.match(await page.locator('[data-pool-size]').innerText(), /^0 Blinkit ledgers$/);
  assert.match(await page.locator('[data-grid="party"] th').nth(1).innerText(), /^Party ledger for Blinkit$/i);

  await grid(page, 'sales', 'local:5').selectOption(S[1]);
  h.service.state.addFault({ method: 'POST', path: '/api/tally/binding/b-kestrel/ledger-map', status: 500, times: 1 });
  await page.click('button:has-text("Confirm mapping")');
  await visible(page, 'div[role=alert]:has-text("Couldn\'t save the mapping — please try again.")');
  assert.equal(await grid(page, 'sales', 'local:5').inputValue(), S[1]);
  await page.click('button:has-text("Confirm mapping")');
  await visible(page, '[data-saved]');
  const bodies = sent(page, 'POST', '/ledger-map');
  assert.deepEqual(bodies[1], bodies[0]);
  assert.deepEqual(bodies[1].cost_centre, [{ platform: 'zepto', name: 'Marketplaces' }]);
  assert.deepEqual(bodies[1].sales, [{ place: 'local', rate: 5, guid: S[1] }]);
});

// ---- Team and guides ------------------------------------------------------------------------

const signsIn = async (email, password) =>
  (await request(h.service.url, 'POST', '/api/auth/login', { body: { email, password } })).status === 200;
const toast = (page, text) => page.locator('.toast', { hasText: text }).waitFor();

test('team: adds as typed (name and email trimmed), resets a password, shows refusals; guides open one at a time', async () => {
  const users = require('../../dev/service/fixtures/users.json');
  await h.service.state.reset({
    users: [...users, { id: 'u-audit', name: 'Ira Sen', email: 'audit@kestrelhome.example', role: 'auditor', business_id: 'b-kestrel' }],
  });
  const page = await openFinance(h);
  await openTab(page, 'Settings');
  await page.click('[data-sub="team"]');
  await visible(page, '[data-member]');
  const row = (id) => page.locator(`[data-member="${id}"]`);
  assert.match(await row('u-aditi').innerText(), /^Aditi Rao · you\s+finance@kestrelhome\.example\s+Finance\s*$/);
  assert.equal(await row('u-aditi').locator('button').count(), 0);
  assert.match(await row('u-rohan').locator('.pill').innerText(), /^Brand Ops$/);
  assert.match(await row('u-audit').locator('.pill').innerText(), /^auditor$/);

  const form = page.locator('[data-card="add"] form');
  await form.locator('input').nth(0).fill('  Priya Nair ');
  await form.locator('input[type=email]').fill(' priya@kestrelhome.example  ');
  await form.locator('select').selectOption('finance');
  await form.locator('input[type=password]').fill(' temp pass 2026 ');
  await form.locator('input[type=password]').press('Enter');
  await toast(page, 'Teammate added');
  await visible(page, '[data-member]:has-text("Priya Nair")');
  assert.deepEqual(sent(page, 'POST', '/api/team/users'), [
    { name: 'Priya Nair', email: 'priya@kestrelhome.example', role: 'finance', password: ' temp pass 2026 ' },
  ]);
  assert.deepEqual(await form.locator('input').evaluateAll((els) => els.map((e) => e.value)), ['', '', '']);
  assert.equal(await form.locator('select').inputValue(), 'brand_ops');
  assert.ok(await signsIn('priya@kestrelhome.example', ' temp pass 2026 '), 'the new account signs in');
  await picture(page, 'team');

  // The same e-mail again: the service's text under the form, the form kept.
  await form.locator('input').nth(0).fill('Priya again');
  await form.locator('input[type=email]').fill('priya@kestrelhome.example');
  await form.locator('input[type=password]').fill('another-pass-1');
  await form.locator('button[type=submit]').click();
  await visible(page, '[data-card="add"] .hint:has-text("An account with this email already exists.")');
  assert.equal(await form.locator('input').nth(0).inputValue(), 'Priya again');

  // Reset: a refused one shows beside its field, not under the add form, and the row stays
  // open; a good one closes it.
  await row('u-rohan').locator('button', { hasText: 'Reset password' }).click();
  assert.equal(await page.locator('[data-card="add"] .hint').count(), 0, 'opening a reset row clears the error');
  await row('u-rohan').locator('input[type=password]').fill('short');
  await row('u-rohan').locator('button', { hasText: 'Set' }).click();
  await visible(page, '[data-member="u-rohan"] [data-reset-error]:has-text("at least 10 characters")');
  assert.equal(await page.locator('[data-card="add"] .hint').count(), 0, 'the add form says nothing');
  await row('u-rohan').locator('input[type=password]').fill('new-rohan-pass');
  await row('u-rohan').locator('button', { hasText: 'Set' }).click();
  await toast(page, 'Password reset');
  await row('u-rohan').locator('button', { hasText: 'Reset password' }).waitFor();
  assert.deepEqual(sent(page, 'POST', '/api/team/users/u-rohan/reset-password'), [{ password: 'short' }, { password: 'new-rohan-pass' }]);
  assert.ok(await signsIn('ops@kestrelhome.example', 'new-rohan-pass'), 'the reset password signs in');

  await openTab(page, 'Docs');
  const openOnes = () => page.$$eval('[data-article]', (els) => els.filter((e) => e.dataset.open === 'true').map((e) => e.dataset.article));
  assert.equal(await page.locator('[data-article]').count(), 10);
  assert.deepEqual(await openOnes(), ['What Murva does for you']);
  await picture(page, 'guides');
  await page.click('[data-article="What Murva does for you"] button');
  assert.deepEqual(await openOnes(), []);
  await page.click('[data-article="Common questions"] button');
  await page.click('[data-article="The journey of a credit note"] button');
  assert.deepEqual(await openOnes(), ['The journey of a credit note']);
  assert.equal(await page.locator('[data-article="The journey of a credit note"] li').count(), 5);
});
