'use strict';
// Credit notes: the detail with accounting and history, finance approval (which queues the
// post on the desktop), finance rejection (the agent reworks the note or it becomes a finance
// exception), and the posted register as a spreadsheet.

const zlib = require('node:zlib');
const { fail, Reply, docInScope, bodyText } = require('../toolkit');
const { documentView } = require('../records');
const { actor, addHistory, agentCanAct, approve, compose, moveTo, raiseException, toFinanceReview } = require('../workflow');

// ---- The register as .xlsx: a zip of the few SpreadsheetML parts ----------------------------

const XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const NS_MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const NS_REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const NS_PKG = 'http://schemas.openxmlformats.org/package/2006/relationships';
const CT = 'application/vnd.openxmlformats-officedocument';

// Characters XML 1.0 cannot hold are dropped rather than written.
const xmlText = (v) =>
  String(v ?? '')
    .replace(/[^\t\n\r\u0020-\ud7ff\ue000-\ufffd]/gu, '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');

function column(i) {
  let s = '';
  for (let n = i + 1; n > 0; n = Math.floor((n - 1) / 26))
    s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

// rows: lists of cells; a number is written as a number, anything else as text.
function sheetXml(rows) {
  const body = rows
    .map((cells, r) => {
      const xml = cells
        .map((v, c) => {
          const ref = `${column(c)}${r + 1}`;
          if (typeof v === 'number' && Number.isFinite(v))
            return `<c r="${ref}" s="2"><v>${v}</v></c>`;
          const style = r === 0 ? ' s="1"' : '';
          return `<c r="${ref}" t="inlineStr"${style}><is><t xml:space="preserve">${xmlText(v)}</t></is></c>`;
        })
        .join('');
      return `<row r="${r + 1}">${xml}</row>`;
    })
    .join('');
  return `${XML_HEAD}<worksheet xmlns="${NS_MAIN}"><sheetData>${body}</sheetData></worksheet>`;
}

const STYLES =
  `${XML_HEAD}<styleSheet xmlns="${NS_MAIN}">` +
  '<numFmts count="1"><numFmt numFmtId="164" formatCode="#,##0.00"/></numFmts>' +
  '<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>' +
  '<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>' +
  '<fills count="2"><fill><patternFill patternType="none"/></fill>' +
  '<fill><patternFill patternType="gray125"/></fill></fills>' +
  '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
  '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
  '<cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>' +
  '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>' +
  '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>' +
  '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>' +
  '</styleSheet>';

function workbookParts(sheetName, rows) {
  return [
    [
      '[Content_Types].xml',
      `${XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
        '<Default Extension="xml" ContentType="application/xml"/>' +
        `<Override PartName="/xl/workbook.xml" ContentType="${CT}.spreadsheetml.sheet.main+xml"/>` +
        `<Override PartName="/xl/worksheets/sheet1.xml" ContentType="${CT}.spreadsheetml.worksheet+xml"/>` +
        `<Override PartName="/xl/styles.xml" ContentType="${CT}.spreadsheetml.styles+xml"/>` +
        '</Types>',
    ],
    [
      '_rels/.rels',
      `${XML_HEAD}<Relationships xmlns="${NS_PKG}">` +
        `<Relationship Id="rId1" Type="${NS_REL}/officeDocument" Target="xl/workbook.xml"/>` +
        '</Relationships>',
    ],
    [
      'xl/workbook.xml',
      `${XML_HEAD}<workbook xmlns="${NS_MAIN}" xmlns:r="${NS_REL}"><sheets>` +
        `<sheet name="${xmlText(sheetName)}" sheetId="1" r:id="rId1"/></sheets></workbook>`,
    ],
    [
      'xl/_rels/workbook.xml.rels',
      `${XML_HEAD}<Relationships xmlns="${NS_PKG}">` +
        `<Relationship Id="rId1" Type="${NS_REL}/worksheet" Target="worksheets/sheet1.xml"/>` +
        `<Relationship Id="rId2" Type="${NS_REL}/styles" Target="styles.xml"/>` +
        '</Relationships>',
    ],
    ['xl/worksheets/sheet1.xml', sheetXml(rows)],
    ['xl/styles.xml', STYLES],
  ];
}

function dosTime(d) {
  const time = (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1);
  const date = ((d.getFullYear() - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate();
  return { time, date };
}

// A zip archive of deflated entries: local headers, then the central directory.
function zip(entries, now = new Date()) {
  const { time, date } = dosTime(now);
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const data = Buffer.from(text, 'utf8');
    const packed = zlib.deflateRawSync(data);
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names are UTF-8
    local.writeUInt16LE(8, 8); // deflate
    local.writeUInt16LE(time, 10);
    local.writeUInt16LE(date, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    const head = Buffer.alloc(46);
    head.writeUInt32LE(0x02014b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt16LE(20, 6);
    head.writeUInt16LE(0x0800, 8);
    head.writeUInt16LE(8, 10);
    head.writeUInt16LE(time, 12);
    head.writeUInt16LE(date, 14);
    head.writeUInt32LE(crc, 16);
    head.writeUInt32LE(packed.length, 20);
    head.writeUInt32LE(data.length, 24);
    head.writeUInt16LE(nameBytes.length, 28);
    head.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    central.push(head, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const REGISTER_HEAD = [
  'Credit note',
  'Debit note',
  'Business',
  'Party',
  'Party GSTIN',
  'Against invoice',
  'Credit note date',
  'Taxable',
  'Tax',
  'Total',
  'Status',
  'Posted at',
  'Confirmed at',
  'Tally voucher id',
];

// Every credit note that reached TallyPrime through Murva, oldest post first.
function registerRows(state, inScope) {
  const posted = state.documents
    .filter((d) => inScope(d.biz) && (d.postedAt || (d.accounting && d.accounting.posted)))
    .sort((a, b) => String(a.postedAt || '').localeCompare(String(b.postedAt || '')));
  return [
    REGISTER_HEAD,
    ...posted.map((d) => {
      const acc = d.accounting || {};
      const business = state.business(d.biz);
      return [
        d.cnNo,
        d.dnNo,
        business ? business.name : d.biz,
        d.vendor,
        acc.party_gstin || d.gstin,
        acc.against_invoice || d.invoice,
        d.docDate,
        Number(acc.taxable ?? d.taxable ?? 0),
        Number(acc.tax_total ?? d.tax ?? 0),
        Number(acc.total ?? d.amount ?? 0),
        d.status,
        d.postedAt || '',
        d.confirmedAt || '',
        acc.master_id || '',
      ];
    }),
  ];
}

const exportName = (now) =>
  `murva-credit-notes-${now.toISOString().slice(0, 10).replace(/-/g, '')}.xlsx`;

// ---- Routes ---------------------------------------------------------------------------------

function pendingApproval(ctx) {
  const doc = docInScope(ctx);
  if (doc.status !== 'pending_approval') {
    fail(409, `This credit note is not waiting for approval (it is ${doc.status}).`);
  }
  return doc;
}

module.exports = [
  {
    method: 'GET',
    path: '/api/credit-notes/export.xlsx',
    handle({ state, inScope }) {
      const now = new Date();
      const data = zip(workbookParts('Credit notes', registerRows(state, inScope)), now);
      return new Reply(200, data, {
        'Content-Type': `${CT}.spreadsheetml.sheet`,
        'Content-Disposition': `attachment; filename="${exportName(now)}"`,
      });
    },
  },
  {
    method: 'GET',
    path: '/api/credit-notes/{id}',
    handle(ctx) {
      const doc = docInScope(ctx);
      return { ...documentView(doc), accounting: doc.accounting, history: doc.history || [] };
    },
  },
  {
    method: 'POST',
    path: '/api/credit-notes/{id}/approve',
    roles: ['finance'],
    handle(ctx) {
      const doc = docInScope(ctx);
      if (doc.status === 'approved') return documentView(doc);
      pendingApproval(ctx);
      approve(ctx.state, doc, { label: 'Approved by finance', ...actor(ctx.user) });
      return documentView(doc);
    },
  },
  {
    method: 'POST',
    path: '/api/credit-notes/{id}/reject',
    roles: ['finance'],
    handle(ctx) {
      const { state, user } = ctx;
      const doc = pendingApproval(ctx);
      const reason = bodyText(ctx, 'reason');
      let reject;
      if (agentCanAct(state, reason)) {
        addHistory(doc, {
          from: doc.status,
          to: doc.status,
          action: 'finance_rejected',
          label: 'Sent back with feedback',
          comment: reason,
          ...actor(user),
        });
        compose(state, doc);
        toFinanceReview(state, doc, {
          action: 'cn_reworked',
          label: 'Murva AI reworked the credit note',
        });
        reject = {
          outcome: 'recomposed',
          message: 'Murva AI reworked the credit note from your note — it is back in To review.',
        };
      } else {
        moveTo(doc, 'in_exception', {
          action: 'finance_feedback',
          label: 'Sent back with feedback',
          kind: 'debit_note',
          comment: reason,
          ...actor(user),
        });
        if (doc.accounting) doc.accounting.state = 'IN_EXCEPTION';
        raiseException(state, doc, {
          kind: 'REWORK_NEEDED',
          stage: 4,
          gateLabel: 'Finance review',
          reasoner: 'finance_feedback',
          reason: reason
            ? `Finance sent it back: ${reason}`
            : 'Finance sent it back without a reason',
          explanation: 'Murva AI could not tell from the note what to change.',
          recommendation: 'recompose',
          options: [
            { id: 'recompose', label: 'Recompose' },
            { id: 'override', label: 'Release unchanged' },
          ],
        });
        reject = {
          outcome: 'exception',
          message: "Murva AI couldn't rework it from that note — it's in your Exceptions tab.",
        };
      }
      return { ...documentView(doc), reject };
    },
  },
];
