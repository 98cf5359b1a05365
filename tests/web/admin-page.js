'use strict';
// Shared by the operator-console tests: the whole client as the window loads it (only the drive
// module left out), documents and businesses of the tests' own, a record of every toast shown,
// and pictures of the views (see ../screenshots.js).

const path = require('node:path');
const { openApp } = require('./entry-helpers');
const { screenshotDir } = require('../screenshots');

const DAY = 86400000;
const ago = (days) => new Date(Date.now() - days * DAY).toISOString();

const business = (id, name, fields = {}) => ({
  id,
  name,
  short: name.slice(0, 2).toUpperCase(),
  color: '#2f6f5e',
  email: `finance@${id}.example`,
  gst: '27AAKCK4821M1Z6',
  manual_approval: true,
  finance_approval_required: true,
  live: true,
  ...fields,
});

function doc(id, fields = {}) {
  return {
    id,
    status: 'received',
    biz: 'b-alpha',
    dnNo: `DN/${id}`,
    cnNo: '—',
    invoice: `INV/${id}`,
    amount: 1050,
    taxable: 1000,
    tax: 50,
    taxes: [{ label: 'IGST', value: 50 }],
    taxLabel: 'IGST',
    lines: [{ sku: 'SKU-1', desc: 'Cushion cover', tallyItem: '', qty: 5, unit: 'Nos', rate: 200, gst: 5, amount: 1000 }],
    docDate: '2026-01-18',
    fetched: 'Marketplace portal',
    createdAt: ago(1),
    vendor: 'Cartwheel Retail Pvt Ltd',
    gstin: '29AAFCC7712K1Z4',
    flags: [],
    confidence: 0.93,
    source: 'text',
    history: [],
    ...fields,
  };
}

// Seeded times are taken as they are (no fixture epoch to move them from).
const reset = (h, seed = {}) => h.service.state.reset({ settings: { epoch: '' }, exceptions: [], ...seed });

// Every toast the page shows, kept after it disappears.
function recordToasts() {
  window.__toasts = [];
  new MutationObserver(() => {
    document.querySelectorAll('.toast').forEach((el) => {
      if (el.__seen) return;
      el.__seen = true;
      const kind = ['ok', 'bad', 'info'].find((k) => el.querySelector('.t-ic.' + k));
      window.__toasts.push({ msg: el.innerText.trim(), kind });
    });
  }).observe(document, { childList: true, subtree: true });
}

async function openAdmin(h) {
  const page = await openApp(h, { who: 'admin', stubs: { 'drive.jsx': '' }, init: recordToasts });
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.locator('.appHeader').waitFor({ timeout: 60000 });
  return page;
}

const toasts = (page) => page.evaluate(() => window.__toasts);
// Waits for a toast of that text and kind; resolves the whole record.
async function toastShown(h, page, msg, kind) {
  await h.until(async () => (await toasts(page)).some((t) => t.msg === msg && t.kind === kind), 20000);
  return toasts(page);
}

const tab = (page, label) => page.locator('.tabs .tab', { hasText: label }).first();
const openTab = (page, label) => tab(page, label).click();

async function picture(page, name) {
  await page.waitForTimeout(400); // entrance animations
  await page.screenshot({ path: path.join(screenshotDir('web'), `${name}.png`) });
}

module.exports = { ago, business, doc, reset, openAdmin, toasts, toastShown, tab, openTab, picture };
