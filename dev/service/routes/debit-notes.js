'use strict';
// Debit notes coming in (the source feed, uploaded PDFs read by the OCR task), generating their
// credit notes, escalations, and the operator's verify gate and draft review. The engine's
// shared steps (validate, compose, release, approve, raise an exception, the agent's reading of
// feedback) are exported for the credit-note and exception routes.
//
// Background work finishes on the task's second poll (the first answers "running"), so a test
// decides when it ends by polling.

const crypto = require('node:crypto');
const { fail } = require('../toolkit');
const { documentView } = require('../records');
const { voucherXml } = require('../tally');
const { documentPdf } = require('../state');
const { queueVoucher, moveTo, addHistory } = require('./tally-post');

const NO_CN = '—';
const GATE = new Set(['received', 'validated', 'validation_failed']);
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
const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

function docInScope(ctx) {
  const doc = ctx.state.document(ctx.params.id);
  if (!doc || !ctx.inScope(doc.biz)) fail(404, 'Not found');
  return doc;
}

function ownBusiness(state, user) {
  const business = user.business_id ? state.business(user.business_id) : null;
  if (!business) fail(403, 'no_business');
  return business;
}

// Intake and generation need someone at the brand who may approve the credit note.
function requireApprover(business) {
  if (!business || !String(business.email || '').trim()) fail(409, 'no_finance_approver');
}

function body(ctx) {
  const b = ctx.json();
  if (b !== null && (typeof b !== 'object' || Array.isArray(b)))
    fail(400, 'the body must be an object');
  return b || {};
}

// ---- The engine's steps ---------------------------------------------------------------------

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

// ---- Intake ---------------------------------------------------------------------------------

function nextDocId(state) {
  return Math.max(1000, ...state.documents.map((d) => Number(d.id)).filter(Number.isFinite)) + 1;
}

function newDocument(state, business, fields) {
  const id = nextDocId(state);
  const doc = {
    id,
    status: 'received',
    biz: business.id,
    dnNo: '',
    cnNo: NO_CN,
    invoice: '',
    amount: 0,
    taxable: 0,
    tax: 0,
    taxes: [],
    taxLabel: '',
    lines: [],
    docDate: '',
    fetched: '',
    createdAt: new Date().toISOString(),
    vendor: '',
    gstin: '',
    consigneeAddress: '',
    flags: [],
    confidence: 0,
    source: 'text',
    isSample: false,
    pdfUrl: `/api/documents/${id}/pdf`,
    history: [],
    ...fields,
  };
  state.documents.push(doc);
  return doc;
}

// Text of the PDF's text-showing operators, one entry per line (PDFs as documentPdf writes
// them; a scan has none, which this OCR cannot read).
function pdfLines(data) {
  const text = data.toString('latin1');
  if (!text.startsWith('%PDF-')) return [];
  return [...text.matchAll(/\(((?:[^\\)]|\\.)*)\) Tj/g)].map((m) => m[1].replace(/\\(.)/g, '$1'));
}

function readDebitNote(data) {
  const lines = pdfLines(data);
  const after = (prefix) => {
    const line = lines.find((l) => l.startsWith(prefix));
    return line === undefined ? '' : line.slice(prefix.length).trim();
  };
  const dnNo = after('Debit note no:');
  if (!dnNo) return null;
  const money = (text) => {
    const m = /INR\s+(-?[\d.]+)/.exec(text);
    return m ? Number(m[1]) : 0;
  };
  const issued = /^(.*?)\s{2}GSTIN\s+(\S+)$/.exec(after('Issued by:')) || [
    null,
    after('Issued by:'),
    '',
  ];
  const items = [];
  for (const l of lines) {
    const m =
      /^(\d+)\.\s(\S*)\s{2}(.*?)\s{2}([\d.]+)\s+(\S+)\s+x\s+([\d.]+)\s{2}GST\s+([\d.]+)%\s{2}INR\s+([\d.]+)$/.exec(
        l,
      );
    if (m) {
      items.push({
        sku: m[2],
        desc: m[3],
        tallyItem: '',
        qty: Number(m[4]),
        unit: m[5],
        rate: Number(m[6]),
        gst: Number(m[7]),
        amount: Number(m[8]),
      });
    }
  }
  const from = lines.findIndex((l) => l.startsWith('Taxable value:'));
  const to = lines.findIndex((l) => l.startsWith('Total:'));
  const taxes = [];
  for (const l of from >= 0 && to > from ? lines.slice(from + 1, to) : []) {
    const m = /^(.+?):\s+INR\s+(-?[\d.]+)$/.exec(l);
    if (m) taxes.push({ label: m[1], value: Number(m[2]) });
  }
  const doc = {
    dnNo,
    docDate: after('Date:'),
    vendor: issued[1],
    gstin: issued[2] === '-' ? '' : issued[2],
    invoice: after('Against invoice:'),
    consigneeAddress: after('Ship to:'),
    lines: items,
    taxable: money(after('Taxable value:')),
    taxes,
    tax: round2(taxes.reduce((s, t) => s + t.value, 0)),
    taxLabel: taxes.map((t) => t.label).join(' + '),
    amount: money(after('Total:')),
    confidence: 0.93,
  };
  doc.flags = computeFlags(doc);
  return doc;
}

// Finishes on the second poll: `done` gives the task's final {status, result}.
function onSecondPoll(done) {
  let polls = 0;
  return () => (polls++ < 1 ? null : done());
}

function finishUpload(state, doc) {
  const file = state.files.get(String(doc.id));
  const read = file ? readDebitNote(file.data) : null;
  if (!read) {
    state.documents.splice(state.documents.indexOf(doc), 1);
    state.files.delete(String(doc.id));
    return { status: 'failure', result: { detail: "OCR couldn't read the PDF" } };
  }
  Object.assign(doc, read);
  const original = state.documents.find(
    (d) => d !== doc && d.biz === doc.biz && d.dnNo === doc.dnNo && d.status !== 'duplicate',
  );
  if (original) {
    moveTo(doc, 'duplicate', {
      action: 'duplicate',
      label: 'Duplicate of an earlier upload',
      kind: 'debit_note',
    });
    const message = `Debit note ${doc.dnNo} was already uploaded — its credit note is tracked on the original entry.`;
    return {
      status: 'success',
      result: {
        status: doc.status,
        duplicate_of: { message, doc_id: original.id, dnNo: original.dnNo, cnNo: original.cnNo },
      },
    };
  }
  moveTo(doc, 'received', {
    action: 'dn_read',
    label: 'Debit note read from the PDF',
    kind: 'debit_note',
  });
  return { status: 'success', result: { status: doc.status, doc_id: doc.id } };
}

function finishGenerate(state, doc) {
  if (doc.status !== 'validating') return { status: 'failure', result: { status: doc.status } };
  const original = state.documents.find(
    (d) =>
      d !== doc && d.biz === doc.biz && d.dnNo === doc.dnNo && hasCn(d) && d.status !== 'cancelled',
  );
  if (original) {
    moveTo(doc, 'duplicate', {
      action: 'duplicate',
      label: 'Credit note already exists',
      kind: 'debit_note',
    });
    const message = `A credit note (${original.cnNo}) for debit note ${doc.dnNo} already exists in Tally.`;
    return {
      status: 'success',
      result: {
        status: doc.status,
        duplicate_of: { message, doc_id: original.id, cnNo: original.cnNo },
      },
    };
  }
  const business = state.business(doc.biz);
  if (business && business.manual_approval && !(doc.flags || []).some(blocking)) {
    moveTo(doc, 'validated', {
      action: 'validated',
      label: 'Validated — waiting at the verify gate',
      kind: 'debit_note',
    });
  } else {
    validateAndCompose(state, doc, null);
  }
  return { status: 'success', result: { status: doc.status, doc_id: doc.id } };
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

// ---- Routes ---------------------------------------------------------------------------------

const INTAKE = ['brand_ops', 'finance'];

const routes = [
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
      const doc = docInScope(ctx);
      if (!GATE.has(doc.status))
        fail(409, `This debit note is not at the verify gate (it is ${doc.status}).`);
      validateAndCompose(ctx.state, doc, ctx.user);
      return documentView(doc);
    },
  },
  {
    method: 'POST',
    path: '/api/admin/debit-notes/{id}/reject',
    roles: ['admin'],
    handle(ctx) {
      const doc = docInScope(ctx);
      if (!GATE.has(doc.status))
        fail(409, `This debit note is not at the verify gate (it is ${doc.status}).`);
      const reason = body(ctx).reason;
      cancel(
        ctx.state,
        doc,
        isText(reason) && reason.trim() ? reason.trim() : 'Rejected at Murva admin review',
        ctx.user,
      );
      return documentView(doc);
    },
  },
  {
    method: 'PATCH',
    path: '/api/admin/debit-notes/{id}',
    roles: ['admin'],
    handle(ctx) {
      const doc = docInScope(ctx);
      if (!GATE.has(doc.status))
        fail(409, `This debit note is not at the verify gate (it is ${doc.status}).`);
      const diff = applyEdit(doc, body(ctx));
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
      const doc = docInScope(ctx);
      if (doc.status !== 'draft')
        fail(409, `Only a draft can be released (this one is ${doc.status}).`);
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
      const doc = docInScope(ctx);
      if (doc.status !== 'draft')
        fail(409, `Only a draft can be rejected (this one is ${doc.status}).`);
      const raw = body(ctx).reason;
      const reason = isText(raw) && raw.trim() ? raw.trim() : 'Rejected at Murva draft review';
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

module.exports = Object.assign(routes, {
  engine: {
    actor,
    agentCanAct,
    agentProvider,
    approve,
    blocking,
    cancel,
    caseOf,
    compose,
    docInScope,
    hasCn,
    pendingPost,
    postable,
    raiseException,
    toFinanceReview,
    validateAndCompose,
    body,
    newDocument,
    pdfLines,
  },
});
