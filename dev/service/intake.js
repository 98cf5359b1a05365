'use strict';
// Debit notes coming in: new documents, the reading of uploaded PDFs, and the background work
// of an upload and of a generate.
//
// Background work finishes on the task's second poll (the first answers "running"), so a test
// decides when it ends by polling.

const {
  NO_CN,
  round2,
  hasCn,
  blocking,
  moveTo,
  computeFlags,
  validateAndCompose,
} = require('./workflow');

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

module.exports = { newDocument, pdfLines, onSecondPoll, finishUpload, finishGenerate };
