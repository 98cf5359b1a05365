'use strict';
// The public approval page behind the e-mailed links: its states, what it sends, and that a
// link's token can neither leave its own path nor touch a session stored in the browser.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { requests, lastSeq, fault, jsonFault, signIn } = require('./data-helpers');
const { openApp, visible, text, readsLtr } = require('./entry-helpers');

const h = useHarness();
afterEach(() => h.service.state.reset());

const PENDING = 1008; // a Kestrel credit note waiting for finance approval (fixtures)

async function link(docId = PENDING, extra = {}) {
  const res = await fetch(h.service.url + '/__dev/approval-links', {
    method: 'POST',
    body: JSON.stringify({ doc_id: docId, ...extra }),
  });
  return (await res.json()).token;
}

const openLink = (token, opts = {}) => openApp(h, { path: '/?token=' + encodeURIComponent(token), ...opts });

const INVALID = 'text=Link no longer valid';
const APPROVE = 'button:has-text("Approve & post")';
// The outcome's round icon as drawn: --green-bg for a good end, --red-bg otherwise.
const GREEN_BG = 'rgb(220, 239, 206)';
const RED_BG = 'rgb(249, 218, 212)';
const tintOf = (page) => page.locator('.k-ic').evaluate((e) => getComputedStyle(e).backgroundColor);

test('approve: the card, the tick, and the same link no longer valid afterwards', async () => {
  const token = await link();
  let page = await openLink(token);
  await visible(page, APPROVE);
  assert.equal(await text(page, '.card .row >> nth=0'), 'KH\nKHG/CN/25-26/0043\nKestrel Home Goods Pvt Ltd · against KHG/INV/8849\nTotal credit\n₹3,352.16');
  assert.match(await text(page, '.hint.info'), /authorised finance email for Kestrel Home Goods Pvt Ltd\. Approving posts/);
  assert.equal(await page.locator('.li-tbl tbody tr').count(), 2);
  await page.click(APPROVE);
  await visible(page, 'text=Approved — posting to Tally');
  assert.equal(await page.locator('text=The entry is on its way to Tally. No manual entry needed.').count(), 1);
  assert.equal(await tintOf(page), GREEN_BG);
  assert.equal(await page.locator('a:has-text("Go to portal")').getAttribute('href'), '/');
  assert.equal(h.service.state.document(PENDING).status, 'approved');
  await h.closePages();

  page = await openLink(token, { native: false });
  await visible(page, INVALID);
  assert.match(await text(page, '.card'), /already been used or has expired/);
});

test('reject: the form keeps the reason over Cancel and sends an empty one as it is', async () => {
  const page = await openLink(await link(), { native: false });
  await page.click('button:has-text("Reject")');
  const reason = page.locator('textarea');
  assert.equal(await reason.getAttribute('placeholder'), 'e.g. Amount doesn\'t match our debit note…');
  await reason.fill('Wrong rate');
  await page.click('button:has-text("Cancel")');
  await page.click('button:has-text("Reject")');
  assert.equal(await reason.inputValue(), 'Wrong rate');
  await reason.fill('');
  const since = lastSeq(h);
  await page.click('button:has-text("Confirm reject")');
  await visible(page, 'text=Credit note rejected');
  assert.equal(await page.locator('text=Bexta has been notified.').count(), 1);
  assert.equal(await tintOf(page), RED_BG);
  const [sent] = requests(h, { since, path: '/api/approvals/' }).filter((r) => r.method !== 'OPTIONS');
  assert.equal(sent.body, '{"reason":""}');
  assert.equal(h.service.state.document(PENDING).status, 'cancelled');
});

test('the done state follows the answer; a record without business falls back to its id', async () => {
  const cases = [
    // approve answer's status, tint, heading
    ['verified_in_tally', GREEN_BG, 'Approved — posting to Tally'],
    ['posting', RED_BG, 'Approved — posting to Tally'],
    ['cancelled', RED_BG, 'Credit note rejected'],
  ];
  for (const [status, tint, heading] of cases) {
    const doc = { id: 7, cnNo: 'X/CN/1', invoice: 'X/INV/1', amount: 100, taxable: 100, tax: 0, lines: [], biz: 'b-gone' };
    fault(h, jsonFault('/api/approvals/t0k', doc, { method: 'GET' }));
    fault(h, jsonFault('/api/approvals/t0k/approve', { status }, { method: 'POST' }));
    const page = await openLink('t0k', { native: false });
    await visible(page, APPROVE);
    assert.equal(await text(page, '.card .row >> nth=0'), '?\nX/CN/1\nb-gone · against X/INV/1\nTotal credit\n₹100');
    await page.click(APPROVE);
    await visible(page, `text=${heading}`);
    assert.equal(await tintOf(page), tint, status);
    await h.closePages();
  }
});

test('the link carries no session: no bearer sent, and a 401 signs nobody out', async () => {
  const token = await link();
  const stored = await signIn(h, 'finance');
  const since = lastSeq(h);
  let page = await openLink(token, { native: false, storage: { murva_token: stored } });
  await page.click('button:has-text("Reject")');
  await page.click('button:has-text("Confirm reject")');
  await visible(page, 'text=Credit note rejected');
  const sent = requests(h, { since }).filter((r) => r.method !== 'OPTIONS');
  assert.deepEqual(sent.map((r) => `${r.method} ${r.path.replace(token, '{t}')}`), ['GET /api/approvals/{t}', 'POST /api/approvals/{t}/reject']);
  assert.ok(sent.every((r) => !('authorization' in r.headers)));
  await h.closePages();

  fault(h, { method: 'GET', path: '/api/approvals/abc', status: 401, detail: 'session_superseded', times: 1 });
  page = await openLink('abc', { storage: { murva_token: stored } });
  await visible(page, INVALID);
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => localStorage.getItem('murva_token')), stored);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('murva_signout')), null);
});

test('a service that cannot be reached offers a retry instead of calling the link used', async () => {
  const token = await link();
  let down = false;
  const page = await openLink(token, {
    handlers: {
      api_fetch(args, perform) {
        if (down && args.url.includes('/api/approvals/')) throw 'error sending request for url (' + args.url + ')';
        return perform();
      },
    },
  });
  // A 5xx on the read.
  fault(h, { method: 'GET', path: '/api/approvals/*', status: 503, body: 'maintenance' });
  await page.reload();
  await visible(page, "text=Couldn't reach Murva");
  assert.equal(await page.locator(INVALID).count(), 0);
  h.service.state.faults.length = 0;
  await page.click('button:has-text("Try again")');
  await visible(page, APPROVE);
  // A bridge failure on the approval: the retry sends the approval again.
  down = true;
  await page.click(APPROVE);
  await visible(page, "text=Couldn't reach Murva");
  assert.equal(h.service.state.document(PENDING).status, 'pending_approval');
  down = false;
  await page.click('button:has-text("Try again")');
  await visible(page, 'text=Approved — posting to Tally');
});

test('only a final refusal calls the link used; too many attempts asks to try again in a moment', async () => {
  const token = await link();
  const cases = [
    // status of the read, what the page says
    [429, 'text=Too many attempts just now — try again in a moment.'],
    [408, "text=Couldn't reach Murva"],
    [404, INVALID],
    [410, INVALID],
  ];
  for (const [status, shown] of cases) {
    // Until the page has shown it: the browser itself may try a request again once after a
    // 408 on a connection it reused.
    const refusal = fault(h, { method: 'GET', path: '/api/approvals/*', status, detail: 'refused', times: 10 });
    const page = await openLink(token, { native: false });
    await visible(page, shown);
    const faults = h.service.state.faults;
    if (faults.includes(refusal)) faults.splice(faults.indexOf(refusal), 1);
    if (shown !== INVALID) {
      assert.equal(await page.locator(INVALID).count(), 0, String(status));
      await page.click('button:has-text("Try again")');
      await visible(page, APPROVE);
    }
    await h.closePages();
  }
});

test('a right-to-left mark in the business name turns nothing after it around', async () => {
  h.service.state.business('b-kestrel').name = 'Kestrel\u202E Home';
  const page = await openLink(await link(), { native: false });
  await visible(page, APPROVE);
  assert.equal(await readsLtr(page, '.card .row .tiny', 'against'), true);
  assert.equal(await readsLtr(page, '.hint.info', 'Approving posts'), true);
});

test('a token stays one segment under /api/approvals/, whatever it holds', async () => {
  const cases = [
    // desktop window, token, the path the page asks for (null: nothing is asked)
    [true, '../x/approve', '/api/approvals/..%2Fx%2Fapprove'],
    [true, '..', null],
    [false, '../../me', '/api/approvals/..%2F..%2Fme'],
    [false, 'a/b?c#d', '/api/approvals/a%2Fb%3Fc%23d'],
    [false, '.', null],
  ];
  for (const [native, token, want] of cases) {
    const since = lastSeq(h);
    const page = await openLink(token, { native });
    await visible(page, INVALID);
    const asked = requests(h, { since }).filter((r) => r.method !== 'OPTIONS').map((r) => r.path);
    assert.deepEqual(asked, want ? [want] : [], `${native ? 'desktop' : 'browser'} ${token}`);
    if (native && want) {
      const call = page.native.calls.find((c) => c.cmd === 'api_fetch');
      assert.equal(call.args.url, h.service.url + want);
    }
    await h.closePages();
  }
});

test('the service honours a link once, while its credit note waits, and not past its expiry', async () => {
  const call = async (method, path, body) => {
    const res = await fetch(h.service.url + path, { method, body: body && JSON.stringify(body) });
    return res.status;
  };
  const expired = await link(PENDING, { expires_in_s: -1 });
  const first = await link();
  const second = await link(); // a second e-mail for the same credit note
  const cases = [
    // request, status
    [['GET', `/api/approvals/${expired}`], 410],
    [['GET', '/api/approvals/never-issued'], 410],
    [['GET', `/api/approvals/${first}`], 200],
    [['POST', `/api/approvals/${first}/reject`, { reason: 7 }], 400],
    [['POST', `/api/approvals/${first}/approve`], 200],
    [['POST', `/api/approvals/${first}/approve`], 410],
    // The note is approved now: the other link no longer acts either.
    [['GET', `/api/approvals/${second}`], 410],
    [['POST', `/api/approvals/${second}/reject`, { reason: '' }], 410],
  ];
  for (const [args, status] of cases) assert.equal(await call(...args), status, args.join(' '));
  assert.equal(h.service.state.document(PENDING).status, 'approved');
});
