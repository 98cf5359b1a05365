'use strict';
// What a user reads when the service goes away (no answer, or only a front server's gateway
// failures): the banner while reads fail, the start screen's words, and plain words in what an
// action says, all gone once it answers, while one endpoint's failure stays its own; polls
// that are back within a few periods after a silence, whatever the requests sent into it are
// still waiting for; the line that says a session ended; and a chosen file that is no PDF.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { openData, mountStore, stepClock, act, toastLog, requests, lastSeq, fault } = require('./data-helpers');
const { openApp, visible, text, WORKSPACE_STUBS } = require('./entry-helpers');

const h = useHarness();
afterEach(() => h.service.state.reset());

const BANNER = "Murva can't be reached right now — your work is kept; we keep trying.";
const PLAIN = "Couldn't reach Murva just now — check your connection and try again.";
const SESSION_ENDED = 'Your session ended — sign in again to carry on.';
const NOT_PDF = "That file isn't a PDF — choose the debit note's PDF file to upload.";

// The desktop's request commands as they fail while nothing listens on the service's port.
const refused = (args) => {
  throw 'error sending request for url (' + args.url + ')';
};
// A front server's answers while the service behind it restarts or is overloaded, in turn.
function gateway() {
  let n = 0;
  return () => ({
    status: [503, 502, 504][n++ % 3],
    headers: { 'content-type': 'text/html' },
    body_b64: Buffer.from('<h1>Service Unavailable</h1>').toString('base64'),
  });
}

// The service's port goes away while `link.closed`, its requests failing as `gone` says.
function closedPort(gone = refused) {
  const link = { closed: false };
  link.handlers = {
    api_fetch(args, perform) {
      if (link.closed) return gone(args);
      return perform();
    },
  };
  return link;
}

const WAYS_GONE = [
  ['a closed service port', () => refused],
  ['every answer a gateway failure', gateway],
];

const noPresence = () =>
  fault(h, {
    method: 'GET',
    path: '/api/desktop/presence',
    status: 200,
    body: JSON.stringify({ bound: false, status: null, online: false, company_name: null }),
    content_type: 'application/json',
  });

for (const [way, gone] of WAYS_GONE) {
  test(`${way} shows the banner, plain words and no ready Generate, until it answers`, async () => {
    noPresence();
    const port = closedPort(gone());
    const page = await openApp(h, { who: 'brand_ops', handlers: port.handlers, stubs: { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' } });
    const generate = page.locator('tr:has(td:text-is("CWR/DN/5520")) button');
    await visible(page, 'tr:has(td:text-is("CWR/DN/5520")) button:enabled');
    assert.equal(await page.locator('.link-banner').count(), 0);

    port.closed = true;
    await visible(page, '.link-banner', 30000);
    assert.equal(await text(page, '.link-banner'), BANNER);
    assert.equal(await generate.isDisabled(), true);
    await page.click('button:has-text("Fetch debit note")');
    await page.waitForFunction((t) => document.querySelector('[role=alert]:not(.link-banner)')?.innerText === t, PLAIN);
    assert.doesNotMatch(await page.locator('body').innerText(), /error sending|127\.0\.0\.1|Service Unavailable|-> 50[234]/);

    port.closed = false;
    await page.locator('.link-banner').waitFor({ state: 'detached', timeout: 30000 });
    await visible(page, 'tr:has(td:text-is("CWR/DN/5520")) button:enabled');
  });
}

test('a start whose every answer is a gateway failure says so instead of loading, until one answers', async () => {
  const port = closedPort(gateway());
  port.closed = true;
  const page = await openApp(h, { who: 'finance', handlers: port.handlers, stubs: WORKSPACE_STUBS });
  await page.waitForFunction((t) => document.querySelector('main[role=status]')?.innerText === t, BANNER);
  port.closed = false;
  await visible(page, '[data-workspace]', 30000);
  assert.equal(await page.locator('.link-banner').count(), 0);
});

test("one endpoint's gateway failures among working answers stay its own: no banner", async () => {
  noPresence();
  const page = await openApp(h, { who: 'brand_ops', stubs: { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' } });
  await visible(page, 'tr:has(td:text-is("CWR/DN/5520")) button:enabled');
  await page.evaluate(() => {
    window.__bannerSeen = false;
    new MutationObserver(() => {
      if (document.querySelector('.link-banner')) window.__bannerSeen = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  const since = lastSeq(h);
  for (const path of ['/api/desktop/presence', '/api/businesses']) {
    fault(h, { method: 'GET', path, status: 503, body: 'Service Unavailable', content_type: 'text/plain', times: 4 });
  }
  // Both endpoints' faults used up: the presence poll's within seconds, the business read's
  // over four rounds of the full refresh, the documents answering in each.
  await h.until(() => requests(h, { since, path: '/api/businesses' }).length >= 5, 60000);
  assert.equal(await page.evaluate(() => window.__bannerSeen), false);
  await visible(page, 'tr:has(td:text-is("CWR/DN/5520")) button:enabled');
});

for (const [way, gone] of WAYS_GONE) {
  test(`an action toast keeps its prefix and ends in plain words: ${way}`, async () => {
    const port = closedPort(gone());
    const page = await openData(h, { who: 'finance', handlers: port.handlers });
    await mountStore(page);
    await stepClock(page, 1000);
    port.closed = true;
    // The polls find out first (in a round of the full refresh at the latest).
    await stepClock(page, 9000);
    assert.equal(await page.evaluate(() => window.__store.reachable), false);
    assert.equal(await act(page, h, (store) => store.approveAndPost('1008')), false);
    assert.deepEqual(await toastLog(page), [{ msg: 'Approve failed: ' + PLAIN, kind: 'bad' }]);
    port.closed = false;
    await stepClock(page, 2000);
    assert.equal(await page.evaluate(() => window.__store.reachable), true);
  });
}

test("a gateway failure of one action among working answers is that action's own", async () => {
  const page = await openData(h, { who: 'finance' });
  await mountStore(page);
  await stepClock(page, 1000);
  fault(h, { method: 'POST', path: '/api/credit-notes/1008/approve', status: 503, detail: 'approvals_paused', times: 1 });
  assert.equal(await act(page, h, (store) => store.approveAndPost('1008')), false);
  assert.deepEqual(await toastLog(page), [{ msg: 'Approve failed: approvals_paused', kind: 'bad' }]);
  assert.equal(await page.evaluate(() => window.__store.reachable), true);
});

const storeNow = (page) =>
  page.evaluate(() => ({
    docs: window.__store.docs.map((d) => String(d.id)),
    presence: window.__store.presence !== null,
    reachable: window.__store.reachable,
  }));

test('after a silence the presence and the lists are true again within a few periods', async () => {
  // While silent, the service accepts every request and never answers it; those requests are
  // still waiting when it answers again.
  let silent = false;
  const held = [];
  const page = await openData(h, {
    who: 'finance',
    handlers: {
      api_fetch(args, perform) {
        if (!silent) return perform();
        return new Promise((resolve) => held.push(resolve));
      },
    },
  });
  await mountStore(page);
  await stepClock(page, 6000, 1500);
  assert.equal((await storeNow(page)).presence, true);

  silent = true;
  // Ten minutes of clock: as long as the desktop waits on a silent request before it ends it.
  for (let t = 0; t < 600000; t += 1000) {
    await page.clock.runFor(1000);
    await page.native.flush();
  }
  const during = await storeNow(page);
  assert.deepEqual([during.presence, during.reachable], [false, false]);
  // Well under the desktop's bound of 64 requests open at once, so new ones still go out.
  assert.ok(held.length <= 32, `${held.length} requests left open`);

  const added = { ...h.service.state.documents[0], id: 'after-silence', createdAt: new Date().toISOString() };
  h.service.state.documents.unshift(added);
  silent = false;
  let back = null;
  for (let t = 1000; t <= 60000 && back === null; t += 1000) {
    await page.clock.runFor(1000);
    await page.native.flush();
    await new Promise((r) => setTimeout(r, 20));
    const now = await storeNow(page);
    if (now.presence && now.reachable && now.docs.includes('after-silence')) back = t;
  }
  assert.ok(back !== null && back <= 4 * 8000, `back after ${back} ms of clock`);
  held.forEach((resolve) => resolve({ status: 503, headers: {}, body_b64: '' }));
});

test('a session the service ended leads to the sign-in screen with one line saying so', async () => {
  const page = await openApp(h, { who: 'finance', native: false, stubs: WORKSPACE_STUBS });
  await visible(page, '[data-workspace]');
  h.service.state.sessions.clear();
  await visible(page, 'input[type=email]', 30000);
  assert.equal(await text(page, '.hint[role=status]'), SESSION_ENDED);
  // Said once: a later start has nothing to explain.
  await page.reload();
  await visible(page, 'input[type=email]');
  assert.equal(await page.getByText(SESSION_ENDED).count(), 0);
});

test('a chosen file that is no PDF is refused before anything is sent', async () => {
  noPresence();
  const page = await openApp(h, { who: 'brand_ops', native: false, stubs: { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' } });
  await visible(page, 'button:has-text("Upload debit note (.pdf)")');
  assert.match(await page.getAttribute('input[type=file]', 'accept'), /application\/pdf/);
  const since = lastSeq(h);
  await page.setInputFiles('input[type=file]', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a pdf') });
  await page.waitForFunction((t) => document.querySelector('[role=alert]')?.innerText === t, NOT_PDF);
  await page.waitForTimeout(300);
  assert.equal(requests(h, { since, path: '/api/debit-notes/upload' }).length, 0);
});
