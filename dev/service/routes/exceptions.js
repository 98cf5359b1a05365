'use strict';
// Exceptions: the operators' queue with its deterministic resolutions and the agent's
// feedback, the finance team's own cases with their two tries, and the health of the feedback
// loops that feed the agent (learned rules: fixtures/rules.json).

const { fail, objectBody } = require('../toolkit');
const { actor, agentCanAct, agentProvider, blocking, cancel, compose, hasCn, moveTo, pendingPost, postable, queueVoucher, raiseException, toFinanceReview, validateAndCompose } = require('../workflow');

const isOpen = (x) => /^open$/i.test(String(x.status || ''));
const POSTED = new Set(['posted', 'verified_in_tally', 'closed']);
const FINANCE_TRIES = 2;

function exceptionInScope(ctx) {
  const exc = ctx.state.exceptions.find((x) => String(x.id) === ctx.params.id);
  if (!exc || !ctx.inScope(exc.biz)) fail(404, 'Not found');
  return exc;
}

function openException(ctx) {
  const exc = exceptionInScope(ctx);
  if (!isOpen(exc)) fail(409, 'This exception is already resolved.');
  return exc;
}

function textField(ctx, name) {
  const v = objectBody(ctx)[name];
  if (v !== undefined && v !== null && typeof v !== 'string') fail(400, `${name} must be text`);
  return v || '';
}

function close(exc, via, who, option, note) {
  Object.assign(exc, {
    status: 'RESOLVED',
    resolvedVia: via,
    resolvedBy: who,
    resolvedAt: new Date().toISOString(),
    option,
    note,
  });
}

// The case's facts as the chosen option supplies them.
function applyOption(doc, option, note) {
  const text = String(note || '').trim();
  const drop = (flag) => {
    doc.flags = (doc.flags || []).filter((f) => f !== flag);
  };
  if (option === 'enter_gstin' && text) {
    doc.gstin = text.toUpperCase();
    drop('missing:gstin');
  }
  if (option === 'supply_invoice' && text) {
    doc.invoice = text;
    drop('missing:invoice');
  }
  if (option === 'post_new_ref') drop('missing:invoice');
  if (option === 'override') {
    drop('total_mismatch');
    drop('subtotal_mismatch');
  }
}

function retryPost(state, doc) {
  const cnNo = doc.cnNo;
  if (POSTED.has(doc.status)) return { stage: 'post', posted: true, queued: false, cnNo };
  const binding = state.bindings.get(doc.biz);
  if (!binding || !postable(doc)) {
    raiseException(state, doc, {
      kind: 'TALLY_REJECTED',
      stage: 'post',
      gateLabel: 'Post to Tally',
      reasoner: 'tally_connector',
      reason: binding
        ? (doc.accounting && doc.accounting.detail) || 'This credit note cannot be posted.'
        : 'No Tally company is bound for this business.',
      recommendation: 'retry',
      options: [{ id: 'retry', label: 'Retry the post' }],
    });
    return { stage: 'post', posted: false, queued: false, cnNo };
  }
  if (doc.status !== 'approved') {
    moveTo(doc, 'approved', { action: 'post_requeued', label: 'Re-queued for Tally' });
  }
  doc.accounting.state = 'APPROVED';
  if (!pendingPost(state, doc)) queueVoucher(state, doc, binding);
  return { stage: 'post', posted: false, queued: true, cnNo };
}

// Resolving re-runs the stage the case stopped at; the answer's `retry` says how that went.
function resolveCase(state, exc, { option, note, via, who }) {
  close(exc, via, who.name, option, note);
  const doc = state.document(exc.docId);
  if (!doc) return null;
  if (option === 'reject') {
    cancel(state, doc, note || 'Rejected from the exceptions queue', who);
    return null;
  }
  if (exc.stage === 'post') return retryPost(state, doc);
  applyOption(doc, option, note);
  if (doc.status === 'validation_failed' || !hasCn(doc)) {
    return validateAndCompose(state, doc, who) === 'draft'
      ? { composed: true, cnNo: doc.cnNo }
      : { composed: false };
  }
  if ((doc.flags || []).some(blocking)) {
    const { kind, stage, gateLabel, reason, reasoner, recommendation, options, explanation } = exc;
    raiseException(state, doc, {
      kind,
      stage,
      gateLabel,
      reason,
      reasoner,
      recommendation,
      options,
      explanation,
      financeTry: exc.financeTry || 0,
    });
    return { composed: false };
  }
  compose(state, doc);
  toFinanceReview(state, doc, {
    action: 'cn_reworked',
    label: 'Reworked and released to review',
  });
  return { composed: true, cnNo: doc.cnNo };
}

// What the substitute agent reads out of free text, as a deterministic option: the facts a
// validation case lacks, else a plain retry of the stage when the text says what to change.
function agentFix(state, exc, text) {
  if (exc.stage !== 'post') {
    const gstin = /\b\d{2}[A-Z]{5}\d{4}[A-Z][A-Z\d]Z[A-Z\d]\b/i.exec(text);
    if (gstin) return { option: 'enter_gstin', note: gstin[0].toUpperCase() };
    const invoice = /\binvoice\s+(?:no\.?\s*|number\s+)?([A-Z0-9][\w/-]*\d[\w/-]*)/i.exec(text);
    if (invoice) return { option: 'supply_invoice', note: invoice[1] };
    if (/\bnew ref\b/i.test(text)) return { option: 'post_new_ref', note: text };
    if (/\b(override|accept|as printed)\b/i.test(text)) return { option: 'override', note: text };
  }
  if (!agentCanAct(state, text)) return null;
  return { option: exc.stage === 'post' ? 'retry' : 'recompose', note: text };
}

const financeCase = (x) =>
  isOpen(x) &&
  (x.reasoner === 'finance_feedback' || x.reasoner === 'tally_connector') &&
  (x.financeTry || 0) < FINANCE_TRIES;

const GATES = [
  {
    gate: 'FB1',
    label: 'Verify gate',
    reviewer: 'Murva admin',
    signal: 'Field corrections on scanned debit notes',
  },
  {
    gate: 'FB2',
    label: 'Engine exceptions',
    reviewer: 'Murva admin',
    signal: 'How each failed compose was resolved',
  },
  {
    gate: 'FB3',
    label: 'Draft review',
    reviewer: 'Murva admin',
    signal: 'Reasons given when a draft is rejected',
  },
  {
    gate: 'FB4',
    label: 'Finance review',
    reviewer: 'Brand finance',
    signal: 'Finance rejections and their feedback',
  },
  {
    gate: 'FB5',
    label: 'Tally sync',
    reviewer: 'Tally connector',
    signal: 'Vouchers TallyPrime refused',
  },
];

const gateOf = (x) =>
  x.reasoner === 'finance_feedback' ? 'FB4' : x.reasoner === 'tally_connector' ? 'FB5' : 'FB2';

function loopsSummary(state, inScope) {
  const excs = state.exceptions.filter((x) => inScope(x.biz));
  const rules = (state.rules || []).filter((r) => !r.business_id || inScope(r.business_id));
  const figures = (list, learned) => ({
    openExceptions: list.filter(isOpen).length,
    resolvedExceptions: list.filter((x) => !isOpen(x)).length,
    agentResolved: list.filter((x) => x.resolvedVia === 'agent').length,
    learnedRules: learned.length,
    humanQueue: list.filter(isOpen).length,
  });
  const gates = GATES.map((g) => {
    const list = excs.filter((x) => gateOf(x) === g.gate);
    const learned = rules.filter((r) => r.gate === g.gate);
    const times = [
      ...list.flatMap((x) => [x.createdAt, x.resolvedAt]),
      ...learned.map((r) => r.createdAt),
    ]
      .filter(Boolean)
      .sort();
    return {
      ...g,
      lastActivity: times.length ? times[times.length - 1] : '',
      ...figures(list, learned),
    };
  });
  return {
    totals: figures(excs, rules),
    gates,
    agentMemory: rules.map(({ business_id, createdAt, ...rule }) => rule),
    resolutions: excs
      .filter((x) => !isOpen(x))
      .map((x) => ({
        id: x.id,
        gate: gateOf(x),
        cnNo: (x.case && x.case.cnNo) || '',
        dnNo: (x.case && x.case.dnNo) || '',
        party: (x.case && x.case.party) || '',
        why: x.reason,
        kind: x.kind,
        by: x.resolvedVia === 'agent' ? 'agent' : x.resolvedBy || x.resolvedVia || '',
        note: x.note || '',
        option: x.option || '',
        tools: x.tools || [],
        becameRule: false,
        at: x.resolvedAt || '',
      })),
  };
}

module.exports = [
  {
    method: 'GET',
    path: '/api/exceptions',
    roles: ['admin', 'bexta'],
    handle({ state, query, inScope }) {
      const want = String(query.get('status') || 'OPEN').toLowerCase();
      const items = state.exceptions
        .filter((x) => inScope(x.biz))
        .filter((x) => want === 'all' || (want === 'open' ? isOpen(x) : !isOpen(x)))
        .sort((a, b) => String(b.createdAt || '').localeCompare(String(a.createdAt || '')));
      return { items, total: items.length };
    },
  },
  {
    method: 'POST',
    path: '/api/exceptions/{id}/resolve',
    roles: ['admin'],
    handle(ctx) {
      const exc = openException(ctx);
      const option = textField(ctx, 'option') || 'resolved';
      const note = textField(ctx, 'note');
      const retry = resolveCase(ctx.state, exc, { option, note, via: 'admin', who: ctx.user });
      return retry ? { exception: exc, retry } : { exception: exc };
    },
  },
  {
    method: 'POST',
    path: '/api/exceptions/{id}/feedback',
    roles: ['admin'],
    handle(ctx) {
      const { state } = ctx;
      const exc = openException(ctx);
      const feedback = textField(ctx, 'feedback');
      const provider = agentProvider(state);
      if (provider !== 'substitute') return { resolved: false, provider, trace: [] };
      const trace = [{ tool: 'read_case' }];
      const fix = agentFix(state, exc, feedback);
      if (!fix) return { resolved: false, provider, trace };
      trace.push(
        { tool: 'apply_fix' },
        { tool: exc.stage === 'post' ? 'queue_post' : 'recompose' },
      );
      exc.tools = trace.map((t) => t.tool);
      const retry = resolveCase(state, exc, {
        ...fix,
        via: 'agent',
        who: { name: 'Murva AI', role: 'agent' },
      });
      if (
        retry &&
        (retry.composed === false || (retry.stage === 'post' && !retry.queued && !retry.posted))
      ) {
        const next = state.exceptions.find(
          (x) => String(x.docId) === String(exc.docId) && isOpen(x),
        );
        return {
          resolved: false,
          advanced_to: next ? next.kind : '',
          advanced_detail: next ? next.reason : '',
          provider,
          trace,
          retry,
        };
      }
      return { resolved: true, provider, trace, retry };
    },
  },
  {
    method: 'GET',
    path: '/api/finance/exceptions',
    roles: ['finance'],
    handle({ state, inScope }) {
      const items = state.exceptions.filter((x) => inScope(x.biz) && financeCase(x));
      return { items, total: items.length };
    },
  },
  {
    method: 'POST',
    path: '/api/finance/exceptions/{id}/feedback',
    roles: ['finance'],
    handle(ctx) {
      const { state, user } = ctx;
      const exc = exceptionInScope(ctx);
      if (!financeCase(exc)) fail(409, 'This case is no longer waiting for your feedback.');
      const feedback = textField(ctx, 'feedback').trim();
      exc.financeTry = (exc.financeTry || 0) + 1;
      const doc = state.document(exc.docId);
      if (doc && agentCanAct(state, feedback)) {
        close(exc, 'finance_review', user.name, 'feedback', feedback);
        compose(state, doc);
        toFinanceReview(state, doc, {
          action: 'cn_reworked',
          label: 'Murva AI reworked the credit note',
          comment: feedback,
          ...actor(user),
        });
        return {
          exception: exc,
          reject: {
            outcome: 'recomposed',
            message: "Murva AI reworked it — it's back in To review.",
          },
        };
      }
      const left = FINANCE_TRIES - exc.financeTry;
      const reject =
        left > 0
          ? {
              outcome: 'needs_more',
              message: `Murva AI couldn't rework it from that — ${left} ${left === 1 ? 'try' : 'tries'} left.`,
            }
          : {
              outcome: 'escalated',
              message: "Murva AI couldn't rework it — it has gone to the Murva team.",
            };
      return { exception: exc, reject };
    },
  },
  {
    method: 'GET',
    path: '/api/loops/summary',
    roles: ['admin'],
    handle: ({ state, inScope }) => loopsSummary(state, inScope),
  },
];
