'use strict';
// The audit log: every recorded change across the caller's businesses, newest first. Document
// events are their histories as the workflow writes them, so the log follows what happens here;
// business-level changes (approver addresses, gates, pausing) come from the `audit` collection
// (fixtures/audit.json), whose records read {id, act, bizId, who, roleLabel, t, diff, comment,
// meta}.

const NO_CN = '—';

function documentEvents(doc, bizName) {
  const meta = { docId: doc.id, dnNo: doc.dnNo, invoice: doc.invoice };
  if (doc.cnNo && doc.cnNo !== NO_CN) meta.cnNo = doc.cnNo;
  return (doc.history || []).map((h) => ({
    id: h.id,
    act: h.label,
    from: h.from ?? null,
    to: h.to ?? null,
    who: h.actor,
    roleLabel: h.roleLabel,
    biz: bizName,
    bizId: doc.biz,
    t: h.ts,
    diff: h.diff || {},
    comment: h.comment || '',
    meta: { ...meta, action: h.action, kind: h.kind },
  }));
}

function auditLog(state, inScope) {
  const name = (bid) => {
    const b = state.business(bid);
    return b ? b.name : String(bid);
  };
  const events = [];
  for (const doc of state.documents) {
    if (inScope(doc.biz)) events.push(...documentEvents(doc, name(doc.biz)));
  }
  for (const e of state.audit || []) {
    if (inScope(e.bizId)) {
      events.push({ from: null, to: null, diff: {}, comment: '', meta: {}, ...e, biz: name(e.bizId) });
    }
  }
  // Stable, so events written in the same instant keep the order they were written in.
  const time = (e) => Date.parse(e.t) || 0;
  return events
    .map((e, i) => [e, i])
    .sort(([a, i], [b, j]) => time(b) - time(a) || j - i)
    .map(([e]) => e);
}

module.exports = [
  {
    method: 'GET',
    path: '/api/audit-log',
    handle: ({ state, inScope }) => ({ items: auditLog(state, inScope) }),
  },
];
