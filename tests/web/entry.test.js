'use strict';
// The top of the client: what the window shows for an approval link, a stored session, each
// role and a role without a workspace; the account menu and the profile.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { requests, lastSeq, signIn, fault } = require('./data-helpers');
const { openApp, seedUsers, tokenFor, visible, text, WORKSPACE_STUBS } = require('./entry-helpers');

const h = useHarness();
afterEach(() => h.service.state.reset());

// What the page asked of the service (the tests' own sign-ins left out).
const paths = (h, since) =>
  requests(h, { since })
    .filter((r) => r.path !== '/api/auth/login')
    .map((r) => `${r.method} ${r.path}`);

test('an approval link shows only the approval page, whatever session is stored', async () => {
  for (const who of [null, 'finance']) {
    const since = lastSeq(h);
    const page = await openApp(h, { who, path: '/?token=x' });
    await visible(page, 'text=Link no longer valid');
    assert.deepEqual(paths(h, since), ['GET /api/approvals/x'], `stored session: ${who}`);
    assert.equal(await page.locator('text=Sign in').count(), 0);
    await h.closePages();
  }
});

test('an empty token mounts the client: the sign-in screen, or the stored session restored', async () => {
  let page = await openApp(h, { path: '/?token=' });
  await visible(page, 'button:has-text("Sign in")');
  await h.closePages();
  const since = lastSeq(h);
  page = await openApp(h, { who: 'brand_ops', path: '/?token=' });
  await visible(page, '.ph-title:has-text("Debit notes")');
  assert.ok(paths(h, since).includes('GET /api/me'));
  assert.ok(!paths(h, since).some((p) => p.startsWith('GET /api/approvals')));
});

test('each role opens its own workspace; a role the client does not know opens none', async () => {
  await seedUsers(h, [
    { id: 'u-audit', name: 'Ira Sen', email: 'audit@kestrelhome.example', role: 'auditor', business_id: 'b-kestrel', password: 'x' },
  ]);
  const cases = [
    ['u-rohan', '.ph-title:has-text("Debit notes")'],
    ['u-aditi', '[data-workspace="FinanceApp"]'],
    ['u-vikram', '[data-workspace="BextaApp"]'],
    ['u-sana', '[data-workspace="AdminApp"]'],
    ['u-audit', 'text=There is no workspace in Murva for this account.'],
  ];
  for (const [id, marker] of cases) {
    const page = await openApp(h, { storage: { murva_token: tokenFor(h, id) } });
    await visible(page, marker);
    await h.closePages();
  }
  // The unknown role gets no store (nothing is polled for it) and can sign out.
  const since = lastSeq(h);
  const page = await openApp(h, { storage: { murva_token: tokenFor(h, 'u-audit') } });
  await visible(page, 'text=There is no workspace in Murva for this account.');
  await page.waitForTimeout(300);
  assert.deepEqual(paths(h, since), ['GET /api/me']);
  await page.click('button:has-text("Log out")');
  await visible(page, 'button:has-text("Sign in")');
  assert.equal(await page.evaluate(() => localStorage.getItem('murva_token')), null);
});

test('a workspace whose module is missing shows a placeholder with the account menu', async () => {
  const page = await openApp(h, { who: 'admin', stubs: { ...WORKSPACE_STUBS, 'admin.jsx': '' } });
  await visible(page, "text=This workspace isn't available in this version of Murva.");
  await visible(page, '.am-chip');
});

test('a finance user whose company waits to be picked lands on the onboarding', async () => {
  const cases = [
    // user, presence fault, where it lands
    ['nimbus', null, 'text=Finish setup in the desktop app'],
    ['finance', null, '[data-workspace="FinanceApp"]'],
    ['nimbus', { path: '/api/desktop/presence', status: 500 }, '[data-workspace="FinanceApp"]'],
  ];
  for (const [who, presenceFault, marker] of cases) {
    if (presenceFault) fault(h, presenceFault);
    const page = await openApp(h, { who, native: false });
    await visible(page, marker);
    if (marker.includes('Finish setup')) {
      await page.click('button:has-text("Continue")');
      await visible(page, '[data-workspace="FinanceApp"]');
    } else {
      // The check runs once per user: the workspace stays.
      await page.waitForTimeout(500);
      assert.equal(await page.locator('text=Finish setup in the desktop app').count(), 0, who);
    }
    h.service.state.faults.length = 0;
    await h.closePages();
  }
});

test('a sign-up onboarding belongs to the new user and never to the next one in the window', async () => {
  const page = await openApp(h, { native: false });
  await page.click('text=Create an account');
  await page.fill('input[type=email]', 'owner@fresh-books.example');
  await page.fill('input[placeholder="At least 10 characters"]', 'a-long-password');
  await page.fill('input[placeholder="Re-enter password"]', 'a-long-password');
  await page.click('button:has-text("Create account")');
  await visible(page, 'text=Finish setup in the desktop app');
  await page.click('text=Log out');
  await page.fill('input[type=email]', 'finance@kestrelhome.example');
  await page.fill('input[type=password]', 'kestrel-finance-2026');
  await page.click('button:has-text("Sign in")');
  await visible(page, '[data-workspace="FinanceApp"]');
  await page.waitForTimeout(500);
  assert.equal(await page.locator('text=Finish setup in the desktop app').count(), 0);
});

test('a sign-up whose new user is not a finance user goes straight to its workspace', async () => {
  const token = await signIn(h, 'brand_ops');
  const answer = { token, id: 'u-rohan', name: 'Rohan Mehta', role: 'brand_ops', email: 'ops@kestrelhome.example', business_id: 'b-kestrel' };
  fault(h, { method: 'POST', path: '/api/auth/signup', status: 200, body: JSON.stringify(answer), content_type: 'application/json', times: 1 });
  const page = await openApp(h, { native: false });
  await page.click('text=Create an account');
  await page.fill('input[type=email]', 'ops@kestrelhome.example');
  await page.fill('input[placeholder="At least 10 characters"]', 'a-long-password');
  await page.fill('input[placeholder="Re-enter password"]', 'a-long-password');
  await page.click('button:has-text("Create account")');
  await visible(page, '.ph-title:has-text("Debit notes")');
});

// Every murva-nav the page dispatches is noted in window.__nav.
function noteNav() {
  window.__nav = [];
  window.addEventListener('murva-nav', (e) => window.__nav.push(e.detail));
}

test('the account menu: identity; Team for finance, Settings for finance and brand operations', async () => {
  // Brand operations has a settings tab but no team view: its menu offers no Team that does
  // nothing.
  const cases = [
    ['finance', 'AD', 'Finance team', ['Profile', 'Team', 'Settings', 'Log out'], ['team', 'notif']],
    ['brand_ops', 'RO', 'Brand Ops', ['Profile', 'Settings', 'Log out'], ['notif']],
    ['bexta', 'VI', 'Bexta admin', ['Profile', 'Log out'], []],
    ['admin', 'SA', 'Murva admin', ['Profile', 'Log out'], []],
  ];
  for (const [who, initials, role, want, nav] of cases) {
    const page = await openApp(h, { who, native: false, init: noteNav });
    await page.click('.am-chip');
    assert.equal(await text(page, '.am-av'), initials, who);
    assert.equal(await text(page, '.am-head-role'), role, who);
    const items = await page.locator('.am-item').allInnerTexts();
    assert.deepEqual(items, want, who);
    for (const item of ['Team', 'Settings'].filter((i) => want.includes(i))) {
      if ((await page.locator('.am-menu').count()) === 0) await page.click('.am-chip');
      await page.click(`.am-item:has-text("${item}")`);
      assert.equal(await page.locator('.am-menu').count(), 0, 'the item closes the menu');
    }
    assert.deepEqual(await page.evaluate(() => window.__nav || []), nav, who);
    await h.closePages();
  }
});

test('the menu closes on a click outside; Log out signs out', async () => {
  const page = await openApp(h, { who: 'bexta', native: false });
  await page.click('.am-chip');
  await visible(page, '.am-menu');
  await page.mouse.click(5, 400);
  assert.equal(await page.locator('.am-menu').count(), 0);
  await page.click('.am-chip');
  await page.click('.am-item:has-text("Log out")');
  await visible(page, 'button:has-text("Sign in")');
  assert.equal(await page.evaluate(() => localStorage.getItem('murva_token')), null);
});

const profileRows = (page) =>
  page.locator('[role=dialog] .row:has(> .tiny)').evaluateAll((rows) =>
    rows.map((r) => [r.children[0].innerText, r.children[1].innerText]),
  );

test('the profile shows the user’s own non-empty fields only', async () => {
  await seedUsers(h, [
    { id: 'u-anon', name: '', email: 'nameless@kestrelhome.example', role: 'brand_ops', business_id: null, password: 'x' },
  ]);
  // Restored from /api/me: the company comes with it.
  let page = await openApp(h, { storage: { murva_token: tokenFor(h, 'u-aditi') }, native: false });
  await page.click('.am-chip');
  await page.click('.am-item:has-text("Profile")');
  assert.deepEqual(await profileRows(page), [
    ['Name', 'Aditi Rao'],
    ['Email', 'finance@kestrelhome.example'],
    ['Role', 'Finance team'],
    ['Company', 'Kestrel Home Goods Pvt Ltd'],
  ]);
  // A mouse-down inside the card keeps it; one on the backdrop closes it.
  await page.click('[role=dialog] .section-title');
  assert.equal(await page.locator('[role=dialog]').count(), 1);
  await page.mouse.click(5, 700);
  assert.equal(await page.locator('[role=dialog]').count(), 0);
  await h.closePages();

  page = await openApp(h, { storage: { murva_token: tokenFor(h, 'u-anon') }, native: false });
  assert.equal(await text(page, '.am-av'), '?');
  await page.click('.am-chip');
  await page.click('.am-item:has-text("Profile")');
  assert.deepEqual(await profileRows(page), [
    ['Email', 'nameless@kestrelhome.example'],
    ['Role', 'Brand Ops'],
  ]);
  await page.click('[role=dialog] [aria-label=Close]');
  assert.equal(await page.locator('[role=dialog]').count(), 0);
  // Escape closes it too.
  await page.click('.am-chip');
  await page.click('.am-item:has-text("Profile")');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('[role=dialog]').count(), 0);
});
