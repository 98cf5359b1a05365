'use strict';
// The one-click approval links of the approval e-mails. The link's token is the approver's
// only credential: it names one credit note waiting for finance approval, works once, and
// expires. The public routes read no session, whatever the request carries.
//
//   POST /__dev/approval-links {doc_id, expires_in_s?} -> {token, path}
//        the link the e-mail to the business's finance address would carry (default
//        lifetime 7 days); path is the page address, "/?token=" and the token.

const crypto = require('node:crypto');
const { fail, objectBody } = require('../toolkit');
const { documentView } = require('../records');
const { actor, approve, cancel } = require('../workflow');

const LINK_TTL_S = 7 * 24 * 3600;

function links(state) {
  state.approvalLinks ||= new Map();
  return state.approvalLinks;
}

// The link and its credit note while the link may still act, else a refusal: unknown tokens
// and spent ones answer alike, so a token cannot be probed for what it was.
function liveLink(state, token) {
  const link = links(state).get(token);
  const doc = link && state.document(link.doc_id);
  if (!link || link.used || link.expires_at <= Date.now() || !doc || doc.status !== 'pending_approval') {
    fail(410, 'link_invalid');
  }
  return { link, doc };
}

const approver = (link) => ({ name: link.email, role: 'finance' });

module.exports = [
  {
    method: 'GET',
    path: '/api/approvals/{token}',
    auth: false,
    handle({ state, params }) {
      const { doc } = liveLink(state, params.token);
      const b = state.business(doc.biz);
      const business = b && { id: b.id, name: b.name, short: b.short, color: b.color };
      return { ...documentView(doc), business };
    },
  },
  {
    method: 'POST',
    path: '/api/approvals/{token}/approve',
    auth: false,
    handle({ state, params }) {
      const { link, doc } = liveLink(state, params.token);
      link.used = true;
      approve(state, doc, { label: 'Approved from the approval e-mail', ...actor(approver(link)) });
      return { status: doc.status };
    },
  },
  {
    method: 'POST',
    path: '/api/approvals/{token}/reject',
    auth: false,
    handle(ctx) {
      const { state, params } = ctx;
      const { link, doc } = liveLink(state, params.token);
      const raw = objectBody(ctx).reason;
      if (raw !== undefined && raw !== null && typeof raw !== 'string') fail(400, 'reason must be text');
      link.used = true;
      cancel(state, doc, (raw || '').trim(), approver(link));
      return { status: doc.status };
    },
  },
  {
    method: 'POST',
    path: '/__dev/approval-links',
    auth: false,
    handle({ state, json }) {
      const b = json() || {};
      const doc = state.document(b.doc_id);
      if (!doc) fail(400, 'doc_id must name a document');
      if (doc.status !== 'pending_approval') fail(409, `document ${doc.id} is not waiting for approval`);
      const business = state.business(doc.biz);
      const email = business && String(business.email || '').trim();
      if (!email) fail(409, 'no_finance_approver');
      const ttl = Number.isFinite(b.expires_in_s) ? b.expires_in_s : LINK_TTL_S;
      const token = crypto.randomBytes(24).toString('base64url');
      links(state).set(token, { doc_id: doc.id, email, used: false, expires_at: Date.now() + ttl * 1000 });
      return { token, path: `/?token=${encodeURIComponent(token)}` };
    },
  },
];
