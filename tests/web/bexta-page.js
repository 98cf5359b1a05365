'use strict';
// Shared by the partner-console tests: the whole client as the window loads it (only the drive
// and operator modules left out), small documents and audit events of the tests' own, and the
// steps the tests repeat.

const fs = require('node:fs');
const path = require('node:path');
const { openApp } = require('./entry-helpers');

const STUBS = { 'drive.jsx': '', 'admin.jsx': '' };
const DAY = 86400000;
const ago = (days) => new Date(Date.now() - days * DAY).toISOString();

// Seeded times are taken as they are (no fixture epoch to move them from).
const reset = (h, seed = {}) => h.service.state.reset({ settings: { epoch: '' }, ...seed });

function accounting(doc, extra = {}) {
  return {
    posted: false,
    state: 'PENDING_APPROVAL',
    outcome: 'VOUCHER',
    legs: [
      { ledger: doc.vendor, side: 'Cr', amount: doc.amount, role: 'party', line_no: 1, is_party: true },
      { ledger: 'Sales Returns', side: 'Dr', amount: doc.taxable, role: 'sales_return', line_no: 2, is_party: false },
      { ledger: 'IGST Output', side: 'Dr', amount: doc.tax, role: 'igst', line_no: 3, is_party: false },
    ],
    inventory: [{ stock_item: 'Cushion Cover 40cm Ochre', qty: 5, unit: 'Nos', rate: 200, amount: 1000 }],
    taxes: [{ label: 'IGST', value: doc.tax }],
    total: doc.amount,
    voucher_number: doc.cnNo,
    numbering: { number: doc.cnNo, source: 'series', last_number: 'KHG/CN/25-26/0099', missing: false },
    against_invoice: doc.invoice,
    narration: `Credit note against ${doc.dnNo} [MURVA:cn-${doc.id}]`,
    ar_impact: { ledger: doc.vendor, amount: doc.amount },
    ...extra,
  };
}

// A document of the list; with a `cnNo` it also gets an accounting record unless given one.
function doc(id, fields = {}) {
  const d = {
    id,
    status: 'received',
    biz: 'b-kestrel',
    dnNo: `CWR/DN/${id}`,
    cnNo: '—',
    invoice: `KHG/INV/${id}`,
    amount: 1050,
    taxable: 1000,
    tax: 50,
    taxes: [{ label: 'IGST', value: 50 }],
    lines: [
      { sku: 'KH-CUS-40-OCH', desc: 'Cushion cover', tallyItem: 'Cushion Cover 40cm Ochre', qty: 5, unit: 'Nos', rate: 200, gst: 5 },
    ],
    docDate: '2026-01-18',
    fetched: 'Marketplace portal',
    createdAt: ago(1),
    vendor: 'Cartwheel Retail Pvt Ltd',
    gstin: '29AAFCC7712K1Z4',
    history: [],
    ...fields,
  };
  if (d.cnNo !== '—' && !('accounting' in fields)) d.accounting = accounting(d);
  return d;
}

// The console of the partner (or the workspace of `who`), signed in and drawn.
async function openConsole(h, who = 'bexta') {
  const page = await openApp(h, { who, stubs: STUBS });
  await page.setViewportSize({ width: 1280, height: 900 });
  // Babel compiles every module in the page first; on a busy machine that takes a while.
  await page.locator('.appHeader').waitFor({ timeout: 60000 });
  return page;
}

// With BEXTA_SCREENSHOTS set to a folder, the tests leave a picture of each view there;
// `prepare` (scrolling, opening a section) runs only then.
async function picture(page, name, prepare) {
  const dir = process.env.BEXTA_SCREENSHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  if (prepare) await prepare();
  await page.waitForTimeout(400); // entrance animations
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

module.exports = { STUBS, DAY, ago, reset, doc, accounting, openConsole, picture };
