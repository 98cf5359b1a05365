'use strict';
// The business's ledger map: which ledger of its TallyPrime company each posting leg of a
// credit note uses, chosen from the ledgers the replica holds (fixtures/ledgermaps.json: the
// chart every bound company shows here, and the maps saved so far). A confirmed map with every
// required leg is complete, and then a sample credit note can be added to the review queue.

const { fail } = require('../toolkit');
const { documentPdf } = require('../state');
const replica = require('../replica');
const { compose, toFinanceReview } = require('../workflow');

const PLACES = new Set(['local', 'interstate']);
const REQUIRED_HEADS = ['CGST', 'SGST', 'IGST'];
const EMPTY_MAP = { sales: [], tax: [], party: [], cost_centre: [], round_off: null };

// The bound company whose masters the replica holds; the map is read and written only then.
function chartOf(state, ctx) {
  const bid = ctx.params.bid;
  ctx.requireBusiness(bid);
  if (!state.bindings.has(bid)) fail(409, 'No Tally company is bound for this business.');
  if (!replica.replicaOf(state, bid).masters_ready) {
    fail(409, 'Your Tally masters are still syncing.');
  }
  const book = state.ledgermaps;
  book.maps ||= {};
  book.maps[bid] ||= { confirmed: false, current: structuredClone(EMPTY_MAP) };
  return { bid, book, saved: book.maps[bid] };
}

function missingRequired(book, current) {
  const has = (list, test) => list.some((x) => test(x) && x.guid);
  const out = [];
  for (const rate of book.rates) {
    for (const place of PLACES) {
      if (!has(current.sales, (x) => x.place === place && x.rate === rate)) {
        out.push(`Sales (${place} ${rate}%)`);
      }
    }
  }
  for (const head of REQUIRED_HEADS) {
    if (book.heads.includes(head) && !has(current.tax, (x) => x.head === head)) out.push(head);
  }
  if (!(current.round_off && current.round_off.guid)) out.push('Round-off');
  return out;
}

function answer(book, saved) {
  const missing = missingRequired(book, saved.current);
  return {
    current: saved.current,
    pools: book.pools,
    platforms: book.platforms,
    states: book.states,
    heads: book.heads,
    rates: book.rates,
    complete: saved.confirmed && missing.length === 0,
    missing_required: missing,
  };
}

// ---- Reading the saved body -----------------------------------------------------------------

const isText = (v) => typeof v === 'string';
const guidOf = (v, what) => {
  if (!isText(v) || !v.trim()) fail(400, `${what}: guid must be a non-empty text`);
  return v;
};

function listOf(b, key) {
  if (!Array.isArray(b[key])) fail(400, `${key} must be a list`);
  return b[key].map((x) => {
    if (!x || typeof x !== 'object' || Array.isArray(x)) fail(400, `${key}: every entry must be an object`);
    return x;
  });
}

// Each key once; a later entry for the same key replaces the earlier one.
const byKey = (rows, key) => [...new Map(rows.map((r) => [key(r), r])).values()];

function readMap(book, b) {
  if (!b || typeof b !== 'object' || Array.isArray(b)) fail(400, 'the body must be an object');
  const codes = new Set(book.states.map((s) => s.code));
  const sales = listOf(b, 'sales').map((x) => {
    if (!PLACES.has(x.place)) fail(400, 'sales: place must be local or interstate');
    if (!book.rates.includes(x.rate)) fail(400, `sales: ${x.rate} is not a GST rate of this chart`);
    return { place: x.place, rate: x.rate, guid: guidOf(x.guid, 'sales') };
  });
  const tax = listOf(b, 'tax').map((x) => {
    if (!book.heads.includes(x.head)) fail(400, 'tax: unknown GST head');
    return { head: x.head, guid: guidOf(x.guid, 'tax') };
  });
  const party = listOf(b, 'party').map((x) => {
    if (!book.platforms.includes(x.platform)) fail(400, 'party: unknown platform');
    if (!codes.has(x.state)) fail(400, 'party: unknown state code');
    return { platform: x.platform, state: x.state, guid: guidOf(x.guid, 'party') };
  });
  const costCentre = listOf(b, 'cost_centre').map((x) => {
    if (!book.platforms.includes(x.platform)) fail(400, 'cost_centre: unknown platform');
    if (!isText(x.name)) fail(400, 'cost_centre: name must be text');
    return { platform: x.platform, name: x.name };
  });
  let roundOff = null;
  if (b.round_off !== null && b.round_off !== undefined) {
    if (typeof b.round_off !== 'object' || Array.isArray(b.round_off)) fail(400, 'round_off must be an object or null');
    roundOff = { guid: guidOf(b.round_off.guid, 'round_off') };
  }
  return {
    sales: byKey(sales, (x) => `${x.place}:${x.rate}`),
    tax: byKey(tax, (x) => x.head),
    party: byKey(party, (x) => `${x.platform}:${x.state}`),
    cost_centre: byKey(costCentre, (x) => x.platform),
    round_off: roundOff,
  };
}

// ---- The sample credit note -----------------------------------------------------------------

const SAMPLE_PLATFORM = 'blinkit';

function ledgerName(book, guid) {
  const p = book.pools;
  const all = [...p.sales, ...p.tax, ...p.round_off, ...Object.values(p.party_by_platform).flat()];
  const hit = all.find((l) => l.guid === guid);
  return hit ? hit.name : null;
}

// A small local sale of the business's own state coming back from the marketplace, composed
// like every credit note and then posted against the mapped ledgers.
function addSample(state, bid, book, current) {
  const business = state.business(bid);
  const stateCode = String((business && business.gst) || '').slice(0, 2);
  const id = Math.max(1000, ...state.documents.map((d) => Number(d.id)).filter(Number.isFinite)) + 1;
  const doc = {
    id,
    status: 'validated',
    biz: bid,
    dnNo: `SAMPLE/DN/${id}`,
    cnNo: '—',
    invoice: `SAMPLE/INV/${id}`,
    amount: 1120,
    taxable: 1000,
    tax: 120,
    taxes: [
      { label: 'CGST', value: 60 },
      { label: 'SGST', value: 60 },
    ],
    taxLabel: 'CGST + SGST',
    lines: [{ sku: 'SAMPLE-1', desc: 'Sample item', tallyItem: 'Sample item', qty: 2, unit: 'Nos', rate: 500, gst: 12, amount: 1000 }],
    docDate: '',
    fetched: 'Onboarding sample',
    createdAt: new Date().toISOString(),
    vendor: 'Blinkit (sample)',
    gstin: '',
    consigneeAddress: '',
    flags: [],
    confidence: 1,
    source: 'sample',
    isSample: true,
    pdfUrl: `/api/documents/${id}/pdf`,
    history: [],
  };
  compose(state, doc);
  const pick = (list, test) => {
    const row = list.find(test);
    return row ? ledgerName(book, row.guid) : null;
  };
  const mapped = {
    sales_return: pick(current.sales, (x) => x.place === 'local' && x.rate === 12),
    cgst: pick(current.tax, (x) => x.head === 'CGST'),
    sgst: pick(current.tax, (x) => x.head === 'SGST'),
    party: pick(current.party, (x) => x.platform === SAMPLE_PLATFORM && x.state === stateCode),
  };
  for (const leg of doc.accounting.legs) leg.ledger = mapped[leg.role] || leg.ledger;
  doc.accounting.ar_impact.ledger = doc.accounting.legs[0].ledger;
  state.documents.push(doc);
  state.files.set(String(id), { mime: 'application/pdf', data: documentPdf(doc), name: `SAMPLE-DN-${id}.pdf` });
  toFinanceReview(state, doc, { action: 'sample_added', label: 'Sample credit note added' });
  return doc;
}

module.exports = [
  {
    method: 'GET',
    path: '/api/tally/binding/{bid}/ledger-map',
    roles: ['finance', 'admin'],
    handle(ctx) {
      const { book, saved } = chartOf(ctx.state, ctx);
      return answer(book, saved);
    },
  },
  {
    method: 'POST',
    path: '/api/tally/binding/{bid}/ledger-map',
    roles: ['finance', 'admin'],
    handle(ctx) {
      const { book, saved } = chartOf(ctx.state, ctx);
      saved.current = readMap(book, ctx.json());
      saved.confirmed = true;
      return answer(book, saved);
    },
  },
  {
    method: 'POST',
    path: '/api/tally/binding/{bid}/sample-cn',
    roles: ['finance'],
    handle(ctx) {
      const { bid, book, saved } = chartOf(ctx.state, ctx);
      if (!answer(book, saved).complete) fail(409, 'Confirm a complete ledger mapping first.');
      const doc = addSample(ctx.state, bid, book, saved.current);
      return { ok: true, message: `Sample credit note ${doc.cnNo} is waiting in To review.`, id: doc.id };
    },
  },
];
