'use strict';
// The document workflow: a debit note's checks, its credit note's composition, the exceptions
// it raises, the hand-offs between Murva review, finance and TallyPrime, and the agent's
// reading of feedback. Every step records itself in the document's history. Posting sends the
// voucher import to the queue of the business's desktop; its result moves the document on.

const { fail } = require('./toolkit');
const { voucherXml, parseImportReply } = require('./tally');
const desktop = require('./desktop');

const NO_CN = '—';
const SLA_SECONDS = 8 * 3600;
const ROLE_LABEL = {
  admin: 'Murva admin',
  finance: 'Finance team',
  brand_ops: 'Brand operations',
  bexta: 'Bexta',
};

const round2 = (n) => Math.round(Number(n || 0) * 100) / 100;
const isText = (v) => typeof v === 'string';
const hasCn = (doc) => Boolean(doc.cnNo) && doc.cnNo !== NO_CN;
const actor = (user) => ({ actor: user.name, roleLabel: ROLE_LABEL[user.role] || user.role });
const lineAmount = (l) => round2(l.amount ?? Number(l.qty || 0) * Number(l.rate || 0));
const blocking = (flag) => flag.startsWith('missing:') || flag === 'total_mismatch';

// ---- History --------------------------------------------------------------------------------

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

// ---- The steps ------------------------------------------------------------------------------

function computeFlags(doc) {
  const flags = [];
  const date = doc.dnDate === undefined ? doc.docDate : doc.dnDate;
  const need = { note_no: doc.dnNo, date, gstin: doc.gstin, invoice: doc.invoice };
  for (const [key, value] of Object.entries(need)) {
    if (!String(value || '').trim()) flags.push(`missing:${key}`);
  }
  if (!doc.amount) flags.push('missing:total');
  const lines = doc.lines || [];
  if (!lines.length) flags.push('missing:lines');
  lines.forEach((l, i) => {
    if (!String(l.sku || '').trim()) flags.push(`line:${i + 1}:missing_sku`);
    if (l.amount != null && Math.abs(l.amount - Number(l.qty || 0) * Number(l.rate || 0)) >= 0.01) {
      flags.push(`line:${i + 1}:amount_mismatch`);
    }
  });
  const sum = round2(lines.reduce((s, l) => s + lineAmount(l), 0));
  if (lines.length && Math.abs(sum - Number(doc.taxable || 0)) >= 0.01)
    flags.push('subtotal_mismatch');
  if (
    doc.amount &&
    Math.abs(Number(doc.taxable || 0) + Number(doc.tax || 0) - doc.amount) >= 0.01
  ) {
    flags.push('total_mismatch');
  }
  return flags;
}

// Tax heads from the document's label: "CGST" splits in two halves, anything else is IGST.
function splitTax(taxLabel, tax) {
  if (/cgst/i.test(taxLabel || '')) {
    const half = round2(tax / 2);
    return [
      { label: 'CGST', value: half },
      { label: 'SGST', value: round2(tax - half) },
    ];
  }
  return [{ label: 'IGST', value: round2(tax) }];
}

// Continues the business's own series: the highest number under its latest prefix.
function nextNumber(state, doc) {
  let best = null;
  for (const d of state.documents) {
    const m = d.biz === doc.biz && hasCn(d) ? /^(.*?)(\d+)$/.exec(d.cnNo) : null;
    if (m && (!best || Number(m[2]) > Number(best[2]))) best = m;
  }
  if (!best) {
    const business = state.business(doc.biz);
    return { number: `${(business && business.short) || 'CN'}/CN/0001`, last: '' };
  }
  const next = String(Number(best[2]) + 1).padStart(best[2].length, '0');
  return { number: best[1] + next, last: best[0] };
}

const TAX_ROLE = { CGST: 'cgst', SGST: 'sgst', IGST: 'igst' };

// The businesses keep their books in Indian time: a note made at 01:00 there is of that day.
const BUSINESS_TIME_ZONE = 'Asia/Kolkata';
const businessDay = (when) =>
  new Intl.DateTimeFormat('en-CA', { timeZone: BUSINESS_TIME_ZONE }).format(when);

function compose(state, doc) {
  const binding = state.bindings.get(doc.biz);
  const recomposed = Boolean(doc.accounting);
  const before = doc.accounting && doc.accounting.numbering;
  let lastNumber = (before && before.last_number) || '';
  if (!hasCn(doc)) {
    const next = nextNumber(state, doc);
    doc.cnNo = next.number;
    lastNumber = next.last;
  }
  const lines = doc.lines || [];
  const taxable = lines.length
    ? round2(lines.reduce((s, l) => s + lineAmount(l), 0))
    : round2(doc.taxable);
  const taxes = (doc.taxes || []).length ? doc.taxes : splitTax(doc.taxLabel, Number(doc.tax || 0));
  const taxTotal = round2(taxes.reduce((s, t) => s + Number(t.value || 0), 0));
  const total = round2(taxable + taxTotal);
  const party = doc.vendor || 'Sundry Debtors';
  const legs = [
    { ledger: party, side: 'Cr', amount: total, role: 'party', is_party: true },
    { ledger: 'Sales Returns', side: 'Dr', amount: taxable, role: 'sales_return', is_party: false },
    ...taxes.map((t) => ({
      ledger: `${t.label} Output`,
      side: 'Dr',
      amount: round2(t.value),
      role: TAX_ROLE[String(t.label).toUpperCase()] || 'tax',
      is_party: false,
    })),
  ].map((leg, i) => ({ ...leg, line_no: i + 1 }));
  const inventory = lines.map((l) => ({
    stock_item: l.tallyItem || l.desc || l.sku,
    qty: l.qty,
    unit: l.unit,
    rate: l.rate,
    amount: lineAmount(l),
  }));
  const number = doc.cnNo;
  doc.accounting = {
    posted: false,
    simulated: false,
    state: 'DRAFT',
    master_id: '',
    outcome: 'VOUCHER',
    detail: '',
    preview: false,
    skeleton: !binding,
    legs,
    lines: inventory.map(({ stock_item, ...rest }) => ({ name: stock_item, ...rest })),
    inventory,
    taxes,
    total,
    taxable,
    tax_total: taxTotal,
    party_gstin: doc.gstin,
    voucher_number: number,
    numbering: { number, source: 'series', last_number: lastNumber, missing: false },
    against_invoice: doc.invoice,
    narration: `Credit note against debit note ${doc.dnNo} (invoice ${doc.invoice}) [MURVA:cn-${doc.id}]`,
    ar_impact: { ledger: party, amount: total },
    downstream: [
      { dir: 'down', label: 'Receivable', detail: `${party} falls`, amount: total },
      {
        dir: 'down',
        label: 'Output tax',
        detail: `${doc.taxLabel || 'GST'} liability reduced`,
        amount: taxTotal,
      },
    ],
  };
  // The debit note keeps its own date; the credit note is dated the day it is first composed,
  // in the business's time zone, and keeps that date (or the one finance set) when reworked.
  if (!recomposed) {
    if (doc.dnDate === undefined) doc.dnDate = doc.docDate || '';
    doc.docDate = businessDay(new Date(state.now()));
  }
  doc.accounting.draft_xml = voucherXml(doc, binding ? binding.company_name : '');
  return doc;
}

function caseOf(doc) {
  return {
    dnNo: doc.dnNo,
    cnNo: hasCn(doc) ? doc.cnNo : '',
    party: doc.vendor,
    gstin: doc.gstin,
    invoice: doc.invoice,
    nature: 'Sales return',
    taxable: doc.taxable,
    tax: doc.tax,
    total: doc.amount,
  };
}

const REJECT = { id: 'reject', label: 'Reject the debit note' };
const VALIDATION = {
  'missing:gstin': {
    kind: 'GSTIN_MISSING',
    reason: 'Party GSTIN could not be read from the debit note',
    recommendation: 'enter_gstin',
    options: [{ id: 'enter_gstin', label: 'Enter the GSTIN by hand' }, REJECT],
  },
  'missing:invoice': {
    kind: 'NO_REFERENCE_INVOICE',
    reason: 'The debit note names no invoice to credit against',
    recommendation: 'supply_invoice',
    options: [
      { id: 'supply_invoice', label: 'Supply the original invoice number' },
      { id: 'post_new_ref', label: 'Post as New Ref' },
      REJECT,
    ],
  },
  total_mismatch: {
    kind: 'TOTAL_MISMATCH',
    reason: 'Subtotal + tax does not add up to the printed total',
    recommendation: 'override',
    options: [{ id: 'override', label: 'Accept the printed total' }, REJECT],
  },
};

// One open exception per document and kind: a repeated failure updates it.
function raiseException(state, doc, fields) {
  const open = state.exceptions.find(
    (x) => String(x.docId) === String(doc.id) && x.kind === fields.kind && /^open$/i.test(x.status),
  );
  if (open) return Object.assign(open, fields, { case: caseOf(doc) });
  const exc = {
    id: state.newId('x'),
    status: 'OPEN',
    stage: 'validate',
    gateLabel: 'Validation',
    options: [],
    case: caseOf(doc),
    murvaId: `cn-${doc.id}`,
    docId: doc.id,
    biz: doc.biz,
    financeTry: 0,
    reasoner: 'validator',
    resolvedVia: '',
    createdAt: new Date().toISOString(),
    ...fields,
  };
  state.exceptions.push(exc);
  return exc;
}

function raiseValidation(state, doc, flag) {
  const known = VALIDATION[flag] || {
    kind: 'VALIDATION_FAILED',
    reason: `A blocking check failed: ${flag}`,
    recommendation: 'recompose',
    options: [{ id: 'recompose', label: 'Retry the compose' }, REJECT],
  };
  return raiseException(state, doc, {
    ...known,
    explanation: 'The compose stops until this is fixed.',
  });
}

// Validation, then the draft for Murva review; a blocking flag holds the note in Processing
// with an exception. Returns the status reached.
function validateAndCompose(state, doc, who) {
  const flag = (doc.flags || []).find(blocking);
  if (flag) {
    if (doc.status !== 'validation_failed') {
      moveTo(doc, 'validation_failed', {
        action: 'validation_failed',
        label: 'Validation failed',
        kind: 'debit_note',
        comment: flag,
      });
    }
    raiseValidation(state, doc, flag);
    return doc.status;
  }
  if (doc.status !== 'validated') {
    moveTo(doc, 'validated', {
      action: 'validated',
      label: 'Validated against the Tally mirror',
      kind: 'debit_note',
    });
  }
  // A validation case whose cause was fixed (at the gate, say) is over.
  for (const x of state.exceptions) {
    if (String(x.docId) === String(doc.id) && x.stage === 'validate' && /^open$/i.test(x.status)) {
      Object.assign(x, {
        status: 'RESOLVED',
        resolvedVia: 'admin',
        resolvedBy: who ? who.name : 'Murva AI',
        resolvedAt: new Date().toISOString(),
        option: 'recompose',
        note: 'Passed validation after the fix',
      });
    }
  }
  compose(state, doc);
  moveTo(doc, 'cn_drafted', {
    action: 'cn_drafted',
    label: 'Credit note drafted',
    ...(who ? actor(who) : {}),
  });
  moveTo(doc, 'draft', { action: 'cn_composed', label: 'Draft composed on Tally actuals' });
  return doc.status;
}

function startSla(doc) {
  const now = Date.now();
  doc.sla = {
    state: 'running',
    paused: false,
    totalSeconds: SLA_SECONDS,
    startAt: new Date(now).toISOString(),
    deadlineAt: new Date(now + SLA_SECONDS * 1000).toISOString(),
  };
}

function stopSla(doc, to) {
  if (!doc.sla || doc.sla.state === 'handed_off' || doc.sla.state === 'cancelled') return;
  const taken = Math.max(0, Math.round((Date.now() - Date.parse(doc.sla.startAt)) / 1000));
  doc.sla = { ...doc.sla, state: to, handoffSeconds: taken };
}

const pendingPost = (state, doc) =>
  state.commands.find(
    (c) => c.kind === 'voucher_import' && c.doc_id === doc.id && c.status !== 'done',
  );

function postable(doc) {
  const acc = doc.accounting;
  return Boolean(acc) && acc.outcome === 'VOUCHER' && !(acc.numbering && acc.numbering.missing);
}

// Approved credit notes go to the desktop's queue at once; the desktop posts them when it
// holds the company (now, or once it is back).
function approve(state, doc, event) {
  moveTo(doc, 'approved', { action: 'finance_approved', ...event });
  stopSla(doc, 'handed_off');
  if (doc.accounting) doc.accounting.state = 'APPROVED';
  const binding = state.bindings.get(doc.biz);
  if (binding && postable(doc) && !pendingPost(state, doc)) queueVoucher(state, doc, binding);
}

function toFinanceReview(state, doc, event) {
  moveTo(doc, 'pending_approval', event);
  if (doc.accounting) doc.accounting.state = 'PENDING_APPROVAL';
  startSla(doc);
}

// Murva review is over: finance approves next, or, with the finance gate off, the note
// approves itself and queues for TallyPrime.
function release(state, doc, who) {
  const business = state.business(doc.biz);
  if (business && business.finance_approval_required === false) {
    moveTo(doc, 'pending_approval', { action: 'admin_approved', label: 'Released', ...actor(who) });
    approve(state, doc, { label: 'Auto-approved (finance approval off)' });
    return;
  }
  toFinanceReview(state, doc, {
    action: 'admin_approved',
    label: 'Released to finance review',
    ...actor(who),
  });
}

function agentProvider(state) {
  return state.settings.agent_provider || 'substitute';
}

// The substitute agent can rework a note only from feedback that says what to change.
const ACTIONABLE =
  /\b(ledger|invoice|rate|qty|quantity|gst|igst|cgst|sgst|tax|number|sku|item|amount|party|sales|new ref)\b/i;

function agentCanAct(state, text) {
  return agentProvider(state) === 'substitute' && ACTIONABLE.test(String(text || ''));
}

function cancel(state, doc, reason, who) {
  moveTo(doc, 'cancelled', {
    action: 'rejected',
    label: 'Rejected',
    comment: reason,
    ...actor(who),
  });
  doc.rejectReason = reason;
  stopSla(doc, 'cancelled');
  if (doc.accounting) doc.accounting.state = 'CANCELLED';
  const now = new Date().toISOString();
  for (const x of state.exceptions) {
    if (String(x.docId) === String(doc.id) && /^open$/i.test(x.status)) {
      Object.assign(x, {
        status: 'RESOLVED',
        resolvedVia: 'admin',
        resolvedBy: who.name,
        resolvedAt: now,
        option: 'reject',
        note: reason,
      });
    }
  }
}

// ---- Posting to TallyPrime ------------------------------------------------------------------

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

// ---- Gate edits -----------------------------------------------------------------------------

const EDITABLE = ['invoice', 'dnNo', 'docDate', 'gstin', 'vendor', 'consigneeAddress'];
const isNum = (v) => v === undefined || v === null || v === '' || Number.isFinite(Number(v));

function applyEdit(doc, edit) {
  const diff = {};
  const { fields, lines } = edit;
  if (
    fields !== undefined &&
    (fields === null || typeof fields !== 'object' || Array.isArray(fields))
  ) {
    fail(400, 'fields must be an object');
  }
  if (lines !== undefined && !Array.isArray(lines)) fail(400, 'lines must be a list');
  for (const key of EDITABLE) {
    const v = fields && fields[key];
    if (v === undefined) continue;
    if (!isText(v)) fail(400, `${key} must be text`);
    if (v !== doc[key]) diff[key] = { from: doc[key], to: v };
    doc[key] = v;
  }
  if (lines) {
    doc.lines = lines.map((l, i) => {
      if (!l || typeof l !== 'object') fail(400, `line ${i + 1} must be an object`);
      for (const k of ['qty', 'rate', 'gst', 'amount'])
        if (!isNum(l[k])) fail(400, `line ${i + 1}: ${k} must be a number`);
      const line = {
        sku: String(l.sku ?? ''),
        desc: String(l.desc ?? ''),
        tallyItem: String(l.item ?? l.tallyItem ?? ''),
        qty: Number(l.qty || 0),
        unit: String(l.unit ?? ''),
        rate: Number(l.rate || 0),
        gst: Number(l.gst || 0),
      };
      line.amount =
        l.amount === undefined || l.amount === null || l.amount === ''
          ? round2(line.qty * line.rate)
          : Number(l.amount);
      return line;
    });
    doc.taxable = round2(doc.lines.reduce((s, l) => s + l.amount, 0));
    doc.tax = round2(doc.lines.reduce((s, l) => s + (l.amount * l.gst) / 100, 0));
    doc.taxes = splitTax(doc.taxLabel, doc.tax);
    doc.amount = round2(doc.taxable + doc.tax);
    diff.lines = { from: '', to: `${doc.lines.length} line${doc.lines.length === 1 ? '' : 's'}` };
  }
  doc.flags = computeFlags(doc);
  return diff;
}

module.exports = {
  NO_CN,
  round2,
  actor,
  hasCn,
  blocking,
  addHistory,
  moveTo,
  computeFlags,
  compose,
  caseOf,
  raiseException,
  validateAndCompose,
  pendingPost,
  postable,
  approve,
  toFinanceReview,
  release,
  agentProvider,
  agentCanAct,
  cancel,
  queueVoucher,
  applyEdit,
};
