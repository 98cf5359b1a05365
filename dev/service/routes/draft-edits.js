'use strict';
// Corrections to a composed credit note before it posts: the ledgers it may use, one change
// per request (the draft and its TallyPrime XML are recomposed at once), and the per-brand
// rules such a change proposes, remembered only once a user confirms them.
//
// The ledger pools stand in for the brand's TallyPrime chart of accounts: the usual return
// and tax ledgers, and as parties every party the brand's documents name.

const crypto = require('node:crypto');
const { fail, docInScope, objectBody } = require('../toolkit');
const { documentView } = require('../records');
const { voucherXml } = require('../tally');
const { actor, addHistory } = require('../workflow');

const EDITORS = ['finance', 'admin'];
const EDITABLE = new Set(['DRAFT', 'PENDING_APPROVAL', 'IN_EXCEPTION']);
const STAMP = /\s*\[MURVA:[^\]]*\]/g;
const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

const CHART = {
  sales: ['Sales Returns', 'Sales Returns - Marketplace', 'Sales Returns - Damaged Goods'],
  igst: ['IGST Output', 'IGST Output @5%', 'IGST Output @12%', 'IGST Output @18%'],
  cgst: ['CGST Output', 'CGST Output @2.5%', 'CGST Output @6%', 'CGST Output @9%'],
  sgst: ['SGST Output', 'SGST Output @2.5%', 'SGST Output @6%', 'SGST Output @9%'],
};
const POOL_OF_ROLE = {
  party: 'party',
  sales_return: 'sales',
  igst: 'igst',
  cgst: 'cgst',
  sgst: 'sgst',
};
const RULE_SUBJECT = {
  sales_return: 'marketplace sales returns',
  igst: 'IGST on sales returns',
  cgst: 'CGST on sales returns',
  sgst: 'SGST on sales returns',
};

// A stable GUID per business and ledger name, as TallyPrime keeps one per master.
function ledgerGuid(bid, name) {
  const h = crypto.createHash('sha1').update(`${bid}\0${name}`).digest('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20, 32)}`;
}

function ledgerPools(state, bid) {
  const parties = new Set(['Sundry Debtors']);
  for (const d of state.documents) {
    if (d.biz !== bid) continue;
    if (d.vendor) parties.add(d.vendor);
    for (const leg of (d.accounting && d.accounting.legs) || [])
      if (leg.is_party) parties.add(leg.ledger);
  }
  const names = { party: [...parties].sort((x, y) => x.localeCompare(y)), ...CHART };
  return Object.fromEntries(
    Object.entries(names).map(([pool, list]) => [
      pool,
      list.map((name) => ({ name, guid: ledgerGuid(bid, name) })),
    ]),
  );
}

function editableNote(ctx) {
  const doc = docInScope(ctx);
  const acc = doc.accounting;
  if (!acc) fail(409, 'This credit note has not been composed yet.');
  const stateName = String(acc.state || '').toUpperCase();
  if (acc.posted === true || !EDITABLE.has(stateName)) {
    fail(
      409,
      `This credit note can no longer be edited (it is ${acc.posted === true ? 'posted' : doc.status}).`,
    );
  }
  return doc;
}

// Exactly one change, as one of the forms the preview sends.
const FORMS = [
  ['voucher_number'],
  ['cn_date'],
  ['party_ledger'],
  ['leg_line_no', 'leg_ledger'],
  ['consignee_address'],
  ['narration'],
];

function oneChange(body) {
  const keys = Object.keys(body).sort();
  const form = FORMS.find(
    (f) => f.length === keys.length && [...f].sort().every((k, i) => k === keys[i]),
  );
  if (!form) fail(400, 'Send exactly one change per request.');
  return form[0];
}

function text(value, what) {
  if (typeof value !== 'string') fail(400, `${what} must be text.`);
  return value;
}

function inPool(pools, pool, ledger) {
  if (!pools[pool].some((l) => l.name === ledger))
    fail(400, `"${ledger}" is not a ledger in Tally.`);
}

function realDate(value) {
  const m = ISO_DATE.exec(value);
  const day = m && new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  if (!m || Number.isNaN(day.getTime()) || day.toISOString().slice(0, 10) !== value) {
    fail(400, 'The credit-note date must be a calendar date (YYYY-MM-DD).');
  }
  return value;
}

// A ledger chosen by hand may become the brand's rule; one already remembered is not offered.
function propose(state, doc, user, role, ledger) {
  const known = (state.rules || []).some(
    (r) =>
      r.business_id === doc.biz && r.action && r.action.role === role && r.action.ledger === ledger,
  );
  if (known) return [];
  const note =
    role === 'party'
      ? `Post credit notes for ${doc.vendor || 'this party'} to the party ledger "${ledger}"`
      : `Post ${RULE_SUBJECT[role]} to "${ledger}"`;
  const rule = {
    id: state.newId('rp'),
    business_id: doc.biz,
    gate: user.role === 'finance' ? 'FB4' : 'FB3',
    role,
    ledger,
    note,
  };
  state.ruleProposals ||= new Map();
  state.ruleProposals.set(rule.id, rule);
  return [{ id: rule.id, note }];
}

function applyChange(state, doc, user, body) {
  const acc = doc.accounting;
  const pools = ledgerPools(state, doc.biz);
  const legs = acc.legs || [];
  const diff = {};
  let proposed = [];
  switch (oneChange(body)) {
    case 'voucher_number': {
      const number = text(body.voucher_number, 'The credit-note number').trim();
      if (!number) fail(400, 'Enter a credit-note number.');
      const clash = state.documents.find(
        (d) => d !== doc && d.biz === doc.biz && d.cnNo === number,
      );
      if (clash) fail(409, `${number} is already the number of another credit note.`);
      diff.voucher_number = { from: acc.voucher_number || '', to: number };
      acc.voucher_number = number;
      acc.numbering = { ...(acc.numbering || {}), number, source: 'manual', missing: false };
      doc.cnNo = number;
      break;
    }
    case 'cn_date': {
      const date = realDate(text(body.cn_date, 'The credit-note date'));
      diff.cn_date = { from: doc.docDate || '', to: date };
      doc.docDate = date;
      break;
    }
    case 'party_ledger': {
      const ledger = text(body.party_ledger, 'The party ledger');
      inPool(pools, 'party', ledger);
      const leg = legs.find((l) => l.is_party);
      if (!leg) fail(409, 'This credit note has no party entry.');
      diff.party_ledger = { from: leg.ledger, to: ledger };
      leg.ledger = ledger;
      if (acc.ar_impact) acc.ar_impact.ledger = ledger;
      proposed = propose(state, doc, user, 'party', ledger);
      break;
    }
    case 'leg_line_no': {
      const leg = legs.find((l) => l.line_no === body.leg_line_no);
      if (!leg) fail(400, `There is no ledger entry ${body.leg_line_no}.`);
      const pool = POOL_OF_ROLE[leg.role];
      if (!pool || leg.is_party) fail(400, 'That ledger entry cannot be reassigned here.');
      const ledger = text(body.leg_ledger, 'The ledger');
      inPool(pools, pool, ledger);
      diff[`ledger_${leg.line_no}`] = { from: leg.ledger, to: ledger };
      leg.ledger = ledger;
      proposed = propose(state, doc, user, leg.role, ledger);
      break;
    }
    case 'consignee_address': {
      const address = text(body.consignee_address, 'The consignee address').trim();
      diff.consignee_address = { from: doc.consigneeAddress || '', to: address };
      doc.consigneeAddress = address;
      break;
    }
    case 'narration': {
      // The idempotency stamp stays whatever the text says.
      const old = acc.narration || '';
      const stamp = (old.match(/\[MURVA:[^\]]*\]/) || [`[MURVA:cn-${doc.id}]`])[0];
      const narration = text(body.narration, 'The narration').replace(STAMP, '').trim();
      acc.narration = narration ? `${narration} ${stamp}` : stamp;
      diff.narration = { from: old.replace(STAMP, ''), to: narration };
      break;
    }
  }
  const binding = state.bindings.get(doc.biz);
  acc.draft_xml = voucherXml(doc, binding ? binding.company_name : '');
  addHistory(doc, {
    from: doc.status,
    to: doc.status,
    action: 'draft_edited',
    label: 'Draft corrected',
    diff,
    ...actor(user),
  });
  return proposed;
}

module.exports = [
  {
    method: 'GET',
    path: '/api/credit-notes/{id}/ledger-options',
    roles: EDITORS,
    handle(ctx) {
      const doc = docInScope(ctx);
      return ledgerPools(ctx.state, doc.biz);
    },
  },
  {
    method: 'PUT',
    path: '/api/credit-notes/{id}/draft-edit',
    roles: EDITORS,
    handle(ctx) {
      const doc = editableNote(ctx);
      const proposed = applyChange(ctx.state, doc, ctx.user, objectBody(ctx));
      return {
        ...documentView(doc),
        accounting: doc.accounting,
        history: doc.history || [],
        proposed_rules: proposed,
      };
    },
  },
  {
    method: 'POST',
    path: '/api/feedback-rules/{id}/confirm',
    roles: EDITORS,
    handle({ state, params, user, inScope }) {
      const remembered = (state.rules || []).find((r) => r.id === params.id);
      if (remembered && (!remembered.business_id || inScope(remembered.business_id)))
        return remembered;
      const proposal = state.ruleProposals && state.ruleProposals.get(params.id);
      if (!proposal || !inScope(proposal.business_id)) fail(404, 'Not found');
      const business = state.business(proposal.business_id);
      const subject = proposal.role === 'party' ? 'party ledger' : RULE_SUBJECT[proposal.role];
      const rule = {
        id: proposal.id,
        gate: proposal.gate,
        business_id: proposal.business_id,
        scope: `${business ? business.name : proposal.business_id} · ${subject}`,
        note: proposal.note,
        action: { role: proposal.role, ledger: proposal.ledger },
        hits: 0,
        confirmedBy: user.name,
        proposedBy: 'Murva AI',
        createdAt: new Date().toISOString(),
      };
      state.rules ||= [];
      state.rules.push(rule);
      state.ruleProposals.delete(proposal.id);
      return rule;
    },
  },
];
