'use strict';
// Posting an approved credit note to TallyPrime: the voucher import goes to the queue of the
// business's desktop (workflow.js), and the task follows it.

const { fail, docInScope } = require('../toolkit');
const { documentView } = require('../records');
const { pendingPost, queueVoucher } = require('../workflow');
const desktop = require('../desktop');

const POSTABLE = new Set(['approved', 'irn_generated', 'post_failed']);
const DONE = new Set(['posted', 'verified_in_tally', 'closed']);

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
    handle(ctx) {
      const { state } = ctx;
      const doc = docInScope(ctx);
      if (DONE.has(doc.status)) return { doc: documentView(doc) };
      let cmd = pendingPost(state, doc);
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
