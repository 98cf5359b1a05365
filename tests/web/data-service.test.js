'use strict';
// The substitute service behind the store's workflow actions, over plain HTTP: a debit note's
// way through the pipeline to a posted voucher, the finance gate, the finance team's rework
// tries, the loop summary, who may do what, gate edits and the register's spreadsheet.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { service } = require('../dev/service-helpers');
const { unzip } = require('./data-helpers');

const OK_REPLY =
  '<IMPORTRESULT><CREATED>1</CREATED><ERRORS>0</ERRORS><LASTVCHID>777</LASTVCHID></IMPORTRESULT>';

// Polls a task until it is final.
async function finish(svc, token, taskId) {
  for (let i = 0; i < 10; i++) {
    const t = await svc.call('GET', `/api/tasks/${taskId}`, { token });
    if (t.body.status !== 'running') return t.body;
  }
  throw new Error(`task ${taskId} never finished`);
}

async function desktopPosts(svc, token, binding) {
  const hb = await svc.call('POST', '/api/desktop/heartbeat', {
    token,
    body: {
      company_id: binding.company_id,
      open_guid: binding.company_guid,
      open_name: binding.company_name,
      tally_online: true,
      worker_id: 'w-1',
    },
  });
  const q = `worker_id=w-1&fence_token=${hb.body.fence_token}&company_id=${binding.company_id}`;
  const next = await svc.call('GET', `/api/desktop/next-command?${q}`, { token });
  assert.equal(next.status, 200);
  const done = await svc.call('POST', `/api/desktop/command-result/${next.body.command_id}`, {
    token,
    body: { company_id: binding.company_id, fence_token: hb.body.fence_token, raw: OK_REPLY },
  });
  assert.equal(done.status, 200);
  return next.body.xml;
}

test('a fetched debit note goes through the gate, review and approval into TallyPrime', async () => {
  const svc = await service();
  try {
    const ops = await svc.login('brand_ops');
    const admin = await svc.login('admin');
    const fin = await svc.login('finance');
    const fetched = await svc.call('POST', '/api/debit-notes/fetch', { token: ops, body: {} });
    const id = fetched.body.doc.id;
    assert.deepEqual(
      [fetched.body.doc.status, fetched.body.doc.dnNo, fetched.body.doc.flags],
      ['received', 'CWR/DN/5560', []],
    );
    const pdf = await svc.call('GET', fetched.body.doc.pdfUrl, { token: ops });
    assert.ok(pdf.raw.toString('latin1').includes('Debit note no: CWR/DN/5560'));

    const gen = await svc.call('POST', `/api/debit-notes/${id}/generate`, { token: ops });
    assert.equal(gen.body.doc.status, 'validating');
    // A second click while it runs gets the same task.
    assert.equal(
      (await svc.call('POST', `/api/debit-notes/${id}/generate`, { token: ops })).body.task_id,
      gen.body.task_id,
    );
    assert.deepEqual(await finish(svc, ops, gen.body.task_id), {
      id: gen.body.task_id,
      status: 'success',
      result: { status: 'validated', doc_id: id },
    });

    const composed = await svc.call('POST', `/api/admin/debit-notes/${id}/approve`, {
      token: admin,
    });
    assert.equal(composed.body.status, 'draft');
    const detail = (await svc.call('GET', `/api/credit-notes/${id}`, { token: fin })).body;
    const acc = detail.accounting;
    assert.equal(detail.cnNo, 'KHG/CN/25-26/0059');
    assert.deepEqual(
      [acc.outcome, acc.total, acc.taxable, acc.tax_total, acc.numbering.last_number],
      ['VOUCHER', 1668.8, 1490, 178.8, 'KHG/CN/25-26/0058'],
    );
    const net = acc.legs.reduce((s, l) => s + (l.side === 'Dr' ? l.amount : -l.amount), 0);
    assert.ok(Math.abs(net) < 0.01, 'the double entry balances');
    assert.match(acc.narration, /\[MURVA:cn-\d+\]$/);
    assert.ok(acc.draft_xml.includes('<VOUCHERNUMBER>KHG/CN/25-26/0059</VOUCHERNUMBER>'));

    const released = await svc.call('POST', `/api/admin/drafts/${id}/approve`, { token: admin });
    assert.equal(released.body.status, 'pending_approval');
    assert.equal(released.body.sla.state, 'running');
    const approved = await svc.call('POST', `/api/credit-notes/${id}/approve`, { token: fin });
    assert.deepEqual([approved.body.status, approved.body.sla.state], ['approved', 'handed_off']);
    // The approval queued the voucher; the desktop posts it on its next cycle.
    const xml = await desktopPosts(svc, fin, svc.state.bindings.get('b-kestrel'));
    assert.ok(xml.includes('<SVCURRENTCOMPANY>Kestrel Home Goods Pvt Ltd</SVCURRENTCOMPANY>'));
    const after = (await svc.call('GET', `/api/credit-notes/${id}`, { token: fin })).body;
    assert.equal(after.status, 'verified_in_tally');
    assert.deepEqual(
      after.history.map((e) => e.to),
      [
        'received',
        'validating',
        'validated',
        'cn_drafted',
        'draft',
        'pending_approval',
        'approved',
        'posting',
        'posted',
        'verified_in_tally',
      ],
    );
    const sheet = unzip(
      (await svc.call('GET', '/api/credit-notes/export.xlsx', { token: fin })).raw,
    )['xl/worksheets/sheet1.xml'];
    assert.ok(sheet.includes('KHG/CN/25-26/0059'));
    assert.ok(
      sheet.includes('<c r="J7" s="2"><v>1668.8</v></c>'),
      'the total is a number in the register',
    );
  } finally {
    await svc.close();
  }
});

test('with the finance gate off a released draft approves itself and queues for TallyPrime', async () => {
  const svc = await service();
  try {
    const admin = await svc.login('admin');
    const gate = await svc.call('PUT', '/api/admin/businesses/b-kestrel/finance-gate', {
      token: admin,
      body: { finance_approval_required: false },
    });
    assert.equal(gate.body.finance_approval_required, false);
    const released = await svc.call('POST', '/api/admin/drafts/1007/approve', { token: admin });
    assert.equal(released.body.status, 'approved');
    assert.deepEqual(
      svc.state.commands.map((c) => [c.doc_id, c.kind, c.status]),
      [[1007, 'voucher_import', 'queued']],
    );
  } finally {
    await svc.close();
  }
});

test('finance gets two tries at a rework before the case goes to the Murva team', async () => {
  const svc = await service();
  try {
    const fin = await svc.login('finance');
    const admin = await svc.login('admin');
    const rejected = await svc.call('POST', '/api/credit-notes/1009/reject', {
      token: fin,
      body: { reason: 'Not what we agreed' },
    });
    assert.deepEqual(
      [rejected.body.status, rejected.body.reject.outcome],
      ['in_exception', 'exception'],
    );
    const mine = async () =>
      (await svc.call('GET', '/api/finance/exceptions', { token: fin })).body.items;
    const exc = (await mine()).find((x) => x.docId === 1009);
    assert.deepEqual(
      [exc.kind, exc.financeTry, exc.case.cnNo],
      ['REWORK_NEEDED', 0, 'KHG/CN/25-26/0044'],
    );
    const tries = [];
    for (const text of ['still wrong', 'please check']) {
      const r = await svc.call('POST', `/api/finance/exceptions/${exc.id}/feedback`, {
        token: fin,
        body: { feedback: text },
      });
      tries.push(r.body.reject);
    }
    assert.deepEqual(tries, [
      { outcome: 'needs_more', message: "Murva AI couldn't rework it from that — 1 try left." },
      {
        outcome: 'escalated',
        message: "Murva AI couldn't rework it — it has gone to the Murva team.",
      },
    ]);
    assert.ok(!(await mine()).some((x) => x.id === exc.id), 'no longer the finance team’s');
    const open = (await svc.call('GET', '/api/exceptions?status=OPEN', { token: admin })).body
      .items;
    assert.ok(open.some((x) => x.id === exc.id));
    const resolved = await svc.call('POST', `/api/exceptions/${exc.id}/resolve`, {
      token: admin,
      body: { option: 'recompose', note: '' },
    });
    assert.deepEqual(resolved.body.retry, { composed: true, cnNo: 'KHG/CN/25-26/0044' });
    assert.equal(svc.state.document(1009).status, 'pending_approval');

    const summary = (await svc.call('GET', '/api/loops/summary', { token: admin })).body;
    assert.deepEqual(summary.totals, {
      openExceptions: 3,
      resolvedExceptions: 1,
      agentResolved: 0,
      learnedRules: 2,
      humanQueue: 3,
    });
    assert.deepEqual(
      summary.gates.map((g) => [g.gate, g.openExceptions, g.resolvedExceptions, g.learnedRules]),
      [
        ['FB1', 0, 0, 0],
        ['FB2', 1, 0, 1],
        ['FB3', 0, 0, 0],
        ['FB4', 1, 1, 1],
        ['FB5', 1, 0, 0],
      ],
    );
    assert.deepEqual(
      summary.agentMemory.map((r) => Object.keys(r).sort()),
      [
        ['action', 'confirmedBy', 'gate', 'hits', 'id', 'note', 'proposedBy', 'scope'],
        ['action', 'confirmedBy', 'gate', 'hits', 'id', 'note', 'proposedBy', 'scope'],
      ],
    );
    assert.deepEqual(
      summary.resolutions.map((r) => [r.id, r.gate, r.by, r.option, r.cnNo]),
      [[exc.id, 'FB4', 'Sana Pillai', 'recompose', 'KHG/CN/25-26/0044']],
    );
  } finally {
    await svc.close();
  }
});

test('who may do what: roles and business scope', async () => {
  const svc = await service();
  try {
    const t = {};
    for (const who of ['finance', 'brand_ops', 'saffron', 'bexta', 'admin'])
      t[who] = await svc.login(who);
    const cases = [
      ['brand_ops', 'POST', '/api/credit-notes/1008/approve', undefined, 403],
      ['finance', 'POST', '/api/admin/debit-notes/1001/approve', undefined, 403],
      ['finance', 'GET', '/api/loops/summary', undefined, 403],
      ['saffron', 'POST', '/api/debit-notes/1001/generate', undefined, 404],
      ['saffron', 'GET', '/api/credit-notes/1008', undefined, 404],
      ['admin', 'POST', '/api/debit-notes/fetch', {}, 403],
      ['bexta', 'PUT', '/api/admin/businesses/b-kestrel/gate', { manual_approval: false }, 403],
      [
        'bexta',
        'PUT',
        '/api/businesses/b-nimbus/finance-email',
        { email: 'x@nimbus.example' },
        404,
      ],
      ['bexta', 'PUT', '/api/businesses/b-tideway/finance-email', { email: 'not-an-address' }, 400],
      [
        'bexta',
        'PUT',
        '/api/businesses/b-tideway/finance-email',
        { email: '  Finance@Tideway.example ' },
        200,
      ],
      ['admin', 'PUT', '/api/admin/businesses/b-kestrel/gate', { manual_approval: 'no' }, 400],
      [
        'admin',
        'POST',
        '/api/businesses/b-kestrel/recipients',
        { channel: 'sms', email: 'a@b.example' },
        400,
      ],
      [
        'admin',
        'POST',
        '/api/businesses/b-kestrel/recipients',
        { channel: 'finance', email: 'finance@kestrelhome.example' },
        409,
      ],
      [
        'finance',
        'POST',
        '/api/finance/exceptions/x-1004/feedback',
        { feedback: 'invoice KHG/INV/1' },
        409,
      ],
      ['admin', 'POST', '/api/exceptions/x-1004/feedback', 'not an object', 400],
    ];
    for (const [who, method, path, body, status] of cases) {
      const r = await svc.call(method, path, { token: t[who], body });
      assert.equal(r.status, status, `${who} ${method} ${path}: ${JSON.stringify(r.body)}`);
    }
    assert.equal(svc.state.business('b-tideway').email, 'finance@tideway.example');
    // The approver is set now: the business may bring debit notes in.
    const tideway = await svc.call('POST', '/api/auth/login', {
      body: { email: 'ops@tidewaynaturals.example', password: 'tideway-ops-2026' },
    });
    const gen = await svc.call('POST', '/api/debit-notes/1030/generate', {
      token: tideway.body.token,
    });
    assert.equal(gen.status, 200);
  } finally {
    await svc.close();
  }
});

test('gate edits recompute the figures and the flags; a fixed note composes', async () => {
  const svc = await service();
  try {
    const admin = await svc.login('admin');
    const edit = await svc.call('PATCH', '/api/admin/debit-notes/1004', {
      token: admin,
      body: {
        fields: { invoice: 'KHG/INV/8821', gstin: '29AAFCC7712K1Z4' },
        lines: [
          {
            sku: 'KH-TWL-BTH-GRY',
            desc: 'Bath towel',
            unit: 'Nos',
            qty: 4,
            rate: 349,
            gst: 12,
            amount: 1396,
            item: 'Bath Towel 600GSM Grey',
          },
          {
            sku: '',
            desc: 'Cushion cover',
            unit: 'Nos',
            qty: 3,
            rate: 199,
            gst: 5,
            amount: 600,
            item: '',
          },
        ],
      },
    });
    assert.equal(edit.status, 200);
    const d = edit.body;
    assert.deepEqual(
      [d.taxable, d.tax, d.amount, d.lines[0].tallyItem, d.flags],
      [
        1996,
        197.52,
        2193.52,
        'Bath Towel 600GSM Grey',
        ['line:2:missing_sku', 'line:2:amount_mismatch'],
      ],
    );
    const bad = await svc.call('PATCH', '/api/admin/debit-notes/1004', {
      token: admin,
      body: { lines: [{ qty: 'many' }] },
    });
    assert.equal(bad.status, 400);
    const approved = await svc.call('POST', '/api/admin/debit-notes/1004/approve', {
      token: admin,
    });
    assert.equal(approved.body.status, 'draft');
    const fixed = svc.state.exceptions.find((x) => x.id === 'x-1004');
    assert.deepEqual(
      [fixed.status, fixed.resolvedBy],
      ['RESOLVED', 'Sana Pillai'],
      'its cause was fixed at the gate',
    );
  } finally {
    await svc.close();
  }
});

test('the register escapes text and leaves out what was never posted', async () => {
  const posted = {
    id: 5001,
    status: 'verified_in_tally',
    biz: 'b-kestrel',
    dnNo: 'DN/<1>',
    cnNo: 'CN/"A&B"',
    vendor: 'Smith & Sons <Retail>',
    amount: 118,
    taxable: 100,
    tax: 18,
    postedAt: '2026-01-20T05:30:00Z',
    accounting: { posted: true, total: 118, taxable: 100, tax_total: 18, master_id: '99' },
  };
  const draft = {
    ...posted,
    id: 5002,
    status: 'draft',
    cnNo: 'CN/DRAFT',
    postedAt: undefined,
    accounting: { posted: false },
  };
  const svc = await service({ documents: [posted, draft] });
  try {
    const fin = await svc.login('finance');
    const r = await svc.call('GET', '/api/credit-notes/export.xlsx', { token: fin });
    assert.equal(
      r.headers['content-type'],
      'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
    );
    assert.match(
      r.headers['content-disposition'],
      /^attachment; filename="murva-credit-notes-\d{8}\.xlsx"$/,
    );
    const parts = unzip(r.raw);
    const sheet = parts['xl/worksheets/sheet1.xml'];
    assert.ok(sheet.includes('<t xml:space="preserve">CN/&quot;A&amp;B&quot;</t>'));
    assert.ok(sheet.includes('<t xml:space="preserve">Smith &amp; Sons &lt;Retail&gt;</t>'));
    assert.ok(!sheet.includes('CN/DRAFT'));
    assert.ok(
      sheet.includes('<c r="N2" t="inlineStr"><is><t xml:space="preserve">99</t></is></c>'),
    );
    assert.match(parts['xl/workbook.xml'], /<sheet name="Credit notes" sheetId="1" r:id="rId1"\/>/);
  } finally {
    await svc.close();
  }
});
