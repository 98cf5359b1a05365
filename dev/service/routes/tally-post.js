'use strict';
// Posting a credit note to TallyPrime: the voucher import goes to the queue of
// the business's desktop; its result moves the document on.

const { fail } = require('../toolkit');
const { documentView } = require('../records');
const { voucherXml, parseImportReply } = require('../tally');
const desktop = require('../desktop');

const POSTABLE = new Set(['approved', 'irn_generated', 'post_failed']);
const DONE = new Set(['posted', 'verified_in_tally', 'closed']);

function addHistory(doc, event) {
  doc.history ||= [];
  doc.history.push({
    id: `h-${doc.id}-${doc.history.length + 1}`,
    actor: 'Murva AI',
    roleLabel: 'System',
    ts: new Date().toISOString(),
    diff: {},
    comment: '',
    kind: 'credit_note',
    ...event,
  });
}

function moveTo(doc, to, event) {
  addHistory(doc, { from: doc.status, to, ...event });
  doc.status = to;
}

function onLease(state, doc) {
  doc.accounting.state = 'POSTING';
  moveTo(doc, 'posting', { action: 'post_started', label: 'Posting the voucher to Tally' });
}

function onResult(state, doc, cmd) {
  const reply =
    cmd.result.error !== null
      ? { ok: false, error: cmd.result.error }
      : parseImportReply(cmd.result.raw);
  const now = new Date().toISOString();
  if (reply.ok) {
    Object.assign(doc.accounting, { posted: true, state: 'VERIFIED', master_id: reply.master_id });
    doc.postedAt = now;
    doc.confirmedAt = now;
    moveTo(doc, 'posted', {
      action: 'posted',
      label: 'Voucher created in Tally',
      diff: { voucher: reply.master_id },
    });
    moveTo(doc, 'verified_in_tally', { action: 'verified', label: 'Voucher confirmed in Tally' });
    return;
  }
  doc.accounting.state = 'FLAGGED';
  moveTo(doc, 'post_failed', {
    action: 'post_failed',
    label: 'Tally rejected the voucher',
    comment: reply.error,
  });
  state.exceptions.push({
    id: state.newId('x'),
    status: 'OPEN',
    kind: 'TALLY_REJECTED',
    stage: 'post',
    gateLabel: 'Post to Tally',
    reason: reply.error,
    case: {
      dnNo: doc.dnNo,
      cnNo: doc.cnNo,
      party: doc.vendor,
      gstin: doc.gstin,
      invoice: doc.invoice,
      taxable: doc.taxable,
      tax: doc.tax,
      total: doc.amount,
    },
    docId: doc.id,
    biz: doc.biz,
    financeTry: 0,
    reasoner: 'tally_connector',
    createdAt: now,
  });
}

function queueVoucher(state, doc, binding) {
  const xml = voucherXml(doc, binding.company_name);
  doc.accounting.draft_xml = xml;
  doc.accounting.state = 'QUEUED';
  return desktop.enqueue(state, {
    business_id: doc.biz,
    xml,
    kind: 'voucher_import',
    doc_id: doc.id,
    onLease: () => onLease(state, doc),
    onResult: (cmd) => onResult(state, doc, cmd),
  });
}

// The task ends when the desktop reports back, or at once with the credit
// note still queued when no desktop is in sync to take it.
function outcome(state, doc, cmd) {
  if (cmd.status === 'done') {
    const ok = doc.status === 'verified_in_tally';
    return { status: ok ? 'success' : 'failure', result: { status: doc.status } };
  }
  if (cmd.status === 'queued' && !desktop.inSync(state, doc.biz)) {
    return { status: 'success', result: { status: doc.status } };
  }
  return null;
}

module.exports = [
  {
    method: 'POST',
    path: '/api/tally/credit-notes/{id}/post',
    roles: ['finance', 'admin'],
    handle({ state, params, inScope }) {
      const doc = state.document(params.id);
      if (!doc || !inScope(doc.biz)) fail(404, 'Not found');
      if (DONE.has(doc.status)) return { doc: documentView(doc) };
      let cmd = state.commands.find(
        (c) => c.kind === 'voucher_import' && c.doc_id === doc.id && c.status !== 'done',
      );
      if (!cmd) {
        if (!POSTABLE.has(doc.status)) {
          fail(
            409,
            `Only an approved credit note can be posted to Tally (this one is ${doc.status}).`,
          );
        }
        const acc = doc.accounting;
        if (!acc || acc.outcome !== 'VOUCHER') {
          fail(409, (acc && acc.detail) || 'This credit note cannot be posted.');
        }
        if (acc.numbering && acc.numbering.missing) {
          fail(409, 'Set a credit-note number before posting.');
        }
        const binding = state.bindings.get(doc.biz);
        if (!binding) fail(409, 'connector_offline');
        cmd = queueVoucher(state, doc, binding);
      }
      // Queued either way: the desktop takes it once it is in sync again.
      if (!desktop.inSync(state, doc.biz)) fail(409, 'connector_offline');
      const task = state.createTask({
        business_id: doc.biz,
        check: () => outcome(state, doc, cmd),
      });
      return { task_id: task.id, doc: documentView(doc) };
    },
  },
];

// Approvals and exception retries queue and record posts the same way.
module.exports.queueVoucher = queueVoucher;
module.exports.moveTo = moveTo;
module.exports.addHistory = addHistory;
