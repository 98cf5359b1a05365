'use strict';
// Reads of the operator console's overview and verify gate: connector health, the stock items a
// debit note's lines can be mapped to, and the sample debit note shown in the gate's frame when
// a document has no source file of its own.

const { binary, docInScope } = require('../toolkit');
const desktop = require('../desktop');

const flag = (v) => (typeof v === 'boolean' ? v : null);

// No desktop ever reported: no reading. Otherwise healthy while any business is in sync.
function tallyHealth(state) {
  const ids = state.businesses.map((b) => b.id);
  if (ids.some((bid) => desktop.inSync(state, bid))) return true;
  return ids.some((bid) => Boolean(state.desktop.get(bid) && state.desktop.get(bid).last))
    ? false
    : null;
}

const lineKey = (l) => String(l.desc || l.sku || '').trim();
const words = (s) =>
  new Set(
    String(s || '')
      .toLowerCase()
      .split(/[^a-z0-9]+/)
      .filter((w) => w.length >= 3),
  );

// Suggestions: the matched item first, then every item sharing words with the line, most first.
function candidatesFor(line, items, match) {
  const mine = words(`${line.desc} ${line.sku}`);
  const scored = items
    .map((name, i) => ({ name, i, score: [...words(name)].filter((w) => mine.has(w)).length }))
    .filter((c) => c.score > 0 && c.name !== (match && match.stock_item))
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .map((c) => c.name);
  return match && match.stock_item ? [match.stock_item, ...scored] : scored;
}

function skuOptions(state, doc) {
  const company = (state.stock_items && state.stock_items[doc.biz]) || {};
  const items = Array.isArray(company.items) ? company.items : [];
  const matches = company.matches || {};
  const lines = {};
  for (const line of doc.lines || []) {
    const key = lineKey(line);
    const mapped = String(line.tallyItem || '').trim();
    const match = mapped ? { stock_item: mapped, confidence: 'confirmed' } : matches[line.sku];
    lines[key] = {
      ...(match ? { confidence: match.confidence, stock_item: match.stock_item } : {}),
      candidates: candidatesFor(line, items, match),
    };
  }
  return { lines, stock_items: items };
}

const esc = (v) =>
  String(v).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

const SAMPLE_LINES = [
  ['KH-TWL-BTH-GRY', 'Bath towel 600 GSM, grey', 4, 349],
  ['KH-CUS-40-OCH', 'Cushion cover 40 cm, ochre', 6, 199],
];

// A page without script: it is shown in a frame next to the console.
function sampleDebitNote() {
  const rows = SAMPLE_LINES.map(
    ([sku, desc, qty, rate], i) =>
      `<tr><td>${i + 1}</td><td>${esc(sku)}</td><td>${esc(desc)}</td>` +
      `<td class="n">${qty}</td><td class="n">${rate.toFixed(2)}</td>` +
      `<td class="n">${(qty * rate).toFixed(2)}</td></tr>`,
  ).join('');
  const taxable = SAMPLE_LINES.reduce((s, [, , q, r]) => s + q * r, 0);
  const tax = Math.round(taxable * 0.0877 * 100) / 100;
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sample debit note</title>
<style>
body{margin:0;padding:32px;background:#5b5b5b;font:13px/1.45 Georgia,serif;color:#222}
.sheet{max-width:640px;margin:0 auto;padding:36px 40px;background:#fff;box-shadow:0 4px 18px rgba(0,0,0,.35)}
h1{margin:0 0 4px;font-size:22px;letter-spacing:.08em}
.meta{display:flex;justify-content:space-between;margin:18px 0;font-size:12.5px}
table{width:100%;border-collapse:collapse;margin-top:12px}
th,td{padding:6px 8px;border-bottom:1px solid #ddd;text-align:left}
th{font-size:11px;text-transform:uppercase;color:#666}
.n{text-align:right}
.tot td{border:0;font-weight:bold}
.note{margin-top:28px;font-size:11px;color:#777}
</style></head>
<body><div class="sheet" data-sample-debit-note>
<h1>DEBIT NOTE</h1><div>Sample document</div>
<div class="meta"><div><b>Issued by</b><br>Cartwheel Retail Pvt Ltd<br>GSTIN 29AAFCC7712K1Z4</div>
<div><b>Debit note no</b> CWR/DN/0000<br><b>Date</b> 2026-01-18<br><b>Against invoice</b> KHG/INV/0000</div></div>
<table><thead><tr><th>#</th><th>SKU</th><th>Description</th><th class="n">Qty</th><th class="n">Rate</th><th class="n">Amount</th></tr></thead>
<tbody>${rows}</tbody>
<tfoot><tr class="tot"><td colspan="5" class="n">Taxable value</td><td class="n">${taxable.toFixed(2)}</td></tr>
<tr class="tot"><td colspan="5" class="n">IGST</td><td class="n">${tax.toFixed(2)}</td></tr>
<tr class="tot"><td colspan="5" class="n">Total</td><td class="n">${(taxable + tax).toFixed(2)}</td></tr></tfoot></table>
<div class="note">This facsimile stands in when a debit note has no source file.</div>
</div></body></html>
`;
}

module.exports = [
  {
    method: 'GET',
    path: '/api/admin/overview',
    roles: ['admin'],
    handle({ state }) {
      const c = state.connectors || {};
      return {
        connectors: { tally: tallyHealth(state), debit_api: flag(c.debit_api), smtp: flag(c.smtp) },
      };
    },
  },
  {
    method: 'GET',
    path: '/api/credit-notes/{id}/sku-options',
    roles: ['admin'],
    handle: (ctx) => skuOptions(ctx.state, docInScope(ctx)),
  },
  {
    method: 'GET',
    path: '/static/sample-debit-note.html',
    auth: false,
    handle: () =>
      binary(Buffer.from(sampleDebitNote()), 'text/html; charset=utf-8', {
        'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'",
      }),
  },
];
