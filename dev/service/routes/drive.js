'use strict';
// Google Drive import. The page reads Drive itself; the service keeps, per business, the chosen
// folder, a verdict per Drive file (with the Drive modified time it was made for) and the files
// already imported, and takes the PDFs the page uploads. Imported PDFs become debit notes of the
// business marked "From Drive".
//
// The classifier reads the PDF's text (PDFs as pdf.js writes them): its heading, the first line,
// names the kind of document. A PDF without readable text gets the "unclassified" verdict, which the page may
// send again with force=true.

const { fail, LARGE_BODY_LIMIT } = require('../toolkit');
const { documentView } = require('../records');
const { addHistory } = require('../workflow');
const { newDocument, pdfLines } = require('../intake');

const FROM_DRIVE = 'From Drive';

// First match wins: "credit note" before "invoice", "purchase invoice" before "invoice".
const KINDS = [
  [/debit\s+note/i, 'debit_note', true, 'Debit note'],
  [/credit\s+note/i, 'credit_note', false, 'Credit note — not imported'],
  [/purchase\s+invoice|purchase\s+bill/i, 'purchase_invoice', false, 'Purchase invoice — not imported'],
  [/sales\s+register/i, 'sales_register', false, 'Sales register — not imported'],
  [/bank\s+statement/i, 'bank_statement', false, 'Bank statement — not imported'],
  [/invoice/i, 'invoice', true, 'Sales invoice'],
];

const isText = (v) => typeof v === 'string';

function classify(data) {
  const lines = pdfLines(data);
  if (lines.length === 0) {
    return { category: 'unclassified', ingestible: false, reason: 'could not read', retryable: true };
  }
  const head = lines[0];
  for (const [re, category, ingestible, reason] of KINDS) {
    if (re.test(head)) return { category, ingestible, reason, retryable: false };
  }
  return { category: 'unrecognised', ingestible: false, reason: 'Not a finance document', retryable: false };
}

function ownBusiness(state, user) {
  const business = user.business_id ? state.business(user.business_id) : null;
  if (!business) fail(403, 'no_business');
  return business;
}

// The business's Drive record, made on first use.
function driveOf(state, business) {
  state.drive ||= [];
  let rec = state.drive.find((d) => d.business_id === business.id);
  if (!rec) {
    rec = { business_id: business.id, folder_id: null, folder_name: '', classifications: {}, ingested_file_ids: [] };
    state.drive.push(rec);
  }
  rec.classifications ||= {};
  rec.ingested_file_ids ||= [];
  return rec;
}

function statusOf(rec) {
  return {
    connected: Boolean(rec.folder_id),
    folder_id: rec.folder_id || null,
    folder_name: rec.folder_name || '',
    classifications: rec.classifications,
    ingested_file_ids: rec.ingested_file_ids,
  };
}

// The form of an upload: the PDF and the Drive file it came from.
function upload(ctx) {
  const form = ctx.form();
  const file = form.files.file;
  if (!file) fail(400, 'file is required');
  const fileId = form.fields.file_id;
  if (!isText(fileId) || !fileId) fail(400, 'file_id is required');
  return { file, fileId, fileName: form.fields.file_name || file.filename || '', fields: form.fields };
}

function debitNoteFields(data, fileName) {
  const lines = pdfLines(data);
  const after = (prefix) => {
    const line = lines.find((l) => l.startsWith(prefix));
    return line === undefined ? '' : line.slice(prefix.length).trim();
  };
  const total = /INR\s+(-?[\d.]+)/.exec(after('Total:'));
  return {
    dnNo: after('Debit note no:') || after('Invoice no:') || fileName.replace(/\.pdf$/i, ''),
    invoice: after('Against invoice:'),
    amount: total ? Number(total[1]) : 0,
  };
}

function newDriveDocument(state, business, fields, user) {
  const doc = newDocument(state, business, { fetched: FROM_DRIVE, ...fields });
  addHistory(doc, {
    from: null,
    to: 'received',
    action: 'dn_received',
    label: 'Imported from Google Drive',
    kind: 'debit_note',
    actor: user.name,
    roleLabel: 'Finance team',
  });
  return doc;
}

const ROLES = ['finance'];

module.exports = [
  {
    method: 'GET',
    path: '/api/drive/status',
    roles: ROLES,
    handle: ({ state, user }) => statusOf(driveOf(state, ownBusiness(state, user))),
  },
  {
    method: 'PUT',
    path: '/api/drive/folder',
    roles: ROLES,
    handle({ state, user, json }) {
      const b = json();
      if (b === null || typeof b !== 'object' || Array.isArray(b)) fail(400, 'the body must be an object');
      if (!isText(b.folder_id) || !b.folder_id.trim()) fail(400, 'folder_id is required');
      if (b.folder_id === 'root') fail(400, 'Choose a folder inside your Drive.');
      const rec = driveOf(state, ownBusiness(state, user));
      rec.folder_id = b.folder_id;
      rec.folder_name = isText(b.folder_name) ? b.folder_name : '';
      return statusOf(rec);
    },
  },
  {
    method: 'POST',
    path: '/api/drive/classify',
    maxBody: LARGE_BODY_LIMIT,
    roles: ROLES,
    handle(ctx) {
      const { state, user } = ctx;
      const rec = driveOf(state, ownBusiness(state, user));
      if (!rec.folder_id) fail(409, 'no_drive_folder');
      const { file, fileId, fields } = upload(ctx);
      const modified = fields.modified_time || '';
      const stored = rec.classifications[fileId];
      if (stored && stored.modified_time === modified && fields.force !== 'true') {
        const { modified_time, ...verdict } = stored;
        return verdict;
      }
      const verdict = classify(file.data);
      rec.classifications[fileId] = { ...verdict, modified_time: modified };
      return verdict;
    },
  },
  {
    method: 'POST',
    path: '/api/drive/ingest',
    maxBody: LARGE_BODY_LIMIT,
    roles: ROLES,
    handle(ctx) {
      const { state, user } = ctx;
      const business = ownBusiness(state, user);
      const rec = driveOf(state, business);
      const { file, fileId, fileName } = upload(ctx);
      if (rec.ingested_file_ids.includes(fileId)) fail(409, 'This file was already imported.');
      const verdict = rec.classifications[fileId];
      if (!verdict || verdict.ingestible !== true) {
        fail(409, 'Only debit notes and sales invoices can be imported.');
      }
      const doc = newDriveDocument(state, business, debitNoteFields(file.data, fileName), user);
      // Served back only as a PDF, whatever type the upload claimed.
      state.files.set(String(doc.id), {
        mime: 'application/pdf',
        data: file.data,
        name: (fileName || 'drive.pdf').replace(/[^\w.-]+/g, '-'),
      });
      rec.ingested_file_ids.push(fileId);
      return { doc: documentView(doc) };
    },
  },
];
