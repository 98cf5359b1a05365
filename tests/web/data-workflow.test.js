'use strict';
// The store's review, exception, settings and export actions against the substitute
// service: the toast each outcome shows, what the screen gets back, and the register's
// download. Rows run on one desktop page from the fixtures with a fresh sign-in each.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness');
const { tokenTag } = require('../../dev/service/state');
const {
  openData,
  signIn,
  mountStore,
  requests,
  toastLog,
  fault,
  jsonFault,
  runRows,
  unzip,
  startPatient,
} = require('./data-helpers');

let h;
let page;

before(async () => {
  h = await startPatient(startHarness);
  page = await openData(h);
});
after(() => h.close());

const info = (msg) => ({ msg, kind: 'info' });
const bad = (msg) => ({ msg, kind: 'bad' });
const ok = (msg) => ({ msg, kind: 'ok' });
const warned = (text) => page.logs.some((l) => l.type === 'warning' && l.text.startsWith(text));
const storeDoc = (id) =>
  page.evaluate((i) => window.__store.docs.find((d) => String(d.id) === String(i)), id);
const answer =
  (path, value, status = 200) =>
  () =>
    fault(h, jsonFault(path, value, { status }));

test('operator gate and draft review', async () => {
  const approve = (s, id) => s.adminApprove(id);
  const rows = [
    {
      name: 'approve composes a draft',
      who: 'admin',
      run: [(s, id) => s.adminApprove(id).then((r) => r.status), 1005],
      result: 'draft',
      toasts: [ok('Draft composed on actuals — waiting in Draft Review')],
      check: async () => assert.equal((await storeDoc(1005)).status, 'draft'),
    },
    {
      name: 'approve is blocked by validation',
      who: 'admin',
      run: [(s, id) => s.adminApprove(id).then((r) => r.status), 1004],
      result: 'validation_failed',
      toasts: [
        bad(
          'Compose blocked — held in Processing; the engine raised an exception. Fix it in the Exceptions tab and it retries.',
        ),
      ],
      check: ({ state }) =>
        assert.equal(state.exceptions.filter((x) => x.docId === 1004).length, 1),
    },
    {
      name: 'approve answered with another status',
      who: 'admin',
      setup: answer('/api/admin/debit-notes/1001/approve', {
        id: 1001,
        status: 'pending_approval',
      }),
      run: [approve, 1001],
      result: { id: 1001, status: 'pending_approval' },
      toasts: [ok('Approved — released to finance review')],
    },
    {
      name: 'approve refused',
      who: 'admin',
      run: [approve, 1008],
      result: null,
      toasts: [bad('Approve failed')],
      check: () => assert.ok(warned('approve failed')),
    },
    {
      name: 'draft reject with nothing to act on',
      who: 'admin',
      run: [(s, id) => s.draftReject(id, ''), 1007],
      result: { outcome: 'cancelled', message: 'Draft rejected — the credit note is cancelled.' },
      toasts: [bad('Draft rejected — the credit note is cancelled.')],
      check: ({ state }) => {
        assert.equal(state.document(1007).rejectReason, 'Rejected at Murva draft review');
        assert.equal(
          JSON.parse(requests(h, { path: '/api/admin/drafts/1007/reject' })[0].body).reason,
          'Rejected at Murva draft review',
        );
      },
    },
    {
      name: 'draft reject that the agent reworks',
      who: 'admin',
      run: [(s, id) => s.draftReject(id, 'Book it to the Sales Returns ledger'), 1029],
      result: {
        outcome: 'recomposed',
        message: 'Murva AI reworked the draft from your note — it is back in Draft Review.',
      },
      toasts: [ok('Murva AI reworked the draft from your note — it is back in Draft Review.')],
    },
    {
      name: 'reject answered without a reject record',
      who: 'finance',
      setup: answer('/api/credit-notes/1008/reject', { id: 1008 }),
      run: [(s, id) => s.financeReject(id, 'x'), 1008],
      result: {},
      toasts: [bad('Credit note rejected')],
    },
    {
      name: 'finance reject the agent cannot act on',
      who: 'finance',
      run: [(s, id) => s.financeReject(id, 'Not right'), 1009],
      result: {
        outcome: 'exception',
        message: "Murva AI couldn't rework it from that note — it's in your Exceptions tab.",
      },
      toasts: [bad("Murva AI couldn't rework it from that note — it's in your Exceptions tab.")],
      check: async () => assert.equal((await storeDoc(1009)).status, 'in_exception'),
    },
    {
      name: 'reject failing',
      who: 'finance',
      run: [(s, id) => s.financeReject(id, 'x'), 1019],
      result: null,
      toasts: [bad('Reject failed — try again')],
      check: () => assert.ok(warned('reject failed')),
    },
  ];
  await runRows(h, page, rows);
});

test('wrapped actions toast only success and resolve whether it happened; failures go to the console', async () => {
  // The refresh after the request brings the new flag into the store.
  const gateShown = () =>
    h.until(() =>
      page.evaluate(
        () => window.__store.businesses.find((b) => b.id === 'b-kestrel').manual_approval === false,
      ),
    );
  const rows = [
    [
      'admin',
      (s) => s.adminReject(1001),
      bad('Debit note rejected'),
      ['/api/admin/debit-notes/1001/reject', { reason: 'Rejected at Murva admin review' }],
    ],
    [
      'admin',
      (s) => s.adminEdit(1001, { fields: { invoice: 'KHG/INV/8801' }, lines: [] }),
      ok('Details updated'),
      ['/api/admin/debit-notes/1001', { fields: { invoice: 'KHG/INV/8801' }, lines: [] }],
    ],
    [
      'admin',
      (s) => s.draftApprove(1007),
      ok('Draft approved — released to brand finance'),
      ['/api/admin/drafts/1007/approve', null],
    ],
    [
      'finance',
      (s) => s.financeApprove(1008),
      ok('Approved — posting to Tally'),
      ['/api/credit-notes/1008/approve', null],
    ],
    [
      'admin',
      (s) => s.setBizGate('b-kestrel', false),
      info('Verify gate turned off'),
      ['/api/admin/businesses/b-kestrel/gate', { manual_approval: false }],
      gateShown,
    ],
    [
      'admin',
      (s) => s.setBizGate('b-saffron', true),
      info('Verify gate turned on'),
      ['/api/admin/businesses/b-saffron/gate', { manual_approval: true }],
    ],
    [
      'admin',
      (s) => s.setBizFinanceGate('b-kestrel', false),
      info('Finance approval off — auto-posting'),
      ['/api/admin/businesses/b-kestrel/finance-gate', { finance_approval_required: false }],
    ],
    [
      'admin',
      (s) => s.setBizFinanceGate('b-tideway', true),
      info('Finance approval required'),
      ['/api/admin/businesses/b-tideway/finance-gate', { finance_approval_required: true }],
    ],
    [
      'bexta',
      (s) => s.setBizEmail('b-tideway', 'finance@tideway.example'),
      null,
      ['/api/businesses/b-tideway/finance-email', { email: 'finance@tideway.example' }],
    ],
  ];
  await runRows(
    h,
    page,
    rows.map(([who, run, toast, [path, body], shown]) => ({
      name: path,
      who,
      run: [run],
      result: true,
      toasts: toast ? [toast] : [],
      async check() {
        const [sent] = requests(h, { path }).filter((r) => r.method !== 'GET');
        assert.deepEqual(sent.body ? JSON.parse(sent.body) : null, body, path);
        if (shown) await shown();
      },
    })),
  );
  await runRows(h, page, [
    {
      name: 'a failing wrapped action',
      who: 'admin',
      setup: () =>
        fault(h, { method: 'PUT', path: '/api/admin/businesses/b-kestrel/gate', status: 500 }),
      run: [(s) => s.setBizGate('b-kestrel', true)],
      result: false,
      toasts: [],
      check: () => assert.ok(warned('action failed')),
    },
  ]);
});

test('exceptions: resolution and agent toasts', async () => {
  const resolve = (s, a) => s.resolveException(a.id, a.option, a.note);
  const retry = (value) => answer('/api/exceptions/x-1/resolve', value);
  const rows = [
    [
      'posted',
      { retry: { stage: 'post', posted: true, cnNo: 'KHG/CN/1' } },
      ok('Posted to Tally — credit note KHG/CN/1 confirmed'),
    ],
    [
      'posted, no number',
      { retry: { stage: 'post', posted: true } },
      ok('Posted to Tally — credit note  confirmed'),
    ],
    [
      're-queued',
      { retry: { stage: 'post', queued: true } },
      info('Re-queued for Tally — the credit note will post when the Murva app is online.'),
    ],
    [
      'post still blocked',
      { retry: { stage: 'post' } },
      bad(
        'Retried the post — still blocked; a new exception was raised. Fix the flagged cause, then resolve again.',
      ),
    ],
    [
      'composed',
      { retry: { composed: true, cnNo: 'KHG/CN/2' } },
      ok('Fixed — credit note KHG/CN/2 generated, released to review'),
    ],
    [
      'compose still blocked',
      { retry: { composed: false } },
      bad(
        'Retried — still blocked; a new exception was raised. Fix the flagged issue, then resolve again.',
      ),
    ],
    ['no retry record', { exception: {} }, ok('Exception resolved')],
  ].map(([name, value, toast]) => ({
    name,
    who: 'admin',
    setup: retry(value),
    run: [resolve, { id: 'x-1', option: 'resolved' }],
    result: value,
    toasts: [toast],
  }));
  rows.push(
    {
      name: 'resolving a missing GSTIN recomposes',
      who: 'admin',
      run: [
        (s, a) => s.resolveException(a.id, a.option, a.note).then((r) => r.retry),
        { id: 'x-1004', option: 'enter_gstin', note: '29aafcc7712k1z4' },
      ],
      result: { composed: true, cnNo: 'KHG/CN/25-26/0059' },
      toasts: [ok('Fixed — credit note KHG/CN/25-26/0059 generated, released to review')],
      check: async () =>
        assert.deepEqual(
          [(await storeDoc(1004)).status, (await storeDoc(1004)).gstin],
          ['draft', '29AAFCC7712K1Z4'],
        ),
    },
    {
      name: 'resolving a refused post re-queues it',
      who: 'admin',
      run: [
        (s, a) => s.resolveException(a.id, a.option).then((r) => r.retry),
        { id: 'x-1018', option: 'retry' },
      ],
      result: { stage: 'post', posted: false, queued: true, cnNo: 'KHG/CN/25-26/0053' },
      toasts: [
        info('Re-queued for Tally — KHG/CN/25-26/0053 will post when the Murva app is online.'),
      ],
      check: ({ state }) => assert.equal(state.commands.filter((c) => c.doc_id === 1018).length, 1),
    },
    {
      name: 'resolve failing',
      who: 'admin',
      run: [resolve, { id: 'x-gone', option: 'retry' }],
      result: null,
      toasts: [bad("Couldn't resolve exception")],
    },
  );
  const feedback = (s, text) => s.sendAgentFeedback('x-1004', text).then((r) => r && r.resolved);
  rows.push(
    {
      name: 'the agent applies the feedback',
      who: 'admin',
      run: [feedback, 'The GSTIN is 29AAFCC7712K1Z4 as on the invoice'],
      result: true,
      toasts: [ok('Murva AI applied your feedback — the draft moved forward.')],
    },
    {
      name: 'the agent cannot act on it',
      who: 'admin',
      run: [feedback, 'please fix'],
      result: false,
      toasts: [
        bad(
          "Murva AI couldn't resolve it — see what it tried, then guide it again or fix manually.",
        ),
      ],
    },
    {
      name: 'the agent is off',
      who: 'admin',
      seed: { settings: { agent_provider: 'disabled' } },
      run: [feedback, 'The GSTIN is 29AAFCC7712K1Z4'],
      result: false,
      toasts: [info('Murva AI is turned off in this environment.')],
    },
    {
      name: 'the agent has no key',
      who: 'admin',
      seed: { settings: { agent_provider: 'Provider unavailable (no key)' } },
      run: [feedback, 'The GSTIN is 29AAFCC7712K1Z4'],
      result: false,
      toasts: [info("Murva AI isn't configured here (no API key).")],
    },
    {
      name: 'feedback failing',
      who: 'admin',
      setup: () =>
        fault(h, { method: 'POST', path: '/api/exceptions/x-1004/feedback', status: 502 }),
      run: [feedback, 'anything'],
      result: null,
      toasts: [bad("Couldn't send feedback to Murva AI")],
    },
    {
      name: 'finance feedback the agent reworks',
      who: 'finance',
      run: [
        (s) => s.financeExceptionFeedback('x-1018', 'Post the return to the Sales Returns ledger'),
      ],
      result: { outcome: 'recomposed', message: "Murva AI reworked it — it's back in To review." },
      toasts: [ok("Murva AI reworked it — it's back in To review.")],
      check: async () => assert.equal((await storeDoc(1018)).status, 'pending_approval'),
    },
    {
      name: 'finance feedback failing',
      who: 'finance',
      run: [(s) => s.financeExceptionFeedback('x-1004', 'anything')],
      result: null,
      toasts: [bad('Feedback failed — try again')],
      check: () => assert.ok(warned('finance feedback failed')),
    },
  );
  await runRows(h, page, rows);
});

test('reads, recipients and escalation', async () => {
  const rows = [
    {
      name: 'open exceptions by default, the status encoded',
      who: 'admin',
      run: [
        async (s) => [
          (await s.listExceptions()).total,
          (await s.listExceptions('all')).total,
          (await s.listExceptions('a&b=c')).total,
        ],
      ],
      result: [3, 3, 0],
      toasts: [],
      check: () =>
        assert.deepEqual(
          requests(h, { path: '/api/exceptions' }).map((r) => r.path),
          [
            '/api/exceptions?status=OPEN',
            '/api/exceptions?status=all',
            '/api/exceptions?status=a%26b%3Dc',
          ],
        ),
    },
    {
      name: 'finance exceptions and the loop summary; failures reject',
      who: 'finance',
      setup: () => fault(h, { method: 'GET', path: '/api/loops/summary', status: 500 }),
      run: [
        async (s) => [
          (await s.financeExceptions()).items.map((x) => x.id),
          await s.loopsSummary().catch((e) => e.message),
        ],
      ],
      result: [['x-1010', 'x-1018'], 'injected fault'],
      toasts: [],
    },
    {
      name: 'recipients: listed, added, refused, removed; no refresh',
      who: 'admin',
      run: [
        async (s) => {
          const listed = await s.listRecipients('b-saffron');
          const added = await s.addRecipient('b-saffron', 'brand_ops', 'ops@saffronleaf.example');
          const refused = await s.addRecipient('b-saffron', 'brand_ops', 'not an address');
          const removed = await s.removeRecipient('b-saffron', listed.finance[0].id);
          const gone = await s.removeRecipient('b-saffron', 'rc-none');
          return [
            listed.finance.length,
            added.brand_ops.map((r) => r.email),
            refused,
            removed.finance,
            gone,
          ];
        },
      ],
      result: [1, ['ops@saffronleaf.example'], null, [], null],
      toasts: [
        ok('Recipient added'),
        bad("Couldn't add — check the email address"),
        info('Recipient removed'),
        bad("Couldn't remove recipient"),
      ],
      check: () =>
        assert.equal(requests(h, { path: '/api/documents' }).length, 1, 'only the mount refresh'),
    },
    {
      name: 'escalation',
      who: 'brand_ops',
      run: [(s) => s.escalate(1009)],
      result: { id: 1009, escalationCount: 2 },
      toasts: [ok('Murva notified — we’ll prioritise this note.')],
      check: async () => assert.equal((await storeDoc(1009)).escalationCount, 2),
    },
    {
      name: 'escalation failing',
      who: 'brand_ops',
      run: [(s) => s.escalate('nope')],
      result: null,
      toasts: [bad('Couldn’t notify Murva — try again')],
      check: () => assert.ok(warned('escalate failed')),
    },
  ];
  await runRows(h, page, rows);
});

// Starts the export and resolves the download it makes.
async function exportOn(target) {
  const [download] = await Promise.all([
    target.waitForEvent('download'),
    target.evaluate(() => window.__store.exportPostedRegister()),
  ]);
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  return { name: download.suggestedFilename(), bytes: Buffer.concat(chunks) };
}

test('the export downloads the posted register under the UTC date, in both modes', async () => {
  for (const native of [true, false]) {
    await h.service.state.reset();
    const target = native ? page : await openData(h, { native: false, who: 'finance' });
    if (native) {
      page.token = await signIn(h, 'finance');
      await page.evaluate((t) => localStorage.setItem('murva_token', t), page.token);
    }
    // 14 December 2026, 05:00 in India is still the 13th in UTC.
    await target.clock.setSystemTime(Date.parse('2026-12-14T05:00:00+05:30'));
    await mountStore(target);
    const { name, bytes } = await exportOn(target);
    assert.equal(name, 'murva-credit-notes-20261213.xlsx');
    const parts = unzip(bytes);
    assert.deepEqual(Object.keys(parts).sort(), [
      '[Content_Types].xml',
      '_rels/.rels',
      'xl/_rels/workbook.xml.rels',
      'xl/styles.xml',
      'xl/workbook.xml',
      'xl/worksheets/sheet1.xml',
    ]);
    const sheet = parts['xl/worksheets/sheet1.xml'];
    const posted = [
      'KHG/CN/25-26/0052',
      'KHG/CN/25-26/0054',
      'KHG/CN/25-26/0055',
      'KHG/CN/25-26/0056',
      'KHG/CN/25-26/0057',
    ];
    for (const cn of posted) assert.ok(sheet.includes(`<t xml:space="preserve">${cn}</t>`), cn);
    assert.equal((sheet.match(/<row /g) || []).length, posted.length + 1);
    assert.ok(!sheet.includes('SLF/CN/'), 'another business stays out');
    assert.deepEqual(await toastLog(target), [
      ok('Saved murva-credit-notes-20261213.xlsx to your Downloads'),
    ]);
    const [sent] = requests(h, { path: '/api/credit-notes/export.xlsx' }).filter(
      (r) => r.method === 'GET',
    );
    assert.equal(sent.headers.authorization, `Bearer ${tokenTag(target.token)}`);
  }
  fault(h, { method: 'GET', path: '/api/credit-notes/export.xlsx', status: 503 });
  page.token = await signIn(h, 'finance');
  await page.evaluate((t) => localStorage.setItem('murva_token', t), page.token);
  await mountStore(page);
  await page.evaluate(() => window.__store.exportPostedRegister());
  assert.deepEqual(await toastLog(page), [bad('Export unavailable')]);
  assert.ok(
    page.logs.some(
      (l) =>
        l.type === 'warning' &&
        l.text.startsWith('export failed') &&
        l.text.includes('export -> 503'),
    ),
  );
});
