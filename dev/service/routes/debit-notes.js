'use strict';
// Debit notes coming in (the source feed, uploaded PDFs read by the OCR task), generating their
// credit notes, escalations, and the operator's verify gate and draft review.

const crypto = require('node:crypto');
const { fail, docInScope, objectBody, bodyText, LARGE_BODY_LIMIT } = require('../toolkit');
const { documentView } = require('../records');
const { documentPdf } = require('../state');
const {
  actor,
  addHistory,
  agentCanAct,
  applyEdit,
  cancel,
  compose,
  computeFlags,
  moveTo,
  release,
  validateAndCompose,
} = require('../workflow');
const { newDocument, onSecondPoll, finishUpload, finishGenerate } = require('../intake');

const GATE = new Set(['received', 'validated', 'validation_failed']);
const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

function ownBusiness(state, user) {
  const business = user.business_id ? state.business(user.business_id) : null;
  if (!business) fail(403, 'no_business');
  return business;
}

// Intake and generation need someone at the brand who may approve the credit note.
function requireApprover(business) {
  if (!business || !String(business.email || '').trim()) fail(409, 'no_finance_approver');
}

const INTAKE = ['brand_ops', 'finance'];

// The path's document, at the verify gate.
function atGate(ctx) {
  const doc = docInScope(ctx);
  if (!GATE.has(doc.status))
    fail(409, `This debit note is not at the verify gate (it is ${doc.status}).`);
  return doc;
}

// The path's document, in draft review; `done` says what the operator would do with it.
function inDraft(ctx, done) {
  const doc = docInScope(ctx);
  if (doc.status !== 'draft') fail(409, `Only a draft can be ${done} (this one is ${doc.status}).`);
  return doc;
}

module.exports = [
  {
    method: 'POST',
    path: '/api/debit-notes/fetch',
    roles: INTAKE,
    // The next debit note the marketplace source holds for the business (fixtures/inbox.json).
    handle({ state, user }) {
      const business = ownBusiness(state, user);
      requireApprover(business);
      state.inbox ||= [];
      const i = state.inbox.findIndex((n) => n.business_id === business.id);
      if (i < 0) fail(404, 'no_documents');
      const [{ business_id, ...note }] = state.inbox.splice(i, 1);
      const doc = newDocument(state, business, { fetched: 'Marketplace portal', ...note });
      doc.flags = computeFlags(doc);
      addHistory(doc, {
        from: null,
        to: 'received',
        action: 'dn_received',
        label: 'Debit note received',
        kind: 'debit_note',
      });
      state.files.set(String(doc.id), {
        mime: 'application/pdf',
        data: documentPdf(doc),
        name: `${doc.dnNo.replace(/[^\w.-]+/g, '-')}.pdf`,
      });
      return { doc: documentView(doc) };
    },
  },
  {
    method: 'POST',
    path: '/api/debit-notes/upload',
    maxBody: LARGE_BODY_LIMIT,
    roles: INTAKE,
    handle(ctx) {
      const { state, user } = ctx;
      const business = ownBusiness(state, user);
      const file = ctx.form().files.file;
      if (!file) fail(400, 'file is required');
      requireApprover(business);
      const digest = sha256(file.data);
      for (const [id, stored] of state.files) {
        const doc = state.document(id);
        if (
          doc &&
          doc.biz === business.id &&
          doc.status !== 'duplicate' &&
          sha256(stored.data) === digest
        ) {
          fail(409, {
            code: 'duplicate_dn',
            message: `This debit note was already uploaded (${doc.dnNo || `document ${doc.id}`}).`,
            doc_id: doc.id,
          });
        }
      }
      const doc = newDocument(state, business, {
        status: 'validating',
        fetched: 'Uploaded PDF',
        source: 'text',
      });
      addHistory(doc, {
        from: null,
        to: 'validating',
        action: 'dn_received',
        label: 'Debit note uploaded',
        kind: 'debit_note',
        ...actor(user),
      });
      // Served back only as a PDF, whatever type the upload claimed: another type would let
      // an uploaded page run script on the service's origin.
      state.files.set(String(doc.id), {
        mime: 'application/pdf',
        data: file.data,
        name: (file.filename || 'upload.pdf').replace(/[^\w.-]+/g, '-'),
      });
      const task = state.createTask({
        business_id: business.id,
        check: onSecondPoll(() => finishUpload(state, doc)),
      });
      return { task_id: task.id, doc: documentView(doc) };
    },
  },
  {
    method: 'POST',
    path: '/api/debit-notes/{id}/generate',
    roles: INTAKE,
    handle(ctx) {
      const { state, user } = ctx;
      const doc = docInScope(ctx);
      requireApprover(state.business(doc.biz));
      const running = [...state.tasks.values()].find(
        (t) => t.doc_id === doc.id && t.status === 'running',
      );
      if (running) return { task_id: running.id, doc: documentView(doc) };
      if (doc.status !== 'received') {
        fail(409, `Only a received debit note can be generated (this one is ${doc.status}).`);
      }
      moveTo(doc, 'validating', {
        action: 'validation_started',
        label: 'Validation started',
        kind: 'debit_note',
        ...actor(user),
      });
      const task = state.createTask({
        business_id: doc.biz,
        check: onSecondPoll(() => finishGenerate(state, doc)),
      });
      task.doc_id = doc.id;
      return { task_id: task.id, doc: documentView(doc) };
    },
  },
  {
    method: 'POST',
    path: '/api/debit-notes/{id}/escalate',
    roles: ['brand_ops', 'finance', 'bexta'],
    handle(ctx) {
      const doc = docInScope(ctx);
      doc.escalationCount = (doc.escalationCount || 0) + 1;
      addHistory(doc, {
        from: doc.status,
        to: doc.status,
        action: 'escalated',
        label: 'Escalated to Murva',
        ...actor(ctx.user),
      });
      return { id: doc.id, escalationCount: doc.escalationCount };
    },
  },
  {
    method: 'POST',
    path: '/api/admin/debit-notes/{id}/approve',
    roles: ['admin'],
    handle(ctx) {
      const doc = atGate(ctx);
      validateAndCompose(ctx.state, doc, ctx.user);
      return documentView(doc);
    },
  },
  {
    method: 'POST',
    path: '/api/admin/debit-notes/{id}/reject',
    roles: ['admin'],
    handle(ctx) {
      const doc = atGate(ctx);
      cancel(ctx.state, doc, bodyText(ctx, 'reason') || 'Rejected at Murva admin review', ctx.user);
      return documentView(doc);
    },
  },
  {
    method: 'PATCH',
    path: '/api/admin/debit-notes/{id}',
    roles: ['admin'],
    handle(ctx) {
      const doc = atGate(ctx);
      const diff = applyEdit(doc, objectBody(ctx));
      addHistory(doc, {
        from: doc.status,
        to: doc.status,
        action: 'dn_edited',
        label: 'Details corrected at the verify gate',
        kind: 'debit_note',
        diff,
        ...actor(ctx.user),
      });
      return documentView(doc);
    },
  },
  {
    method: 'POST',
    path: '/api/admin/drafts/{id}/approve',
    roles: ['admin'],
    handle(ctx) {
      const doc = inDraft(ctx, 'released');
      release(ctx.state, doc, ctx.user);
      return documentView(doc);
    },
  },
  {
    method: 'POST',
    path: '/api/admin/drafts/{id}/reject',
    roles: ['admin'],
    handle(ctx) {
      const { state, user } = ctx;
      const doc = inDraft(ctx, 'rejected');
      const reason = bodyText(ctx, 'reason') || 'Rejected at Murva draft review';
      let reject;
      if (agentCanAct(state, reason)) {
        compose(state, doc);
        addHistory(doc, {
          from: 'draft',
          to: 'draft',
          action: 'draft_reworked',
          label: 'Murva AI reworked the draft',
          comment: reason,
          ...actor(user),
        });
        reject = {
          outcome: 'recomposed',
          message: 'Murva AI reworked the draft from your note — it is back in Draft Review.',
        };
      } else {
        cancel(state, doc, reason, user);
        reject = {
          outcome: 'cancelled',
          message: 'Draft rejected — the credit note is cancelled.',
        };
      }
      return { ...documentView(doc), reject };
    },
  },
];
