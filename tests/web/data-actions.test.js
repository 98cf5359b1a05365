'use strict';
// The store's intake, generate and post actions against the substitute service, in the
// desktop window: what each returns to the screen and which toasts it shows, outcome by
// outcome. One page serves every row; each row starts from the fixtures with a fresh sign-in.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness');
const { documentPdf } = require('../../dev/service/state');
const {
  openData,
  requests,
  toastLog,
  fault,
  jsonFault,
  fakeDesktop,
  runRows,
  startPatient,
} = require('./data-helpers');

let h;
let page;

before(async () => {
  h = await startPatient(startHarness);
  page = await openData(h);
});
after(() => h.close());

const OK_REPLY = {
  raw: '<ENVELOPE><BODY><DATA><IMPORTRESULT><CREATED>1</CREATED><ALTERED>0</ALTERED><ERRORS>0</ERRORS><LASTVCHID>4242</LASTVCHID></IMPORTRESULT></DATA></BODY></ENVELOPE>',
};
const REFUSED_REPLY = {
  raw: '<ENVELOPE><BODY><DATA><LINEERROR>Ledger &apos;Sales Returns&apos; does not exist!</LINEERROR><CREATED>0</CREATED><ERRORS>1</ERRORS></DATA></BODY></ENVELOPE>',
};

const upload = (s, f) =>
  s.uploadDebitNote(
    new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type }),
  );
const pdfFile = (bytes, name = 'debit-note.pdf') => ({
  b64: bytes.toString('base64'),
  name,
  type: 'application/pdf',
});
const info = (msg) => ({ msg, kind: 'info' });
const bad = (msg) => ({ msg, kind: 'bad' });
const ok = (msg) => ({ msg, kind: 'ok' });

// A task of the test controls, and a fault that makes `path` answer with it.
function taskAnswer(path, outcome) {
  const task = h.service.state.createTask({ after: outcome ? 0 : 1e9, outcome });
  fault(h, jsonFault(path, { task_id: task.id, doc: {} }, { method: 'POST' }));
}

const storeDoc = (id) =>
  page.evaluate((i) => window.__store.docs.find((d) => String(d.id) === String(i)), id);

test('fetch and upload: results and toasts by outcome', async () => {
  const fresh = documentPdf({
    dnNo: 'MKT/DN/9001',
    docDate: '2026-01-19',
    vendor: 'Cartwheel Retail Pvt Ltd',
    gstin: '29AAFCC7712K1Z4',
    invoice: 'KHG/INV/8990',
    consigneeAddress: 'Hoskote, Bengaluru',
    lines: [
      {
        sku: 'KH-MAT-BTH',
        desc: 'Bath mat (cotton)',
        qty: 2,
        unit: 'Nos',
        rate: 450,
        gst: 12,
        amount: 900,
      },
    ],
    taxable: 900,
    taxes: [{ label: 'IGST', value: 108 }],
    amount: 1008,
  });
  const fixtureDoc = (id) => structuredClone(h.service.state.document(id));
  const rows = [
    {
      name: 'fetch: the next note of the source',
      who: 'brand_ops',
      run: [(s) => s.fetchDebitNote()],
      result: { ok: true },
      toasts: [info('Fetched a debit note')],
      async check() {
        const doc = await h.until(() =>
          page.evaluate(() => window.__store.docs.find((d) => d.dnNo === 'CWR/DN/5560')),
        );
        assert.equal(doc.status, 'received');
      },
    },
    {
      name: 'fetch: source empty',
      who: 'brand_ops',
      seed: { inbox: [] },
      run: [(s) => s.fetchDebitNote()],
      result: { ok: false, error: 'no_documents' },
      toasts: [],
    },
    {
      name: 'fetch: no approver',
      who: 'tideway',
      run: [(s) => s.fetchDebitNote()],
      result: { ok: false, error: 'no_finance_approver' },
      toasts: [],
    },
    {
      name: 'fetch: service failing',
      who: 'brand_ops',
      setup: () =>
        fault(h, {
          method: 'POST',
          path: '/api/debit-notes/fetch',
          status: 503,
          detail: 'maintenance',
        }),
      run: [(s) => s.fetchDebitNote()],
      result: { ok: false, error: 'fetch_failed' },
      toasts: [],
    },
    {
      name: 'upload: read by OCR',
      who: 'finance',
      run: [upload, pdfFile(fresh)],
      result: { ok: true },
      later: async () => {
        const doc = await page.evaluate(() =>
          window.__store.docs.find((d) => d.dnNo === 'MKT/DN/9001'),
        );
        return doc && doc.status === 'received';
      },
      toasts: [info('Uploaded — running OCR…')],
      async check() {
        const doc = await page.evaluate(() =>
          window.__store.docs.find((d) => d.dnNo === 'MKT/DN/9001'),
        );
        assert.deepEqual(
          [
            doc.invoice,
            doc.gstin,
            doc.amount,
            doc.lines.map((l) => [l.sku, l.desc, l.qty, l.amount]),
            doc.flags,
          ],
          [
            'KHG/INV/8990',
            '29AAFCC7712K1Z4',
            1008,
            [['KH-MAT-BTH', 'Bath mat (cotton)', 2, 900]],
            [],
          ],
        );
      },
    },
    {
      name: 'upload: OCR finds the note was uploaded before',
      who: 'finance',
      run: [
        upload,
        pdfFile(documentPdf({ ...fixtureDoc(1001), consigneeAddress: 'Scanned again' })),
      ],
      result: { ok: true },
      later: async () => (await toastLog(page)).length === 2,
      toasts: [
        info('Uploaded — running OCR…'),
        info(
          'Debit note CWR/DN/5520 was already uploaded — its credit note is tracked on the original entry.',
        ),
      ],
    },
    {
      name: 'upload: not readable',
      who: 'finance',
      run: [
        upload,
        { b64: Buffer.from('scanned image bytes').toString('base64'), name: 'scan.pdf', type: '' },
      ],
      result: { ok: true },
      later: async () => (await toastLog(page)).length === 2,
      toasts: [info('Uploaded — running OCR…'), bad("OCR couldn't read that PDF")],
    },
    {
      name: 'upload: the same file again',
      who: 'finance',
      run: [upload, pdfFile(documentPdf(fixtureDoc(1001)))],
      result: {
        ok: false,
        error: 'duplicate_dn',
        verdict: {
          code: 'duplicate_dn',
          message: 'This debit note was already uploaded (CWR/DN/5520).',
          doc_id: 1001,
        },
      },
      toasts: [info('This debit note was already uploaded (CWR/DN/5520).')],
    },
    {
      name: 'upload: no approver',
      who: 'tideway',
      run: [upload, pdfFile(fresh)],
      result: { ok: false, error: 'no_finance_approver' },
      toasts: [],
    },
    {
      name: 'upload: 500 without a body',
      who: 'finance',
      setup: () =>
        fault(h, { method: 'POST', path: '/api/debit-notes/upload', status: 500, body: '' }),
      run: [upload, pdfFile(fresh)],
      result: { ok: false, error: '' },
      toasts: [],
    },
    {
      name: 'upload: the native command fails',
      who: 'finance',
      setup: () => {
        page.native.handle('api_multipart', () => {
          throw 'HTTP call to backend failed: error sending request';
        });
      },
      run: [upload, pdfFile(fresh)],
      result: {
        ok: false,
        error: 'upload_failed',
        message: "Couldn't reach Murva just now — check your connection and try again.",
      },
      toasts: [],
      check: () => page.native.handle('api_multipart', (args, perform) => perform()),
    },
  ];
  await runRows(h, page, rows);
  // The raw upload carried the bearer and left the multipart type to the native side.
  const sent = page.native.calls.filter((c) => c.cmd === 'api_multipart').map((c) => c.args);
  assert.ok(sent.length > 0);
  for (const a of sent) {
    assert.deepEqual(Object.keys(a.headers), ['Authorization']);
    assert.deepEqual(
      a.parts.map((p) => [p.kind, p.name]),
      [['file', 'file']],
    );
  }
});

test('generate: results and toasts by outcome', async () => {
  const generate = (s, id) => s.generateCreditNote(id);
  const rows = [
    {
      name: 'composed into a draft (verify gate off)',
      who: 'saffron',
      run: [generate, 1025],
      result: { ok: true },
      toasts: [info('Credit note generated')],
      async check() {
        const doc = await storeDoc(1025);
        assert.deepEqual([doc.status, doc.cnNo], ['draft', 'SLF/CN/0021']);
      },
    },
    {
      name: 'validated, waiting at the verify gate',
      who: 'finance',
      run: [generate, 1001],
      result: { ok: true },
      toasts: [info('Credit note generated')],
      check: async () => assert.equal((await storeDoc(1001)).status, 'validated'),
    },
    {
      name: 'a credit note already exists',
      who: 'finance',
      setup: ({ state }) =>
        state.documents.push({
          ...structuredClone(state.document(1001)),
          id: 3001,
          dnNo: 'BZL/DN/5527',
        }),
      run: [generate, 3001],
      result: {
        ok: false,
        error: 'duplicate_cn',
        verdict: {
          message:
            'A credit note (KHG/CN/25-26/0043) for debit note BZL/DN/5527 already exists in Tally.',
          doc_id: 1008,
          cnNo: 'KHG/CN/25-26/0043',
        },
      },
      toasts: [
        info(
          'A credit note (KHG/CN/25-26/0043) for debit note BZL/DN/5527 already exists in Tally.',
        ),
      ],
      check: async () => assert.equal((await storeDoc(3001)).status, 'duplicate'),
    },
    {
      name: 'no approver',
      who: 'tideway',
      run: [generate, 1030],
      result: { ok: false, error: 'no_finance_approver' },
      toasts: [],
    },
    {
      name: 'a bare 409',
      who: 'finance',
      setup: () =>
        fault(h, { method: 'POST', path: '/api/debit-notes/1001/generate', status: 409, body: '' }),
      run: [generate, 1001],
      result: { ok: false, error: 'no_finance_approver' },
      toasts: [],
    },
    {
      name: 'a 409 for another reason',
      who: 'finance',
      run: [generate, 1005],
      result: { ok: false, error: 'generate_failed' },
      toasts: [],
    },
    {
      name: 'a failure that names document 409',
      who: 'finance',
      setup: () =>
        fault(h, {
          method: 'POST',
          path: '/api/debit-notes/1001/generate',
          status: 500,
          detail: 'debit note 409 could not be read',
        }),
      run: [generate, 1001],
      result: { ok: false, error: 'generate_failed' },
      toasts: [],
    },
    {
      name: 'the task fails',
      who: 'finance',
      setup: () => taskAnswer('/api/debit-notes/1001/generate', { status: 'failure', result: {} }),
      run: [generate, 1001],
      result: { ok: false, error: 'generate_failed' },
      toasts: [],
    },
    {
      name: 'the task outlasts the wait',
      who: 'finance',
      setup: () => taskAnswer('/api/debit-notes/1001/generate', null),
      run: [generate, 1001],
      step: 60000,
      result: { ok: true },
      toasts: [
        info(
          'Still generating — this is taking longer than usual; the status will update shortly.',
        ),
      ],
    },
    {
      name: 'nothing to do',
      who: 'finance',
      setup: () =>
        fault(h, jsonFault('/api/debit-notes/1001/generate', { doc: {} }, { method: 'POST' })),
      run: [generate, 1001],
      result: { ok: true },
      toasts: [],
    },
    {
      name: 'ids are encoded into the path',
      who: 'finance',
      run: [generate, '7/../1001?x'],
      result: { ok: false, error: 'generate_failed' },
      toasts: [],
      check: () =>
        assert.ok(
          requests(h, { path: '/api/debit-notes/7%2F..%2F1001%3Fx/generate' }).length === 1,
        ),
    },
  ];
  await runRows(h, page, rows);
});

test('post and approve-and-post: results and toasts by outcome', async () => {
  const push = (s, id) => s.pushToTally(id);
  const kestrel = () => h.service.state.bindings.get('b-kestrel');
  const online = async (ctx, reply) => {
    const desk = fakeDesktop(h, page.token, kestrel());
    await desk.heartbeat();
    if (reply) ctx.during = () => desk.serve(reply);
  };
  const rows = [
    {
      name: 'connector offline',
      who: 'finance',
      run: [push, 1011],
      result: false,
      toasts: [bad('Tally not connected — credit note stays queued')],
    },
    // The offline connector named in any refusal's words, whatever its status.
    ...[
      [503, 'connector_offline'],
      [409, 'connector_offline: no desktop has reported for 5 minutes'],
      [502, { code: 'connector_offline', message: 'The Murva app is not connected' }],
    ].map(([status, detail]) => ({
      name: `connector offline as ${status}`,
      who: 'finance',
      setup: ({ state }) => state.addFault({ method: 'POST', path: '/api/tally/credit-notes/1011/post', status, detail, times: 1 }),
      run: [push, 1011],
      result: false,
      toasts: [bad('Tally not connected — credit note stays queued')],
    })),
    {
      name: 'posted and verified',
      who: 'finance',
      setup: (ctx) => online(ctx, OK_REPLY),
      run: [push, 1012],
      result: true,
      toasts: [ok('Posted & verified in Tally')],
      check: async () => assert.equal((await storeDoc(1012)).status, 'verified_in_tally'),
    },
    {
      name: 'TallyPrime refuses the voucher',
      who: 'finance',
      setup: (ctx) => online(ctx, REFUSED_REPLY),
      run: [push, 1012],
      result: false,
      toasts: [bad("Tally didn't confirm — flagged to Murva admin (see Exceptions)")],
      check: async ({ state }) => {
        assert.equal((await storeDoc(1012)).status, 'post_failed');
        assert.ok(state.exceptions.some((x) => x.docId === 1012 && x.kind === 'TALLY_REJECTED'));
      },
    },
    {
      name: 'the desktop drops during the post: stays queued',
      who: 'finance',
      async setup(ctx) {
        await online(ctx);
        ctx.during = () => {
          if (requests(h, { path: '/api/tasks/' }).length) ctx.state.now = () => Date.now() + 60000;
        };
      },
      run: [push, 1011],
      result: false,
      toasts: [bad('Tally not connected — credit note stays queued')],
    },
    {
      name: 'the post outlasts the wait',
      who: 'finance',
      seed: { settings: { presence_ttl_ms: 3600000 } },
      setup: (ctx) => online(ctx),
      run: [push, 1011],
      step: 60000,
      result: false,
      toasts: [info('Still posting to Tally — the status will update shortly.')],
    },
    {
      name: 'not postable',
      who: 'finance',
      run: [push, 1008],
      result: false,
      toasts: [
        bad(
          'Tally post failed — stays queued: Only an approved credit note can be posted to Tally (this one is pending_approval).',
        ),
      ],
    },
    { name: 'already posted', who: 'finance', run: [push, 1019], result: true, toasts: [] },
    {
      // The approval queues the voucher; the desktop takes it on its next cycle.
      name: 'approve and post',
      who: 'finance',
      async setup(ctx) {
        await online(ctx, OK_REPLY);
        const serve = ctx.during;
        ctx.during = () =>
          requests(h, { path: '/api/tally/credit-notes/1008/post' }).length && serve();
      },
      run: [(s, id) => s.approveAndPost(id), 1008],
      result: true,
      toasts: [ok('Posted & verified in Tally')],
    },
    {
      name: 'approve and post, the approval refused',
      who: 'finance',
      run: [(s, id) => s.approveAndPost(id), 1019],
      result: false,
      toasts: [
        bad(
          'Approve failed: This credit note is not waiting for approval (it is verified_in_tally).',
        ),
      ],
      check: () => assert.equal(requests(h, { path: '/api/tally/' }).length, 0),
    },
  ];
  await runRows(h, page, rows);
});
