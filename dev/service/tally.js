'use strict';
// TallyPrime XML this service sends through the desktop agent: the credit-note
// voucher import, and reading the import reply.

const esc = (v) =>
  String(v ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&apos;');

const tallyDate = (ymd) => String(ymd || '').replace(/-/g, '');
const amt = (n) => (Math.round(Number(n || 0) * 100) / 100).toFixed(2);

// TallyPrime writes debits as negative amounts with ISDEEMEDPOSITIVE Yes.
function ledgerEntry(leg) {
  const dr = leg.side === 'Dr';
  return (
    '<LEDGERENTRIES.LIST>' +
    `<LEDGERNAME>${esc(leg.ledger)}</LEDGERNAME>` +
    `<ISDEEMEDPOSITIVE>${dr ? 'Yes' : 'No'}</ISDEEMEDPOSITIVE>` +
    `<ISPARTYLEDGER>${leg.is_party ? 'Yes' : 'No'}</ISPARTYLEDGER>` +
    `<AMOUNT>${dr ? '-' : ''}${amt(leg.amount)}</AMOUNT>` +
    '</LEDGERENTRIES.LIST>'
  );
}

function inventoryEntry(line, salesLedger) {
  const qty = `${line.qty} ${line.unit || 'Nos'}`;
  return (
    '<ALLINVENTORYENTRIES.LIST>' +
    `<STOCKITEMNAME>${esc(line.stock_item)}</STOCKITEMNAME>` +
    '<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>' +
    `<RATE>${amt(line.rate)}/${esc(line.unit || 'Nos')}</RATE>` +
    `<AMOUNT>-${amt(line.amount)}</AMOUNT>` +
    `<ACTUALQTY>${esc(qty)}</ACTUALQTY><BILLEDQTY>${esc(qty)}</BILLEDQTY>` +
    '<ACCOUNTINGALLOCATIONS.LIST>' +
    `<LEDGERNAME>${esc(salesLedger)}</LEDGERNAME><AMOUNT>-${amt(line.amount)}</AMOUNT>` +
    '</ACCOUNTINGALLOCATIONS.LIST>' +
    '</ALLINVENTORYENTRIES.LIST>'
  );
}

// The import request that posts a document's composed credit note into the
// named company.
function voucherXml(doc, companyName) {
  const acc = doc.accounting || {};
  const legs = acc.legs || [];
  const party = legs.find((l) => l.is_party);
  const sales = legs.find((l) => l.role === 'sales_return');
  const inventory = sales ? acc.inventory || [] : [];
  const entries = legs.filter((l) => !(inventory.length && l === sales));
  return (
    '<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>' +
    '<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES>' +
    `<SVCURRENTCOMPANY>${esc(companyName)}</SVCURRENTCOMPANY>` +
    '</STATICVARIABLES></REQUESTDESC>' +
    '<REQUESTDATA><TALLYMESSAGE xmlns:UDF="TallyUDF">' +
    '<VOUCHER VCHTYPE="Credit Note" ACTION="Create" OBJVIEW="Invoice Voucher View">' +
    `<DATE>${tallyDate(doc.docDate)}</DATE>` +
    '<VOUCHERTYPENAME>Credit Note</VOUCHERTYPENAME>' +
    `<VOUCHERNUMBER>${esc(acc.voucher_number || doc.cnNo)}</VOUCHERNUMBER>` +
    `<REFERENCE>${esc(acc.against_invoice || doc.invoice)}</REFERENCE>` +
    `<PARTYLEDGERNAME>${esc(party ? party.ledger : doc.vendor)}</PARTYLEDGERNAME>` +
    `<PARTYGSTIN>${esc(acc.party_gstin || doc.gstin)}</PARTYGSTIN>` +
    `<NARRATION>${esc(acc.narration)}</NARRATION>` +
    `<ISINVOICE>${inventory.length ? 'Yes' : 'No'}</ISINVOICE>` +
    inventory.map((l) => inventoryEntry(l, sales.ledger)).join('') +
    entries.map(ledgerEntry).join('') +
    '</VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>'
  );
}

const tag = (xml, name) => {
  const m = new RegExp(`<${name}>([^<]*)</${name}>`, 'i').exec(xml);
  return m ? m[1].trim() : null;
};

// TallyPrime answers an import with counters (CREATED, ALTERED, ERRORS,
// LASTVCHID) and a LINEERROR per refused line.
function parseImportReply(raw) {
  const errors = [...String(raw).matchAll(/<LINEERROR>([^<]*)<\/LINEERROR>/gi)].map((m) =>
    m[1].trim(),
  );
  const created = Number(tag(raw, 'CREATED') || 0) + Number(tag(raw, 'ALTERED') || 0);
  const errorCount = Number(tag(raw, 'ERRORS') || 0);
  if (created > 0 && errorCount === 0 && !errors.length) {
    return { ok: true, master_id: tag(raw, 'LASTVCHID') || '' };
  }
  return { ok: false, error: errors.join('; ') || 'TallyPrime did not confirm the voucher.' };
}

module.exports = { voucherXml, parseImportReply };
