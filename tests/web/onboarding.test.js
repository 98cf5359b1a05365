'use strict';
// The company onboarding of a finance user whose company waits to be picked, in the desktop
// window (tally_companies_json scripted on the native stand-in) and in a plain browser; and the
// demo's road from a sign-up to the walkthrough with the substitute TallyPrime's companies.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { requests, lastSeq, fault } = require('./data-helpers');
const { openApp, visible, text } = require('./entry-helpers');

const h = useHarness();
afterEach(() => h.service.state.reset());

const WAITING = 'text=Open your company in Tally';
const LIST = 'text=Pick your company';
const NIMBUS = { name: 'Nimbus Wear Pvt Ltd', guid: null, gstin: null, books_from: '20230401' };

// The signed-up-but-unpicked finance user of the fixtures, in the desktop window; `companies`
// is called for every tally_companies_json and answers (or throws) what the test wants.
async function openOnboarding(companies) {
  const page = await openApp(h, {
    who: 'nimbus',
    clock: true,
    handlers: { tally_companies_json: () => companies() },
  });
  await visible(page, 'text=Log out');
  return page;
}

const companyCalls = (page) => page.native.calls.filter((c) => c.cmd === 'tally_companies_json').length;

test('a closed TallyPrime gives the waiting state; a passing failure keeps the list', async () => {
  let answer = () => {
    throw 'operation timed out';
  };
  const page = await openOnboarding(() => answer());
  // A passing failure before any list: nothing to keep, so the waiting state.
  await visible(page, WAITING);
  answer = () => [NIMBUS];
  await page.advance(4000);
  await visible(page, LIST);

  const cases = [
    // rejection text, TallyPrime closed
    ['Tally is not reachable on port 9000. Is Tally Prime running?', true],
    ['TallyPrime is not running', true],
    ['connect: Connection REFUSED', true],
    ['The company is not open in Tally', true],
    ['No connection could be made', true],
    ['operation timed out', false],
    ['error decoding response body', false],
    ['unexpected reply from Tally', false],
  ];
  for (const [rejection, closed] of cases) {
    answer = () => {
      throw rejection;
    };
    await page.advance(4000);
    await visible(page, closed ? WAITING : LIST);
    assert.equal(await page.locator(closed ? LIST : WAITING).count(), 0, rejection);
    answer = () => [NIMBUS];
    await page.advance(4000);
    await visible(page, LIST);
  }
});

test('one company-list call at a time: ticks and Refresh while one runs are dropped', async () => {
  let release = null;
  let answer = () => [NIMBUS];
  const page = await openOnboarding(() => answer());
  await visible(page, LIST);
  assert.equal(companyCalls(page), 1);
  answer = () => new Promise((resolve) => (release = resolve));
  await page.advance(4000);
  assert.equal(companyCalls(page), 2);
  await page.click('button:has-text("Refresh")');
  await page.advance(4000);
  await page.advance(4000);
  assert.equal(companyCalls(page), 2, 'nothing stacked while a call runs');
  answer = () => [NIMBUS, { name: 'Second Co', guid: 'g-2', gstin: '', books_from: '' }];
  release(answer());
  await visible(page, 'text=Second Co');
  await page.advance(4000);
  assert.equal(companyCalls(page), 3);
  // Confirm step: the poll stops; going back starts it again at once.
  await page.click('text=Second Co');
  await page.advance(12000);
  assert.equal(companyCalls(page), 3);
  await page.click('button:has-text("Go back")');
  await h.until(() => companyCalls(page) === 4);
  await page.advance(3900);
  assert.equal(companyCalls(page), 4);
  await page.advance(100);
  assert.equal(companyCalls(page), 5);
});

test('the pick list, the confirm step and the exact body of the pick', async () => {
  const companies = [
    NIMBUS,
    { name: 'Month Thirteen Ltd', guid: 'g-2', gstin: '27AAICN2204R1Z9', books_from: '20231301' },
    { name: 'Dashed Dates LLP', guid: 'g-3', gstin: '25XYZ', books_from: '2023-04-01' },
    { name: 'Delhi Dealers', guid: 'g-4', gstin: '07ABC', books_from: null },
  ];
  const page = await openOnboarding(() => companies);
  await visible(page, LIST);
  const rows = await page.locator('button.card').evaluateAll((bs) => bs.map((b) => b.children[1].textContent));
  assert.deepEqual(rows, [
    'No GSTIN in Tally · books from 1 Apr 2023',
    '27AAICN2204R1Z9 · books from 1 13 2023',
    '25XYZ · books from 2023-04-01',
    '07ABC',
  ]);

  const gstin = page.locator('input[placeholder="27AAAAA0000A1Z5"]');
  const hint = () => page.locator('label:has(input[placeholder="27AAAAA0000A1Z5"]) .tiny').textContent();
  await page.click('text=Delhi Dealers');
  assert.equal(await gstin.inputValue(), '07ABC');
  assert.equal(await hint(), 'State · Delhi');
  assert.equal(await page.locator('text=Books from').count(), 0);
  await page.click('button:has-text("Go back")');

  await page.click('text=Nimbus Wear Pvt Ltd');
  assert.equal(await gstin.inputValue(), '');
  assert.equal(await hint(), 'State is derived from the GSTIN automatically.');
  assert.match(await text(page, 'text=Books from >> xpath=..'), /1 Apr 2023/);
  const hints = [
    ['27aa', '27AA', 'State · Maharashtra'],
    ['25', '25', 'State · State code 25'],
    ['   ', '   ', 'State · '],
  ];
  for (const [typed, shown, line] of hints) {
    await gstin.fill(typed);
    assert.equal(await gstin.inputValue(), shown);
    assert.equal(await hint(), line);
  }

  // A refused pick shows the service's words, then its status line; both buttons come back.
  await gstin.fill(' 07aaicn2204r1z9 ');
  fault(h, { method: 'POST', path: '/api/desktop/pick', status: 409, detail: 'This company is connected to another Murva account.', times: 1 });
  fault(h, { method: 'POST', path: '/api/desktop/pick', status: 500, body: 'down', times: 1 });
  for (const shown of ['This company is connected to another Murva account.', 'POST /api/desktop/pick -> 500']) {
    await page.click('button:has-text("Confirm & continue")');
    await page.waitForFunction((t) => document.querySelector('[role=alert]')?.innerText === t, shown);
    assert.equal(await page.locator('button:has-text("Confirm & continue")').isDisabled(), false);
    assert.equal(await page.locator('button:has-text("Go back")').isDisabled(), false);
  }

  const since = lastSeq(h);
  await page.click('button:has-text("Confirm & continue")');
  await visible(page, '[data-workspace="FinanceApp"]');
  const [pick] = requests(h, { since, path: '/api/desktop/pick' });
  assert.equal(pick.body, JSON.stringify({ name: 'Nimbus Wear Pvt Ltd', guid: '', gstin: '07AAICN2204R1Z9', books_from: '20230401' }));
  assert.equal(h.service.state.bindings.get('b-nimbus').company_name, 'Nimbus Wear Pvt Ltd');
});

test("another business's company is refused by the service, in words the picker shows", async () => {
  const kestrel = { name: 'Kestrel Home Goods Pvt Ltd', guid: '6f1c7a52-3b9e-4d21-a8f0-2c5e9b7d4a13', gstin: '27AAKCK4821M1Z6', books_from: '20230401' };
  const page = await openOnboarding(() => [kestrel, NIMBUS]);
  await visible(page, LIST);
  await page.click('text=Kestrel Home Goods Pvt Ltd');
  await page.click('button:has-text("Confirm & continue")');
  await page.waitForFunction(
    (t) => document.querySelector('[role=alert]')?.innerText === t,
    'Kestrel Home Goods Pvt Ltd is already connected to another Murva account. Pick your own company, or ask Murva support to move it.',
  );
  assert.equal(h.service.state.bindings.has('b-nimbus'), false);
  assert.equal(h.service.state.business('b-nimbus').name, 'Nimbus Wear Pvt Ltd');
});

test('in a plain browser only the desktop-app notice shows; Continue and Log out need no pick', async () => {
  const since = lastSeq(h);
  let page = await openApp(h, { who: 'nimbus', native: false });
  await visible(page, 'text=Finish setup in the desktop app');
  await page.click('button:has-text("Continue")');
  await visible(page, '[data-workspace="FinanceApp"]');
  assert.deepEqual(requests(h, { since, path: '/api/desktop/pick' }), []);
  await h.closePages();

  page = await openApp(h, { who: 'nimbus', native: false });
  await visible(page, 'text=Finish setup in the desktop app');
  await page.click('a:has-text("Log out")');
  await visible(page, 'button:has-text("Sign in")');
});

test('the demo: a sign-up picks the company no demo business holds and reaches the walkthrough', async () => {
  // The substitute TallyPrime's companies, as ./run.sh hands them to it, as the program lists them.
  const companies = require('../../dev/service/tally-companies.json').map((c) => ({
    name: c.name,
    guid: c.guid,
    gstin: c.gstin,
    books_from: c.booksFrom,
  }));
  const free = 'Juniper Crafts Pvt Ltd';
  const page = await openApp(h, {
    stubs: { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' },
    handlers: { tally_companies_json: () => companies },
  });
  await page.click('text=Create an account');
  await page.fill('input[type=email]', 'newcomer@juniper.example');
  await page.fill('input[placeholder="At least 10 characters"]', 'juniper-demo-2026');
  await page.fill('input[placeholder="Re-enter password"]', 'juniper-demo-2026');
  await page.click('button:has-text("Create account")');
  await visible(page, LIST);
  for (const c of companies) await visible(page, `.ob-choice:has-text("${c.name}")`);
  await page.click(`.ob-choice:has-text("${free}")`);
  await page.click('button:has-text("Confirm & continue")');
  await visible(page, '[data-walkthrough="coach"]', 40000);
  const user = h.service.state.userByEmail('newcomer@juniper.example');
  assert.equal(h.service.state.bindings.get(user.business_id).company_name, free);
});
