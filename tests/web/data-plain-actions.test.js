'use strict';
// The store's workflow actions as plain functions (makeActions), without React or a service:
// stand-ins for the service helper, the refresh, the toast, the console and the page's own
// fetch write one log in call order, so each row shows what an action asked, that it refreshed
// before it told, what it told and what it gave the screen. The page's clock is paused (the
// export's date); the stand-ins answer at once, so no action waits on a timer.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness');
const { openData, startPatient } = require('./data-helpers');

let h;
let page;

before(async () => {
  h = await startPatient(startHarness);
  page = await openData(h, { native: false, storage: { murva_token: 'tok-1' } });
});
after(() => h.close());

// Ids with characters a path must not carry as they are.
const ID = 'dn 7/8';
const E = 'dn%207%2F8';
const BID = 'b&1';
const B = 'b%261';

const ok = (value) => ({ ok: value });
const fail = (message, status, detail) => ({ fail: { message, status, detail } });
const bareText = (text) => ({ reject: text });
const REFRESH = ['refresh'];
const toast = (msg, kind) => ['toast', msg, kind];
const warn = (text) => ['warn', text];
const AUTH = { Authorization: 'Bearer tok-1' };

// Runs one row in the page: `call` [member, ...args]; `answers` by "METHOD path" for the
// service helper; `raw` the answer of the page's own fetch ({status, body, type} or {reject}).
// Resolves {result, log}; an action that throws gives {thrown: message} as its result.
function runRow({ call, answers = {}, raw }) {
  return page.evaluate(
    async ({ call: [member, ...args], answers, raw }) => {
      const log = [];
      const answer = (method, path) => {
        const a = answers[method + ' ' + path];
        if (!a) return Promise.reject(new Error('unscripted ' + method + ' ' + path));
        if ('fail' in a) {
          const e = new Error(a.fail.message);
          if (a.fail.status !== undefined) e.status = a.fail.status;
          if (a.fail.detail !== undefined) e.detail = a.fail.detail;
          return Promise.reject(e);
        }
        if ('reject' in a) return Promise.reject(a.reject);
        return Promise.resolve(a.ok);
      };
      const service = {};
      const methods = { get: 'GET', post: 'POST', put: 'PUT', patch: 'PATCH', del: 'DELETE' };
      for (const [name, method] of Object.entries(methods)) {
        service[name] = (...callArgs) => {
          log.push([method, ...callArgs]);
          return answer(method, callArgs[0]);
        };
      }
      const saved = {
        warn: console.warn,
        fetch: window.fetch,
        click: HTMLAnchorElement.prototype.click,
      };
      console.warn = (text) => log.push(['warn', text]);
      window.fetch = async (path, init) => {
        const body = init.body instanceof FormData ? { file: init.body.get('file').name } : null;
        log.push(['fetch', init.method, path, init.headers, body]);
        if (raw.reject) throw raw.reject;
        return new Response(raw.body, {
          status: raw.status,
          headers: raw.type ? { 'content-type': raw.type } : {},
        });
      };
      HTMLAnchorElement.prototype.click = function () {
        log.push(['download', this.download, this.href.startsWith('blob:')]);
      };
      const actions = makeActions({
        api: service,
        refresh: async () => {
          log.push(['refresh']);
        },
        toast: (msg, kind) => log.push(['toast', msg, kind]),
      });
      const fileArg = (a) =>
        a && a.file ? new File(['%PDF-1.4'], a.file, { type: 'application/pdf' }) : a;
      let result;
      try {
        result = await actions[member](...args.map(fileArg));
      } catch (e) {
        result = { thrown: (e && e.message) || String(e) };
      }
      // What an action leaves running (the upload's OCR wait) settles within a few turns of
      // the microtask queue against stand-ins that answer at once.
      for (let i = 0; i < 100; i++) await null;
      console.warn = saved.warn;
      window.fetch = saved.fetch;
      HTMLAnchorElement.prototype.click = saved.click;
      return { result: result === undefined ? 'undefined' : result, log };
    },
    { call, answers, raw: raw || {} },
  );
}

// A task read that finds no answer is tried again on the paused clock, for ever: a row is
// bounded here instead.
const bounded = (row) =>
  Promise.race([
    runRow(row),
    new Promise((_, reject) => {
      setTimeout(() => reject(new Error(`${row.name}: did not settle`)), 30000).unref();
    }),
  ]);

async function runRows(rows) {
  for (const row of rows) {
    const got = await bounded(row);
    assert.deepEqual(got, { result: row.result, log: row.log }, row.name);
  }
}

test('wrapped actions: request, refresh, toast and true; a failure only warns and gives false', async () => {
  // [call, request, toast or null]
  const wrapped = [
    [
      ['adminReject', ID],
      ['POST', `/api/admin/debit-notes/${E}/reject`, { reason: 'Rejected at Murva admin review' }],
      toast('Debit note rejected', 'bad'),
    ],
    [
      ['adminEdit', ID, { fields: { invoice: 'X' }, lines: [] }],
      ['PATCH', `/api/admin/debit-notes/${E}`, { fields: { invoice: 'X' }, lines: [] }],
      toast('Details updated', 'ok'),
    ],
    [
      ['draftApprove', ID],
      ['POST', `/api/admin/drafts/${E}/approve`],
      toast('Draft approved — released to brand finance', 'ok'),
    ],
    [
      ['financeApprove', ID],
      ['POST', `/api/credit-notes/${E}/approve`],
      toast('Approved — posting to Tally', 'ok'),
    ],
    [
      ['setBizGate', BID, true],
      ['PUT', `/api/admin/businesses/${B}/gate`, { manual_approval: true }],
      toast('Verify gate turned on', 'info'),
    ],
    [
      ['setBizGate', BID, false],
      ['PUT', `/api/admin/businesses/${B}/gate`, { manual_approval: false }],
      toast('Verify gate turned off', 'info'),
    ],
    [
      ['setBizFinanceGate', BID, true],
      ['PUT', `/api/admin/businesses/${B}/finance-gate`, { finance_approval_required: true }],
      toast('Finance approval required', 'info'),
    ],
    [
      ['setBizFinanceGate', BID, false],
      ['PUT', `/api/admin/businesses/${B}/finance-gate`, { finance_approval_required: false }],
      toast('Finance approval off — auto-posting', 'info'),
    ],
    [
      ['setBizEmail', BID, 'fin@example.com'],
      ['PUT', `/api/businesses/${B}/finance-email`, { email: 'fin@example.com' }],
      null,
    ],
  ];
  await runRows(
    wrapped.flatMap(([call, request, told]) => {
      const key = request[0] + ' ' + request[1];
      return [
        {
          name: call[0] + ' ' + JSON.stringify(call.slice(1)),
          call,
          answers: { [key]: ok({ any: 'answer' }) },
          result: true,
          log: [request, REFRESH, ...(told ? [told] : [])],
        },
        {
          name: call[0] + ' failing',
          call,
          answers: { [key]: fail('boom', 500) },
          result: false,
          log: [request, warn('action failed')],
        },
      ];
    }),
  );
});

test('reject handling: the service words the outcome, else the fallback; a failure toasts', async () => {
  // [call, request, fallback, warning, failure toast]
  const actions = [
    [
      ['draftReject', ID, 'wrong ledger'],
      ['POST', `/api/admin/drafts/${E}/reject`, { reason: 'wrong ledger' }],
      'Draft rejected',
      'reject failed',
      'Reject failed — try again',
    ],
    [
      ['draftReject', ID],
      ['POST', `/api/admin/drafts/${E}/reject`, { reason: 'Rejected at Murva draft review' }],
      'Draft rejected',
      'reject failed',
      'Reject failed — try again',
    ],
    [
      ['financeReject', ID, 'amount off'],
      ['POST', `/api/credit-notes/${E}/reject`, { reason: 'amount off' }],
      'Credit note rejected',
      'reject failed',
      'Reject failed — try again',
    ],
    [
      ['financeExceptionFeedback', ID, 'use the March rate'],
      ['POST', `/api/finance/exceptions/${E}/feedback`, { feedback: 'use the March rate' }],
      'Sent to Murva AI',
      'finance feedback failed',
      'Feedback failed — try again',
    ],
  ];
  const recomposed = { message: 'Reworked by Murva AI', outcome: 'recomposed' };
  const kept = { message: 'Sent back to the team', outcome: 'escalated' };
  await runRows(
    actions.flatMap(([call, request, fallback, warning, failure]) => {
      const key = request[0] + ' ' + request[1];
      const name = call[0] + ' ' + JSON.stringify(call.slice(1));
      const row = (what, answer, result, told) => ({
        name: `${name}: ${what}`,
        call,
        answers: { [key]: answer },
        result,
        log: [request, REFRESH, told],
      });
      return [
        row('recomposed', ok({ reject: recomposed }), recomposed, toast(recomposed.message, 'ok')),
        row('another outcome', ok({ reject: kept }), kept, toast(kept.message, 'bad')),
        row('no record', ok({ id: 7 }), {}, toast(fallback, 'bad')),
        row('no answer', ok(null), {}, toast(fallback, 'bad')),
        {
          name: `${name}: failing`,
          call,
          answers: { [key]: fail('boom', 500) },
          result: null,
          log: [request, warn(warning), toast(failure, 'bad')],
        },
      ];
    }),
  );
});

test('reads give the answer and reject with the failure; nothing refreshes or toasts', async () => {
  const reads = [
    [['financeExceptions'], '/api/finance/exceptions'],
    [['listExceptions'], '/api/exceptions?status=OPEN'],
    [['listExceptions', 'RESOLVED&x'], '/api/exceptions?status=RESOLVED%26x'],
    [['loopsSummary'], '/api/loops/summary'],
    [['listRecipients', BID], `/api/businesses/${B}/recipients`],
  ];
  const answer = { items: [{ id: 1 }], total: 1 };
  await runRows(
    reads.flatMap(([call, path]) => [
      {
        name: `${call.join(' ')}`,
        call,
        answers: { ['GET ' + path]: ok(answer) },
        result: answer,
        log: [['GET', path]],
      },
      {
        name: `${call.join(' ')} failing`,
        call,
        answers: { ['GET ' + path]: fail('GET ' + path + ' -> 503', 503) },
        result: { thrown: 'GET ' + path + ' -> 503' },
        log: [['GET', path]],
      },
    ]),
  );
});

test('record actions: the answer and its toast, or null and the failure toast', async () => {
  const grouping = { finance: ['a@example.com'], brand_ops: [] };
  // [call, request, answer, what follows it, what follows a failure]
  const actions = [
    [
      ['addRecipient', BID, 'finance', 'a@example.com'],
      ['POST', `/api/businesses/${B}/recipients`, { channel: 'finance', email: 'a@example.com' }],
      grouping,
      [toast('Recipient added', 'ok')],
      [toast("Couldn't add — check the email address", 'bad')],
    ],
    [
      ['removeRecipient', BID, 'r/1'],
      ['DELETE', `/api/businesses/${B}/recipients/r%2F1`],
      grouping,
      [toast('Recipient removed', 'info')],
      [toast("Couldn't remove recipient", 'bad')],
    ],
    [
      ['escalate', ID],
      ['POST', `/api/debit-notes/${E}/escalate`],
      { escalationCount: 2 },
      [REFRESH, toast('Murva notified — we’ll prioritise this note.', 'ok')],
      [warn('escalate failed'), toast('Couldn’t notify Murva — try again', 'bad')],
    ],
    [
      ['adminApprove', ID],
      ['POST', `/api/admin/debit-notes/${E}/approve`],
      { status: 'pending_approval' },
      [REFRESH, toast('Approved — released to finance review', 'ok')],
      [warn('approve failed'), toast('Approve failed', 'bad')],
    ],
    [
      ['resolveException', ID, 'retry'],
      ['POST', `/api/exceptions/${E}/resolve`, { option: 'retry', note: '' }],
      { id: 5 },
      [REFRESH, toast('Exception resolved', 'ok')],
      [toast("Couldn't resolve exception", 'bad')],
    ],
    [
      ['sendAgentFeedback', ID, 'use the credit ledger'],
      ['POST', `/api/exceptions/${E}/feedback`, { feedback: 'use the credit ledger' }],
      { resolved: true },
      [REFRESH, toast('Murva AI applied your feedback — the draft moved forward.', 'ok')],
      [toast("Couldn't send feedback to Murva AI", 'bad')],
    ],
  ];
  const row = (name, [call, request], answer, result, after) => ({
    name,
    call,
    answers: { [request[0] + ' ' + request[1]]: answer },
    result,
    log: [request, ...after],
  });
  const rows = actions.flatMap((action) => {
    const [call, , answer, done, failed] = action;
    return [
      row(call[0], action, ok(answer), answer, done),
      row(call[0] + ' failing', action, fail('boom', 500), null, failed),
    ];
  });

  // Where the toast is worded after the answer: [action, answer, toast text, kind].
  const [approve, resolve, feedback] = ['adminApprove', 'resolveException', 'sendAgentFeedback'].map(
    (name) => actions.find(([call]) => call[0] === name),
  );
  const worded = [
    [approve, { status: 'draft' }, 'Draft composed on actuals — waiting in Draft Review', 'ok'],
    [
      approve,
      { status: 'validation_failed' },
      'Compose blocked — held in Processing; the engine raised an exception. Fix it in the Exceptions tab and it retries.',
      'bad',
    ],
    [
      resolve,
      { retry: { stage: 'post', posted: true, cnNo: 'CN-9' } },
      'Posted to Tally — credit note CN-9 confirmed',
      'ok',
    ],
    [resolve, { retry: { stage: 'post', posted: true } }, 'Posted to Tally — credit note  confirmed', 'ok'],
    [
      resolve,
      { retry: { stage: 'post', queued: true } },
      'Re-queued for Tally — the credit note will post when the Murva app is online.',
      'info',
    ],
    [
      resolve,
      { retry: { stage: 'post' } },
      'Retried the post — still blocked; a new exception was raised. Fix the flagged cause, then resolve again.',
      'bad',
    ],
    [resolve, { retry: { composed: true } }, 'Fixed — credit note  generated, released to review', 'ok'],
    [
      resolve,
      { retry: { composed: false } },
      'Retried — still blocked; a new exception was raised. Fix the flagged issue, then resolve again.',
      'bad',
    ],
    [feedback, { provider: 'disabled' }, 'Murva AI is turned off in this environment.', 'info'],
    [feedback, { provider: 'Fallback (No Key)' }, "Murva AI isn't configured here (no API key).", 'info'],
    [feedback, { provider: 'model unavailable' }, "Murva AI isn't configured here (no API key).", 'info'],
    [
      feedback,
      { resolved: false, provider: 'model-x' },
      "Murva AI couldn't resolve it — see what it tried, then guide it again or fix manually.",
      'bad',
    ],
  ];
  for (const [action, answer, msg, kind] of worded) {
    rows.push(row(`${action[0][0]} ${JSON.stringify(answer)}`, action, ok(answer), answer, [
      REFRESH,
      toast(msg, kind),
    ]));
  }
  await runRows(rows);
});

test('fetch and generate: codes for the screen, the task wait and its toasts', async () => {
  const FETCH = ['POST', '/api/debit-notes/fetch', {}];
  const GENERATE = ['POST', `/api/debit-notes/${E}/generate`];
  const TASK = ['GET', '/api/tasks/t%201'];
  const dup = { message: 'Already in Tally as CN-3', cn_no: 'CN-3' };
  const fetchRow = (name, answer, result, log) => ({
    name: `fetch: ${name}`,
    call: ['fetchDebitNote'],
    answers: { 'POST /api/debit-notes/fetch': answer },
    result,
    log,
  });
  // The generate request is answered with `answer`, its task (when it has one) with `task`.
  const generateRow = (name, answer, task, result, log) => ({
    name: `generate: ${name}`,
    call: ['generateCreditNote', ID],
    answers: { [`POST /api/debit-notes/${E}/generate`]: answer, 'GET /api/tasks/t%201': ok(task) },
    result,
    log,
  });
  const started = ok({ task_id: 't 1' });
  const failed = (error) => ({ ok: false, error });
  await runRows([
    fetchRow('done', ok(null), { ok: true }, [FETCH, REFRESH, toast('Fetched a debit note', 'info')]),
    ...[
      ['no approver', fail('no_finance_approver', 409, 'no_finance_approver'), 'no_finance_approver'],
      [
        'no approver, as a record',
        fail('x', 409, { code: 'no_finance_approver', message: 'x' }),
        'no_finance_approver',
      ],
      ['no documents', fail('no_documents left in the inbox', 404), 'no_documents'],
      ['a service failure', fail('POST /api/debit-notes/fetch -> 500', 500), 'fetch_failed'],
      ['a bare native failure', bareText('network down'), 'fetch_failed'],
    ].map(([name, answer, error]) => fetchRow(name, answer, failed(error), [FETCH])),

    generateRow('no task', ok(null), null, { ok: true }, [GENERATE, REFRESH, REFRESH]),
    generateRow(
      'done',
      started,
      { status: 'success', result: {} },
      { ok: true },
      [GENERATE, REFRESH, TASK, REFRESH, toast('Credit note generated', 'info')],
    ),
    generateRow('failed task', started, { status: 'failure' }, failed('generate_failed'), [
      GENERATE,
      REFRESH,
      TASK,
      REFRESH,
    ]),
    generateRow(
      'a duplicate',
      started,
      { status: 'success', result: { duplicate_of: dup } },
      { ok: false, error: 'duplicate_cn', verdict: dup },
      [GENERATE, REFRESH, TASK, REFRESH, toast(dup.message, 'info')],
    ),
    ...[
      ['a bare 409', fail('POST /x -> 409', 409), 'no_finance_approver'],
      [
        'the approver record',
        fail('no approver', 409, { code: 'no_finance_approver', message: 'no approver' }),
        'no_finance_approver',
      ],
      ['a 409 text', fail('invoice 409/2 missing', 409, 'invoice 409/2 missing'), 'generate_failed'],
      ['a service failure', fail('boom', 500), 'generate_failed'],
      ['a bare native failure', bareText('network down'), 'generate_failed'],
    ].map(([name, answer, error]) => generateRow(name, answer, null, failed(error), [GENERATE])),
  ]);
});

test('post and approve-and-post: true only when verified; every outcome toasts', async () => {
  const POST = ['POST', `/api/tally/credit-notes/${E}/post`];
  const APPROVE = ['POST', `/api/credit-notes/${E}/approve`];
  const TASK = ['GET', '/api/tasks/t2'];
  const WAITED = [POST, REFRESH, TASK, REFRESH];
  const verified = { status: 'success', result: { status: 'verified_in_tally' } };
  const queued = toast('Tally not connected — credit note stays queued', 'bad');
  // The post request is answered with `answer`, its task (when it has one) with `task`.
  const postRow = (name, answer, task, result, log) => ({
    name: `post: ${name}`,
    call: ['pushToTally', ID],
    answers: { [POST.join(' ')]: answer, 'GET /api/tasks/t2': ok(task) },
    result,
    log,
  });
  const started = ok({ task_id: 't2' });
  await runRows([
    postRow('no task', ok({}), null, true, [POST, REFRESH, REFRESH]),
    postRow('verified', started, verified, true, [...WAITED, toast('Posted & verified in Tally', 'ok')]),
    postRow('left queued', started, { status: 'success', result: { status: 'approved' } }, false, [
      ...WAITED,
      queued,
    ]),
    postRow('failed task', started, { status: 'failure' }, false, [
      ...WAITED,
      toast("Tally didn't confirm — flagged to Murva admin (see Exceptions)", 'bad'),
    ]),
    postRow('offline by code', fail('x', 409, { code: 'connector_offline' }), null, false, [
      POST,
      queued,
    ]),
    postRow('offline by text', fail('connector_offline', 503, 'connector_offline'), null, false, [
      POST,
      queued,
    ]),
    postRow('refused', fail('voucher refused', 422), null, false, [
      POST,
      toast('Tally post failed — stays queued: voucher refused', 'bad'),
    ]),
    postRow('a bare native failure', bareText('network down'), null, false, [
      POST,
      toast('Tally post failed — stays queued: ', 'bad'),
    ]),
    {
      name: 'approve and post',
      call: ['approveAndPost', ID],
      answers: {
        [APPROVE.join(' ')]: ok({}),
        [POST.join(' ')]: started,
        'GET /api/tasks/t2': ok(verified),
      },
      result: true,
      log: [APPROVE, REFRESH, ...WAITED, toast('Posted & verified in Tally', 'ok')],
    },
    {
      name: 'approve refused',
      call: ['approveAndPost', ID],
      answers: { [APPROVE.join(' ')]: fail('not yours', 403) },
      result: false,
      log: [APPROVE, toast('Approve failed: not yours', 'bad')],
    },
  ]);
});

test('upload and export go by the page’s own fetch with the bearer header alone', async () => {
  const UPLOAD = ['fetch', 'POST', '/api/debit-notes/upload', AUTH, { file: 'dn.pdf' }];
  const EXPORT = ['fetch', 'GET', '/api/credit-notes/export.xlsx', AUTH, null];
  const TASK = ['GET', '/api/tasks/t3'];
  const json = (status, value) => ({ status, body: JSON.stringify(value), type: 'application/json' });
  const uploaded = [UPLOAD, REFRESH, toast('Uploaded — running OCR…', 'info')];
  const dup = { code: 'duplicate_dn', message: 'Already uploaded as DN-4' };
  const name = 'murva-credit-notes-20250106.xlsx';
  // The upload is answered with `raw`, its OCR task (when it has one) with `task`.
  const uploadRow = (rowName, raw, task, result, log) => ({
    name: `upload: ${rowName}`,
    call: ['uploadDebitNote', { file: 'dn.pdf' }],
    raw,
    answers: { 'GET /api/tasks/t3': ok(task) },
    result,
    log,
  });
  const started = json(200, { task_id: 't3', doc: { id: 9 } });
  const refused = (error) => ({ ok: false, error });
  await runRows([
    uploadRow('read by OCR', started, { status: 'success', result: {} }, { ok: true }, [
      ...uploaded,
      TASK,
      REFRESH,
    ]),
    uploadRow(
      'OCR finds a duplicate',
      started,
      { status: 'success', result: { duplicate_of: dup } },
      { ok: true },
      [...uploaded, TASK, REFRESH, toast(dup.message, 'info')],
    ),
    uploadRow('OCR fails', started, { status: 'failure' }, { ok: true }, [
      ...uploaded,
      TASK,
      REFRESH,
      toast("OCR couldn't read that PDF", 'bad'),
    ]),
    uploadRow('no task', json(200, { doc: {} }), null, { ok: true }, uploaded),
    uploadRow(
      'a duplicate',
      json(409, { detail: dup }),
      null,
      { ok: false, error: 'duplicate_dn', verdict: dup },
      [UPLOAD, REFRESH, toast(dup.message, 'info')],
    ),
    ...[
      ['no approver', json(409, { detail: 'no_finance_approver' }), refused('no_finance_approver')],
      ['refused with a text', json(422, { detail: 'too large' }), refused('too large')],
      ['refused with a record', json(422, { detail: { code: 'bad_pdf' } }), refused('upload_failed')],
      ['500 without a body', { status: 500, body: '' }, refused('')],
      // Refusals of a front server and failures of the connection come with the user's words.
      [
        'too large for a front server',
        json(413, { detail: 'too large' }),
        { ...refused('upload_failed'), message: 'That is too large for Murva to accept — try a smaller file.' },
      ],
      [
        'not sent',
        { reject: 'network down' },
        { ...refused('upload_failed'), message: "Couldn't reach Murva just now — check your connection and try again." },
      ],
    ].map(([rowName, raw, result]) => uploadRow(rowName, raw, null, result, [UPLOAD])),
    {
      name: 'export',
      call: ['exportPostedRegister'],
      raw: { status: 200, body: 'PK', type: 'application/octet-stream' },
      result: 'undefined',
      log: [EXPORT, ['download', name, true], toast(`Saved ${name} to your Downloads`, 'ok')],
    },
    {
      name: 'export refused',
      call: ['exportPostedRegister'],
      raw: { status: 500, body: '' },
      result: 'undefined',
      log: [EXPORT, warn('export failed'), toast('Export unavailable', 'bad')],
    },
  ]);
});
