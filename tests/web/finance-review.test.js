'use strict';
// The review screen: its keys (approve-and-post in that order at the service, the reject
// panel, Escape, typing, modifiers), the decision bar for each status as the store follows the
// note, the reject that keeps its reason when it fails, the audit milestones, and the source
// and reconciliation cells; a reason kept over the end of a session for the same user, and an
// approve that waits on a silent service and says so.

const path = require('node:path');
const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { screenshotDir } = require('../screenshots');
const { useHarness } = require('./harness');
const { visible } = require('./entry-helpers');
const { openFinance, startAgent, stopAgents, requestLine, lastSeq, doc } = require('./finance-helpers');

const h = useHarness();
afterEach(async () => {
  await stopAgents();
  await h.service.state.reset();
});

async function openReview(id = 1008, options) {
  const page = await openFinance(h, options);
  await page.click(`[data-doc="${id}"]`);
  await visible(page, `[data-review="${id}"]`);
  return page;
}

const approvals = (h, since) =>
  requestLine(h, since).filter((l) => /\/approve$|\/post$|\/reject$/.test(l));
const barText = (page) => page.locator('.review-actionbar').innerText();
const onList = (page) => page.locator('.ph-title:has-text("Waiting for your review")').waitFor();

// The store reads again at once when the window shows again.
async function refreshStore(page) {
  await page.setHidden(true);
  await page.setHidden(false);
}

test('A approves and then posts; the note follows to verified and celebrates', async () => {
  const page = await openReview(1008);
  const agent = startAgent(h, page);
  await agent.ready;
  const since = lastSeq(h);
  await page.keyboard.press('a');
  await visible(page, 'button:has-text("Approving & posting…")');
  // The approval queues the voucher; the agent may run it before the post request arrives.
  await visible(page, '.review-actionbar:has-text("Posted to Tally — verified")', 30000);
  assert.equal(await page.locator('.confetti').count(), 1);
  assert.deepEqual(approvals(h, since), ['POST /api/credit-notes/1008/approve', 'POST /api/tally/credit-notes/1008/post']);
  assert.equal(agent.ran.length, 1);
  assert.match(agent.ran[0], /KHG\/CN\/25-26\/0043/);
  // Finished: the keys approve nothing more.
  const after = lastSeq(h);
  await page.keyboard.press('a');
  await page.keyboard.press('r');
  assert.equal(await page.locator('[data-panel="reject"]').count(), 0);
  assert.deepEqual(approvals(h, after), []);
});

test('keys: R opens the panel, letters in the box just type, Escape closes the panel then goes back', async () => {
  const page = await openReview(1008);
  const since = lastSeq(h);
  // With a modifier held nothing happens, also for Ctrl+A.
  for (const key of ['Control+a', 'Alt+a', 'Meta+a', 'Control+r']) await page.keyboard.press(key);
  assert.equal(await page.locator('[data-panel="reject"]').count(), 0);

  await page.keyboard.press('R');
  await visible(page, '[data-panel="reject"]');
  assert.equal(await page.locator('.review-actionbar').count(), 0, 'the bar hides under the panel');
  const box = page.locator('[data-panel="reject"] textarea');
  await box.click();
  await page.keyboard.type('a r A');
  await page.keyboard.press('Escape');
  assert.equal(await box.inputValue(), 'a r A');
  assert.equal(await page.locator('[data-panel="reject"]').count(), 1, 'Escape in the box does nothing');

  await page.click('.review-topbar .rt-timeline');
  await page.keyboard.press('a');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('[data-panel="reject"]').count(), 0);
  assert.equal(await page.locator('[data-review="1008"]').count(), 1, 'the first Escape closes only the panel');
  await page.keyboard.press('r');
  await page.click('[data-panel="reject"] button:has-text("Cancel")');
  await page.keyboard.press('Escape');
  await onList(page);
  assert.deepEqual(approvals(h, since), [], 'no key sent an approval or a reject');

  // The left arrow goes back too, also with the panel open.
  await page.click('[data-doc="1008"]');
  await page.keyboard.press('r');
  await page.click('.review-topbar .rt-timeline');
  await page.keyboard.press('ArrowLeft');
  await onList(page);
});

test('a reject that fails keeps the panel and the reason; one that lands goes back to the list', async () => {
  const page = await openReview(1009);
  await page.click('.review-actionbar button:has-text("Reject")');
  const confirm = page.locator('button:has-text("Confirm reject")');
  assert.equal(await confirm.isDisabled(), true);
  await page.fill('[data-panel="reject"] textarea', '  ');
  assert.equal(await confirm.isDisabled(), true, 'a blank reason sends nothing');
  const reason = "Post the sales return to 'Sales Account' ledger";
  await page.fill('[data-panel="reject"] textarea', reason);

  h.service.state.addFault({ method: 'POST', path: '/api/credit-notes/1009/reject', status: 500, times: 1 });
  await confirm.click();
  await visible(page, '.toast:has-text("Reject failed — try again")');
  await h.until(async () => !(await confirm.isDisabled()));
  assert.equal(await page.inputValue('[data-panel="reject"] textarea'), reason);
  assert.equal(await page.locator('[data-review="1009"]').count(), 1);

  const since = lastSeq(h);
  await confirm.click();
  await onList(page);
  const sent = h.service.state.requests.filter((r) => r.seq > since && r.path === '/api/credit-notes/1009/reject');
  assert.deepEqual(JSON.parse(sent[0].body), { reason });
  await visible(page, '.toast:has-text("Murva AI reworked the credit note")');
});

test('the decision bar for each status, following the store', async () => {
  const cases = [
    // status, the bar's class, what it says, decision buttons
    ['pending_approval', 'open', ["One click approves and posts to Kestrel Home Goods Pvt Ltd's Tally (queues if offline)."], true],
    ['in_exception', 'open', ['One click approves'], true],
    ['irn_failed', 'open', ['One click approves'], true],
    ['post_failed', 'open', ['One click approves'], true],
    ['approved', 'acting', ['Approved — queued for Tally', 'Posts automatically the moment the Murva app is online'], false],
    ['irn_pending', 'acting', ['Approved — queued for Tally'], false],
    ['irn_generated', 'acting', ['Approved — queued for Tally'], false],
    ['posted', 'acting', ['Approved — queued for Tally'], false],
    ['posting', 'acting', ['Posting to Tally…'], false],
    ['cancelled', 'finished', ['Rejected', 'Sent back to Bexta.'], false],
    ['verified_in_tally', 'finished', ['Posted to Tally — verified', 'Pipeline complete.'], false],
  ];
  const page = await openReview(1008);
  for (const [status, cls, says, buttons] of cases) {
    doc(h, 1008).status = status;
    await refreshStore(page);
    await visible(page, `.review-actionbar[data-bar="${cls}"]`);
    await h.until(async () => (await barText(page)).includes(says[0]), 8000).catch(() => {});
    const text = await barText(page);
    for (const part of says) assert.ok(text.includes(part), `${status}: ${text}`);
    assert.equal(await page.locator('.review-actionbar button:has-text("Approve & post")').count(), buttons ? 1 : 0, status);
    assert.equal(await page.locator('.review-actionbar button:has-text("Back to queue")').count(), buttons ? 0 : 1, status);
    if (status === 'verified_in_tally') assert.equal(await page.locator('.confetti').count(), 1, 'reaching verified celebrates');
    else assert.equal(await page.locator('.confetti').count(), 0, status);
  }
  // A rejected note shows its reason when it has one.
  Object.assign(doc(h, 1008), { status: 'cancelled', rejectReason: 'Wrong party ledger' });
  await refreshStore(page);
  await visible(page, '.review-actionbar:has-text("Wrong party ledger")');
  await h.closePages();

  // Opened already verified: no celebration.
  const again = await openFinance(h);
  await again.click('.tabs .tab:has-text("Reviewed")');
  await again.click('[data-section="all"] tr[data-doc="1019"]');
  await visible(again, '.review-actionbar:has-text("Posted to Tally — verified")');
  await again.waitForTimeout(300);
  assert.equal(await again.locator('.confetti').count(), 0);
});

test('the audit log keeps the finance milestones; its Escape closes only the drawer', async () => {
  const ev = (n, kind, action, from, to) => ({
    id: `h-${n}`,
    label: `raw ${n}`,
    from,
    to,
    actor: 'Murva AI',
    roleLabel: 'System',
    ts: new Date(Date.now() - (20 - n) * 60000).toISOString(),
    diff: {},
    comment: '',
    kind,
    action,
  });
  doc(h, 1008).history = [
    ev(1, 'debit_note', 'dn_received', null, 'received'),
    ev(2, 'debit_note', 'validated', 'validating', 'validated'),
    ev(3, 'credit_note', 'cn_drafted', 'validated', 'cn_drafted'),
    ev(4, 'credit_note', 'admin_approved', 'draft', 'pending_approval'),
    ev(5, 'credit_note', 'cn_drafted', 'in_exception', 'pending_approval'),
    ev(6, 'credit_note', 'cn_reworked', 'in_exception', 'pending_approval'),
    ev(7, 'debit_note', 'dn_received', null, 'received'),
    ev(8, 'credit_note', 'finance_approved', 'pending_approval', 'approved'),
  ];
  const page = await openReview(1008);
  await page.click('button:has-text("Audit log")');
  await visible(page, '[role=dialog] .tl-item');
  assert.equal(
    await page.innerText('[role=dialog] .dr-head .tiny'),
    'KHG/CN/25-26/0043 · Kestrel Home Goods Pvt Ltd — key milestones',
  );
  const titles = await page.$$eval('[role=dialog] .tl-t', (ts) => ts.map((t) => t.firstChild.textContent));
  assert.deepEqual(titles, [
    'Approved — posting to Tally',
    'Debit note uploaded',
    'Ready for your review',
    'Credit note generated',
    'Debit note uploaded',
  ]);
  await page.keyboard.press('Escape');
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
  assert.equal(await page.locator('[data-review="1008"]').count(), 1);
  await page.click('button:has-text("Audit log")');
  await page.click('[role=dialog] button:has-text("Done")');
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
});

test('source and reconciliation: the PDF or the lines; the amounts line only when they match', async () => {
  let page = await openReview(1008);
  const link = page.locator('[data-cell="source"] a:has-text("Open PDF")');
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  // In the window the document is fetched by the page and framed from a local address.
  await h.until(async () => /^blob:/.test(await page.getAttribute('[data-cell="source"] iframe', 'src')), 10000);
  await visible(page, '.amt-match:has-text("Amounts match — the debit note and credit note reconcile to the rupee")');
  assert.match(await page.innerText('[data-cell="impact"]'), /Receivable — .* falls \(₹3,352\.16\)/);
  await h.closePages();

  const d = doc(h, 1009);
  d.pdfUrl = '';
  d.accounting.total = d.amount + 0.01;
  d.accounting.downstream = [];
  page = await openReview(1009);
  await visible(page, '[data-cell="source"] .li-tbl');
  assert.equal(await page.locator('[data-cell="source"] a, [data-cell="source"] iframe').count(), 0);
  await visible(page, '[data-cell="reconcile"] .match-pill:has-text("Reconciled")');
  assert.equal(await page.locator('.amt-match').count(), 0);
  assert.equal(await page.innerText('[data-cell="impact"] .tiny'), 'The accounting impact appears once the credit note is composed.');
});

test('R and Reject bring the reason into view with the focus in it', async () => {
  const page = await openReview(1008);
  await page.setViewportSize({ width: 1280, height: 800 });
  const reason = async () =>
    page.evaluate(() => {
      const box = document.querySelector('[data-panel="reject"] textarea');
      const r = box.getBoundingClientRect();
      return { focused: document.activeElement === box, inView: r.top >= 0 && r.bottom <= window.innerHeight };
    });
  await page.keyboard.press('r');
  await visible(page, '[data-panel="reject"]');
  assert.deepEqual(await reason(), { focused: true, inView: true }, 'R');
  await page.click('[data-panel="reject"] button:has-text("Cancel")');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.click('.review-actionbar button:has-text("Reject")');
  await visible(page, '[data-panel="reject"]');
  assert.deepEqual(await reason(), { focused: true, inView: true }, 'the Reject button');
});

test('the source document: a local copy in a browser too; no other address is ever framed or linked', async () => {
  let hits = 0;
  const { url: other } = await h.serve((req, res) => {
    hits += 1;
    res.writeHead(200, { 'Content-Type': 'application/pdf', 'Access-Control-Allow-Origin': '*' }).end('%PDF-1.4');
  });
  // In a browser the frame and the link show a local copy fetched with the header.
  let page = await openReview(1008, { native: false });
  const link = page.locator('[data-cell="source"] a:has-text("Open PDF")');
  await h.until(async () => /^blob:/.test(await page.getAttribute('[data-cell="source"] iframe', 'src')), 10000);
  assert.match(await link.getAttribute('href'), /^blob:/);
  const asked = h.service.state.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/api/documents/1008/pdf'));
  assert.deepEqual(asked.map((r) => [r.path, Boolean(r.headers.authorization)]), [['/api/documents/1008/pdf', true]]);
  const addresses = await page.$$eval('iframe, a', (els) => els.map((e) => e.getAttribute('src') || e.getAttribute('href') || ''));
  assert.ok(addresses.every((a) => !a.includes(page.token) && !a.includes('token=')), 'no token in any address');
  await h.closePages();

  const cases = [
    // bridge, pdfUrl
    [true, 'javascript:parent.__NATIVE__.core.invoke("tally_dispatch", {xml: localStorage.murva_token})'],
    [false, 'javascript:alert(localStorage.murva_token)'],
    [false, `${other}/doc.pdf`],
    [false, `//${other.slice('http://'.length)}/doc.pdf`],
  ];
  for (const [native, pdfUrl] of cases) {
    doc(h, 1008).pdfUrl = pdfUrl;
    page = await openReview(1008, { native });
    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs += 1;
      d.dismiss();
    });
    await visible(page, '[data-cell="source"] .doc-unavailable:has-text("Document unavailable")');
    assert.equal(await page.locator('[data-cell="source"] iframe, [data-cell="source"] a').count(), 0, pdfUrl);
    if (native) assert.equal(page.native.calls.filter((c) => c.cmd === 'tally_dispatch').length, 0);
    assert.equal(dialogs, 0, pdfUrl);
    await h.closePages();
  }
  assert.equal(hits, 0, 'another host is never asked');
});

test('scrolled to its end, the top bar stays 8 px from the top; a kept reason goes on at its end', async () => {
  const page = await openReview(1008);
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
  await page.waitForFunction(() => window.scrollY > 0);
  const bar = () => page.$eval('.review-topbar', (el) => Math.round(el.getBoundingClientRect().top));
  assert.equal(await bar(), 8);
  await page.waitForTimeout(400); // entrance animations
  await page.screenshot({ path: path.join(screenshotDir('web'), 'finance-review-end.png') });

  // The reason typed, the panel closed, then opened again: typing goes on after the text.
  await page.keyboard.press('r');
  await visible(page, '[data-panel="reject"] textarea');
  await page.keyboard.type('Wrong ledger');
  await page.click('.review-topbar .rt-timeline');
  await page.keyboard.press('Escape');
  await page.locator('[data-panel="reject"]').waitFor({ state: 'detached' });
  await page.keyboard.press('r');
  await visible(page, '[data-panel="reject"] textarea');
  await page.keyboard.type(' for the return');
  assert.equal(await page.inputValue('[data-panel="reject"] textarea'), 'Wrong ledger for the return');
});

const SESSION_ENDED = 'Your session ended — sign in again to carry on.';
const WAITING = 'Still waiting for Murva — this is kept and goes through once it answers.';
const SAFFRON = ['accounts@saffronleaf.example', 'saffron-finance-2026'];
const KESTREL_FINANCE = ['finance@kestrelhome.example', 'kestrel-finance-2026'];

async function signInAgain(page, [email, password]) {
  await page.fill('input[type=email]', email);
  await page.fill('input[type=password]', password);
  await page.click('button:has-text("Sign in")');
  await visible(page, '.tabs .tab', 40000);
}

// The service forgets every session; the next poll finds out and the sign-in screen says so.
async function endSession(page) {
  h.service.state.sessions.clear();
  await visible(page, 'input[type=email]', 30000);
  assert.equal(await page.getByText(SESSION_ENDED).count(), 1);
}

test('a reason typed when the session ends is back with the review for the same user only', async () => {
  const page = await openReview(1008);
  const reason = 'Post the return to Sales Account — not promotions.';
  await page.keyboard.press('R');
  await page.locator('[data-panel="reject"] textarea').fill(reason);

  await endSession(page);
  await signInAgain(page, KESTREL_FINANCE);
  await visible(page, '[data-review="1008"] [data-panel="reject"]');
  assert.equal(await page.locator('[data-panel="reject"] textarea').inputValue(), reason);

  // Another user of the window gets none of it, and what was kept is gone for the first too.
  await endSession(page);
  await signInAgain(page, SAFFRON);
  await visible(page, '.ph-title:has-text("Waiting for your review")');
  assert.equal(await page.locator('[data-review]').count(), 0);
  await endSession(page);
  await signInAgain(page, KESTREL_FINANCE);
  await onList(page);
  assert.equal(await page.locator('[data-review], [data-panel="reject"]').count(), 0);
});

test('an approve held by a silent service says it is kept, then goes through with its toast', async () => {
  let silent = false;
  const held = [];
  const page = await openReview(1008, {
    handlers: {
      api_fetch(args, perform) {
        if (!silent) return perform();
        return new Promise((resolve) => held.push(() => resolve(perform())));
      },
    },
  });
  // The approval queues the voucher; held until the post request is in, so that the post
  // answers with its task and the toast is the task's (the agent may otherwise win the race).
  const since = lastSeq(h);
  const posted = () => approvals(h, since).includes('POST /api/tally/credit-notes/1008/post');
  const agent = startAgent(h, page, { holdCommands: () => !posted() });
  await agent.ready;
  silent = true;
  await page.click('button:has-text("Approve & post")');
  // Once the polls have given up on their answers and a few seconds have gone by.
  await page.waitForFunction((t) => document.querySelector('[data-waiting]')?.textContent === t, WAITING, { timeout: 30000 });
  assert.equal(await page.locator('.link-banner').count(), 1);

  silent = false;
  held.splice(0).forEach((go) => go());
  await visible(page, '.toast:has-text("Posted & verified in Tally")', 30000);
  assert.equal(await page.locator('[data-waiting]').count(), 0);
  assert.deepEqual(approvals(h, since), ['POST /api/credit-notes/1008/approve', 'POST /api/tally/credit-notes/1008/post']);
});
