'use strict';
// The shared store: its three-read refresh, the 8-second and 1.5-second polls that idle while
// the window is hidden, the reconnection toast, toasts, task waits and lookups, and that a poll
// bringing nothing new renders nothing. Each page's clock is Playwright's, paused; the tests
// move it.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness');
const {
  openData,
  mountStore,
  unmountStore,
  requests,
  lastSeq,
  act,
  toastLog,
  fault,
  jsonFault,
  startPatient,
  stepClock,
  pageUntil,
} = require('./data-helpers');

let h;

before(async () => {
  h = await startPatient(startHarness);
});
afterEach(async () => {
  await h.closePages();
  await h.service.state.reset();
});
after(() => h.close());

const READS = ['/api/documents?page_size=100', '/api/businesses', '/api/desktop/presence'];
const storeState = (page) =>
  page.evaluate(() => {
    const s = window.__store;
    return {
      docs: s.docs.map((d) => d.id),
      businesses: s.businesses.map((b) => b.id),
      presence: s.presence,
    };
  });
const warnings = (page) => page.logs.filter((l) => l.type === 'warning').map((l) => l.text);

// Resolves once the service has logged `count` requests after `since` (browser pages also
// send CORS preflights, which are not counted).
// For checks that nothing was sent: whatever the page started has had time to arrive.
async function settled(page) {
  if (page.native) await page.native.flush();
  await new Promise((r) => setTimeout(r, 200));
}

const served = (since, count) =>
  h.until(() => {
    const got = requests(h, { since }).filter((r) => r.method !== 'OPTIONS');
    return got.length >= count && got;
  });

for (const native of [true, false]) {
  const mode = native ? 'desktop window' : 'browser';

  test(`${mode}: a failing read keeps its list while the others update`, async () => {
    const page = await openData(h, { who: 'finance', native });
    let since = lastSeq(h);
    await mountStore(page);
    const first = await served(since, 3);
    assert.deepEqual(first.map((r) => r.path).sort(), [...READS].sort());
    // In the window, "not open" before the agent could have reported counts as unknown.
    await h.until(async () => (await storeState(page)).docs.length);
    if (native) {
      assert.equal((await storeState(page)).presence, null);
      await stepClock(page, 4500, 1500);
    }
    await h.until(async () => (await storeState(page)).presence);
    const before = await storeState(page);
    assert.equal(before.docs.length, 24);
    assert.deepEqual(before.businesses, ['b-kestrel']);
    assert.deepEqual(before.presence, {
      bound: true,
      status: 'tally_offline',
      online: false,
      company_name: 'Kestrel Home Goods Pvt Ltd',
    });

    // A new debit note, and the business read fails: documents update, businesses stay.
    h.service.state.documents.push({
      ...h.service.state.document(1001),
      id: 2001,
      createdAt: new Date().toISOString(),
    });
    fault(h, {
      method: 'GET',
      path: '/api/businesses',
      status: 502,
      body: 'bad gateway',
      content_type: 'text/plain',
      times: 1,
    });
    fault(h, { method: 'GET', path: '/api/desktop/presence', status: 500, times: 1 });
    since = lastSeq(h);
    await page.evaluate(() => window.__store.refresh());
    const now = await storeState(page);
    assert.equal(now.docs[0], 2001);
    assert.equal(now.docs.length, 25);
    assert.deepEqual(now.businesses, ['b-kestrel']);
    assert.equal(now.presence, null, 'a failed presence read makes it unknown');
    assert.ok(warnings(page).some((w) => w.startsWith('businesses load failed')));
    assert.ok(!warnings(page).some((w) => w.startsWith('documents load failed')));

    // A document read answered with a non-JSON success keeps the list too.
    fault(h, {
      method: 'GET',
      path: '/api/documents',
      status: 200,
      body: 'ok',
      content_type: 'text/plain',
      times: 1,
    });
    await page.evaluate(() => window.__store.refresh());
    assert.equal((await storeState(page)).docs.length, 25);
    assert.ok(warnings(page).some((w) => w.startsWith('documents load failed')));
  });

  test(`${mode}: nothing is requested while hidden; showing again refreshes at once`, async () => {
    const page = await openData(h, { who: 'finance', native });
    let since = lastSeq(h);
    await mountStore(page);
    await served(since, 3);
    await h.until(() => page.evaluate(() => window.__inflight === 0));
    // Visible: presence every 1.5 s, the full refresh every 8 s after the last one settled.
    since = lastSeq(h);
    await stepClock(page, 8000);
    const visible = await served(since, 8);
    assert.equal(visible.filter((r) => r.path === READS[2]).length, 6);
    assert.equal(visible.filter((r) => r.path === READS[0]).length, 1);

    await page.setHidden(true);
    since = lastSeq(h);
    for (let i = 0; i < 12; i++) await page.clock.runFor(5000);
    await settled(page);
    assert.deepEqual(requests(h, { since }), [], 'a minute hidden sends nothing');

    await page.setHidden(false);
    const shown = await served(since, 3);
    assert.deepEqual(shown.map((r) => r.path).sort(), [...READS].sort());
    // The 8-second timer starts again from the moment the window showed.
    await h.until(() => page.evaluate(() => window.__inflight === 0));
    since = lastSeq(h);
    await stepClock(page, 8000);
    // Five presence polls keep their own phase; the refresh adds three reads.
    const next = await served(since, 8);
    assert.equal(next.filter((r) => r.path === READS[0]).length, 1);
    assert.equal(next.filter((r) => r.path === READS[2]).length, 6);

    await unmountStore(page);
    await settled(page);
    since = lastSeq(h);
    for (let i = 0; i < 4; i++) await page.clock.runFor(5000);
    await settled(page);
    assert.deepEqual(requests(h, { since }), [], 'signed out: the polls have stopped');
  });
}

test('the reconnection toast shows only from known-not-ready to ready', async () => {
  const ready = { bound: true, status: 'in_sync', online: true, company_name: 'Kestrel' };
  const offline = { bound: true, status: 'tally_offline', online: false, company_name: 'Kestrel' };
  const wrong = { bound: true, status: 'wrong_company', online: false, company_name: 'Kestrel' };
  const unbound = { bound: false, status: 'awaiting_pick', online: false, company_name: null };
  const onlineOnly = { bound: true, online: false };
  const cases = [
    ['first presence ready', [ready, ready], 0],
    ['unknown then ready', [null, ready], 0],
    ['failed read then ready', ['fail', ready], 0],
    ['offline then ready', [offline, ready, ready], 1],
    ['wrong company then ready, twice', [wrong, ready, offline, ready], 2],
    ['not bound then ready', [unbound, ready], 0],
    ['no status then ready', [onlineOnly, ready], 0],
    ['offline then offline', [offline, offline], 0],
  ];
  // In a browser no agent has just been handed the session: every answer counts at once.
  const page = await openData(h, { who: 'finance', native: false });
  for (const [name, sequence, toasts] of cases) {
    // The mount refresh reads the first presence; each further one comes from a poll.
    for (const p of sequence) {
      if (p === 'fail')
        fault(h, { method: 'GET', path: '/api/desktop/presence', status: 500, times: 1 });
      else fault(h, jsonFault('/api/desktop/presence', p, { method: 'GET' }));
    }
    let since = lastSeq(h);
    await mountStore(page);
    await served(since, 3);
    for (let i = 1; i < sequence.length; i++) {
      since = lastSeq(h);
      await stepClock(page, 1500, 1500);
      await served(since, 1);
    }
    const got = await h.until(async () => {
      const p = await page.evaluate(() => window.__store.presence);
      const last = sequence[sequence.length - 1];
      return JSON.stringify(p) === JSON.stringify(last) && (await toastLog(page));
    });
    assert.deepEqual(
      got,
      Array(toasts).fill({ msg: "Tally connected — you're good to go", kind: 'ok' }),
      name,
    );
  }
});

test('toasts stack in order and each goes 3600 ms after it was made', async () => {
  const page = await openData(h, { who: 'finance' });
  await mountStore(page);
  const live = () => page.evaluate(() => window.__store.toasts);
  await page.evaluate(() => window.__store.toast('first'));
  await page.clock.runFor(1000);
  await page.evaluate(() => window.__store.toast('second', 'bad'));
  assert.deepEqual(await live(), [
    { id: 1, msg: 'first', kind: 'ok' },
    { id: 2, msg: 'second', kind: 'bad' },
  ]);
  await page.clock.runFor(2599);
  assert.equal((await live()).length, 2);
  await page.clock.runFor(1);
  assert.deepEqual(await live(), [{ id: 2, msg: 'second', kind: 'bad' }]);
  await page.clock.runFor(1000);
  assert.deepEqual(await live(), []);
});

test('pollTask polls every 2 s, ignores failed reads and gives up after 660 s', async () => {
  const page = await openData(h, { who: 'finance' });
  await mountStore(page);
  const finishing = h.service.state.createTask({
    after: 2,
    outcome: { status: 'failure', result: { why: 'x' } },
  });
  fault(h, { method: 'GET', path: `/api/tasks/${finishing.id}`, status: 503, times: 1 });
  assert.deepEqual(await act(page, h, (s, id) => s.pollTask(id), finishing.id, { step: 2000 }), {
    id: finishing.id,
    status: 'failure',
    result: { why: 'x' },
  });
  assert.equal(
    requests(h, { path: `/api/tasks/${finishing.id}` }).length,
    4,
    'one failed read, two running, the final one',
  );

  const endless = h.service.state.createTask({ after: 1e9 });
  await page.evaluate((id) => {
    window.__waited = undefined;
    window.__store.pollTask(id).then((r) => (window.__waited = r));
  }, endless.id);
  const polls = () => requests(h, { path: `/api/tasks/${endless.id}` }).length;
  // The clock moves on only once a poll's answer is in and the next poll is scheduled.
  const polled = async (n) => {
    await h.until(() => polls() === n);
    await settled(page);
  };
  await polled(1);
  for (let i = 2; i <= 4; i++) {
    await page.clock.runFor(2000);
    await polled(i);
  }
  // Jump close to the limit: the due poll fires once, then the wait goes on.
  await page.clock.fastForward(652000);
  await polled(5);
  await page.clock.runFor(2000);
  await polled(6);
  assert.equal(
    await page.evaluate(() => window.__waited),
    undefined,
    'still waiting after the poll at exactly 660 s',
  );
  await page.clock.runFor(2000);
  await h.until(() => polls() === 7);
  assert.deepEqual(await h.until(() => page.evaluate(() => window.__waited)), {
    status: 'timeout',
  });
});

test('bizById falls back for an unknown id; recheckTally keeps the last presence on failure', async () => {
  const page = await openData(h, { who: 'bexta' });
  let since = lastSeq(h);
  await mountStore(page);
  await served(since, 3);
  await h.until(() => page.evaluate(() => window.__store.businesses.length === 3));
  const got = await page.evaluate(() => [
    window.__store.bizById('b-saffron').name,
    window.__store.bizById('b-gone'),
  ]);
  assert.deepEqual(got, [
    'Saffron Leaf Foods LLP',
    { name: 'b-gone', short: '?', color: '#888', email: '' },
  ]);

  const fresh = { bound: true, status: 'in_sync', online: true, company_name: 'X' };
  fault(h, jsonFault('/api/desktop/presence', fresh, { method: 'GET' }));
  assert.deepEqual(await page.evaluate(() => window.__store.recheckTally()), fresh);
  await h.until(
    async () =>
      JSON.stringify(await page.evaluate(() => window.__store.presence)) === JSON.stringify(fresh),
  );
  fault(h, { method: 'GET', path: '/api/desktop/presence', status: 500, times: 1 });
  assert.deepEqual(await page.evaluate(() => window.__store.recheckTally()), fresh);
  assert.deepEqual(await page.evaluate(() => window.__store.presence), fresh);
});

test('in the window, no "not open" before the agent could have reported; a closed Tally shows after', async () => {
  const offline = { bound: true, status: 'tally_offline', online: false, company_name: 'Kestrel' };
  const ready = { bound: true, status: 'in_sync', online: true, company_name: 'Kestrel' };
  // What the service says to the mount's read and each 1.5 s poll after it.
  const cases = [
    ['the agent reports within its first cycles', [offline, offline, ready, ready, ready], [null, ready]],
    ['TallyPrime is closed', [offline, offline, offline, offline], [null, offline]],
    ['TallyPrime closes right after sign-in', [ready, offline, offline, offline], [ready, null, offline]],
  ];
  const page = await openData(h, { who: 'finance' });
  for (const [name, answers, seen] of cases) {
    for (const p of answers) fault(h, jsonFault('/api/desktop/presence', p, { method: 'GET' }));
    await mountStore(page);
    await h.until(() => page.evaluate(() => window.__inflight === 0 && window.__store.docs.length));
    // The fourth read is the poll at 4.5 s, the first sent after the agent could have reported.
    const shown = [];
    for (let i = 1; i < answers.length; i++) {
      await stepClock(page, 1500, 1500);
      shown.push(JSON.stringify(await page.evaluate(() => window.__store.presence)));
    }
    const log = await page.evaluate(() => window.__presenceLog.map((p) => JSON.parse(p)));
    assert.deepEqual(log, [null, ...seen].filter((p, i, all) => i === 0 || JSON.stringify(p) !== JSON.stringify(all[i - 1])), name);
    assert.deepEqual(await toastLog(page), [], `${name}: no reconnection toast`);
    if (name === 'TallyPrime is closed') {
      assert.deepEqual(shown.slice(0, 2), ['null', 'null'], `${name}: unknown until 4 s`);
      assert.deepEqual(JSON.parse(shown[2]), offline, `${name}: shown from the poll at 4.5 s`);
    }
    h.service.state.faults.length = 0;
  }
});

test('a service that does not answer: the poll gives up and asks again ever later, no refresh is sent; presence goes unknown', async () => {
  const page = await openData(h, { who: 'finance', native: false });
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const held = { presence: 0, documents: 0 };
  const hold = (what) => async (route) => {
    if (!holding) return route.continue();
    held[what] += 1;
    await released;
    return route.continue();
  };
  let holding = false;
  await page.route('**/api/desktop/presence', hold('presence'));
  await page.route('**/api/documents?*', hold('documents'));
  await mountStore(page);
  await h.until(() => page.evaluate(() => window.__inflight === 0 && window.__store.presence));
  const known = await page.evaluate(() => window.__store.presence);
  assert.equal(known.status, 'tally_offline');

  holding = true;
  // Two and a half refresh periods: the poll at 1.5 s and the refresh at 8 s wait for ever.
  await page.clock.runFor(1500);
  await h.until(() => held.presence === 1);
  await page.clock.runFor(2999);
  assert.deepEqual(await page.evaluate(() => window.__store.presence), known, 'answered 4.499 s ago');
  await page.clock.runFor(1);
  await h.until(async () => (await page.evaluate(() => window.__store.presence)) === null);
  await page.clock.runFor(3500);
  for (let i = 0; i < 10; i++) await page.clock.runFor(2000);
  await new Promise((r) => setTimeout(r, 200));
  // The poll gave up at 6 s (three periods), asked again 3 s later, gave up, then 6 s later;
  // silent, the service gets no refresh at 8 s, 16 s or 24 s.
  assert.deepEqual(held, { presence: 3, documents: 0 }, 'polls given up on, no refresh');
  assert.equal(await page.evaluate(() => window.__store.presence), null);

  // The answers arrive: presence is known again, and the polls go on from there.
  holding = false;
  release();
  await h.until(() => page.evaluate(() => window.__inflight === 0 && window.__store.presence !== null));
  const since = lastSeq(h);
  await stepClock(page, 1500, 1500);
  assert.deepEqual(
    requests(h, { since }).map((r) => r.path),
    ['/api/desktop/presence'],
  );
});

test('docsCut says when the document read holds only the newest documents', async () => {
  const page = await openData(h, { who: 'finance', native: false });
  const item = { id: 1, status: 'received' };
  const rows = [
    [{ items: Array(100).fill(item), total: 768 }, { shown: 100, total: 768 }],
    [{ items: Array(100).fill(item) }, { shown: 100, total: null }],
    [{ items: Array(99).fill(item) }, null],
    [{ items: Array(24).fill(item), total: 24 }, null],
  ];
  for (const [answer, cut] of rows) {
    fault(h, jsonFault('/api/documents', answer, { method: 'GET' }));
    await mountStore(page);
    await h.until(() => page.evaluate(() => window.__inflight === 0 && window.__store.docsRead));
    assert.deepEqual(await page.evaluate(() => window.__store.docsCut), cut, JSON.stringify(cut));
  }
});

// Every member the screens may read, as the store has always had them.
const MEMBERS = [
  'STATUS',
  'STEPS',
  'addRecipient',
  'adminApprove',
  'adminEdit',
  'adminReject',
  'approveAndPost',
  'bizById',
  'businesses',
  'docs',
  'docsCut',
  'docsRead',
  'draftApprove',
  'draftReject',
  'escalate',
  'exportPostedRegister',
  'fetchDebitNote',
  'financeApprove',
  'financeExceptionFeedback',
  'financeExceptions',
  'financeReject',
  'fmtINR',
  'generateCreditNote',
  'listExceptions',
  'listRecipients',
  'loopsSummary',
  'pollTask',
  'presence',
  'pushToTally',
  'reachable',
  'recheckTally',
  'refresh',
  'removeRecipient',
  'resolveException',
  'sendAgentFeedback',
  'setBizEmail',
  'setBizFinanceGate',
  'setBizGate',
  'toast',
  'toasts',
  'uploadDebitNote',
];

// A probe component counts its renders: an answer equal to what the store holds renders
// nothing, one that changes something renders once.
test('a refresh or poll that brings nothing new renders nothing; each change renders once', async () => {
  const page = await openData(h, { who: 'finance', native: false });
  // The service's own document list carries the SLA figures of the moment it was read, new on
  // every read: one fixed answer stands for it.
  const list = await page.evaluate(() => api.get('/api/documents?page_size=100'));
  const serveDocs = (answer) => {
    h.service.state.faults.length = 0;
    fault(h, jsonFault('/api/documents', answer, { method: 'GET', times: 1000 }));
  };
  serveDocs(list);
  await page.evaluate(() => {
    window.__renders = 0;
    function Probe() {
      window.__store = useStore();
      window.__renders += 1;
      return null;
    }
    ReactDOM.createRoot(document.body.appendChild(document.createElement('div'))).render(
      React.createElement(Probe),
    );
  });
  await pageUntil(
    page,
    () => window.__inflight === 0 && window.__store.docsRead && window.__store.presence !== null,
  );
  assert.deepEqual(await page.evaluate(() => Object.keys(window.__store).sort()), MEMBERS);
  const renders = () => page.evaluate(() => window.__renders);
  const settled = await renders();

  const steps = [
    ['a refresh with the same answers', () => page.evaluate(() => window.__store.refresh())],
    ['five presence polls and the 8-second refresh', () => stepClock(page, 8000)],
    ['a recheck of the same presence', () => page.evaluate(() => window.__store.recheckTally())],
    [
      'hidden and shown again (a refresh at once)',
      async () => {
        await page.setHidden(true);
        await page.setHidden(false);
        await pageUntil(page, () => window.__inflight === 0);
      },
    ],
  ];
  for (const [name, step] of steps) {
    await step();
    assert.equal(await renders(), settled, name);
  }

  // A new document: the refresh renders once, with all it changed at once.
  const added = { ...list.items[0], id: 2001 };
  serveDocs({ ...list, items: [added, ...list.items], total: list.total + 1 });
  await page.evaluate(() => window.__store.refresh());
  await pageUntil(page, () => window.__store.docs[0].id === 2001);
  assert.equal(await renders(), settled + 1, 'a new document');
  await page.evaluate(() => window.__store.refresh());
  assert.equal(await renders(), settled + 1, 'the same list again');

  // Another presence for one poll, then the usual one back: two changes, two renders.
  const wrong = { bound: true, status: 'wrong_company', online: false, company_name: 'Kestrel' };
  fault(h, jsonFault('/api/desktop/presence', wrong, { method: 'GET' }));
  await stepClock(page, 1500, 1500);
  assert.deepEqual(await page.evaluate(() => window.__store.presence), wrong);
  assert.equal(await renders(), settled + 2, 'a new presence');
  await stepClock(page, 3000, 1500);
  assert.equal((await page.evaluate(() => window.__store.presence)).status, 'tally_offline');
  assert.equal(await renders(), settled + 3, 'the usual presence back, then the same again');
});
