'use strict';
// A stand-in for TallyPrime's XML-over-HTTP server, for machines without TallyPrime.
//
// It answers what the desktop program sends: the loaded-companies export (from the companies it
// was started with), voucher imports (kept, and answered with the usual RESPONSE counts) and,
// for anything else, an empty envelope. Paths under /__control/ belong to the tests and are
// never used by TallyPrime itself:
//   GET    /__control/vouchers   recorded voucher imports, oldest first (JSON)
//   DELETE /__control/vouchers   forget them
//   GET    /__control/fault      the fault now applied to TallyPrime's answers (JSON or null)
//   PUT    /__control/fault      set it (JSON body, see FAULT_KEYS); DELETE clears it

const http = require('node:http');

const GSTIN_TAGS = ['CMPGSTIN', 'COMPANYGSTIN', 'GSTREGISTRATIONNUMBER', 'PARTYGSTIN', 'GSTIN'];
const BOOKS_TAGS = ['STARTINGFROM', 'BOOKSFROM'];
const REPLY_LIMIT = 10 * 1024 * 1024;
const CONTROL = '/__control/';

// A few companies in the different shapes the program reads.
const DEFAULT_COMPANIES = [
  {
    name: 'Asha Home & Kitchen Pvt Ltd',
    guid: '3f2a9c1e-7b4d-4e8a-9c21-0a1b2c3d4e01',
    gstin: '29AAACA1234A1Z5',
    booksFrom: '20240401',
  },
  {
    name: 'Bharat "Quick" Foods LLP',
    guid: '3f2a9c1e-7b4d-4e8a-9c21-0a1b2c3d4e02',
    gstin: '27AABCB9999K1ZX',
    gstinTag: 'GSTREGISTRATIONNUMBER',
    booksFrom: '20230401',
    booksTag: 'BOOKSFROM',
  },
  { name: 'Chetan Traders', guid: null, gstin: null, booksFrom: '20220401' },
];

// What each fault key does to TallyPrime's answers until the fault is cleared.
const FAULT_KEYS = {
  delayMs: 'wait this many milliseconds before answering',
  status: 'answer with this HTTP status',
  oversize: 'pad the answer to this many bytes (true: one byte over the 10 MiB limit)',
  invalidUtf8: 'put bytes that are not UTF-8 into the answer',
  forbidden: 'put characters and references that XML 1.0 forbids into the answer',
};
// Cleaned away by the program, so a cleaned answer reads as if they were never there.
const FORBIDDEN = '\u0001\u000b\u001f\ufffe\uffff&#0;&#x1F;&#xD800;&#xFFFE;&#4294967296;&#;';
const NOT_UTF8 = Buffer.from([0xff, 0xfe, 0xc3]);

function escapeXml(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

function checkCompanies(companies) {
  if (!Array.isArray(companies)) throw new Error('companies: expected an array');
  return companies.map((c, i) => {
    const where = `companies[${i}]`;
    if (c === null || typeof c !== 'object' || typeof c.name !== 'string') {
      throw new Error(`${where}: expected an object with a text "name"`);
    }
    for (const key of ['guid', 'gstin', 'booksFrom']) {
      if (c[key] != null && typeof c[key] !== 'string') throw new Error(`${where}.${key}: expected text or null`);
    }
    const gstinTag = c.gstinTag ?? 'COMPANYGSTIN';
    const booksTag = c.booksTag ?? 'STARTINGFROM';
    if (!GSTIN_TAGS.includes(gstinTag)) throw new Error(`${where}.gstinTag: one of ${GSTIN_TAGS.join(', ')}`);
    if (!BOOKS_TAGS.includes(booksTag)) throw new Error(`${where}.booksTag: one of ${BOOKS_TAGS.join(', ')}`);
    return { name: c.name, guid: c.guid ?? null, gstin: c.gstin ?? null, gstinTag, booksFrom: c.booksFrom ?? null, booksTag };
  });
}

function checkFault(fault) {
  if (fault == null) return null;
  if (typeof fault !== 'object' || Array.isArray(fault)) throw new Error('fault: expected an object or null');
  for (const key of Object.keys(fault)) {
    if (!(key in FAULT_KEYS)) throw new Error(`fault: unknown key "${key}" (known: ${Object.keys(FAULT_KEYS).join(', ')})`);
  }
  const { delayMs, status, oversize, invalidUtf8, forbidden } = fault;
  if (delayMs !== undefined && !(Number.isInteger(delayMs) && delayMs >= 0)) throw new Error('fault.delayMs: a whole number of 0 or more');
  if (status !== undefined && !(Number.isInteger(status) && status >= 200 && status <= 599)) {
    throw new Error('fault.status: a whole number from 200 to 599');
  }
  if (oversize !== undefined && oversize !== true && oversize !== false && !(Number.isInteger(oversize) && oversize >= 0)) {
    throw new Error('fault.oversize: true, false or a byte count');
  }
  for (const [key, v] of [['invalidUtf8', invalidUtf8], ['forbidden', forbidden]]) {
    if (v !== undefined && typeof v !== 'boolean') throw new Error(`fault.${key}: true or false`);
  }
  return { ...fault };
}

function companyListReply(companies) {
  const rows = companies.map((c) => {
    const lines = [`    <COMPANY NAME="${escapeXml(c.name)}" RESERVEDNAME="">`];
    if (c.guid !== null) lines.push(`     <GUID TYPE="String">${escapeXml(c.guid)}</GUID>`);
    if (c.gstin !== null) lines.push(`     <${c.gstinTag} TYPE="String">${escapeXml(c.gstin)}</${c.gstinTag}>`);
    if (c.booksFrom !== null) lines.push(`     <${c.booksTag} TYPE="Date">${escapeXml(c.booksFrom)}</${c.booksTag}>`);
    lines.push('    </COMPANY>');
    return lines.join('\n');
  });
  return [
    '<ENVELOPE>',
    ' <HEADER>',
    '  <VERSION>1</VERSION>',
    '  <STATUS>1</STATUS>',
    ' </HEADER>',
    ' <BODY>',
    '  <DESC></DESC>',
    '  <DATA>',
    '   <COLLECTION>',
    ...rows,
    '   </COLLECTION>',
    '  </DATA>',
    ' </BODY>',
    '</ENVELOPE>',
  ].join('\n');
}

function attribute(tag, name) {
  const m = new RegExp(`\\s${name}\\s*=\\s*"([^"]*)"`, 'i').exec(tag);
  return m ? m[1] : null;
}

function element(xml, name) {
  const m = new RegExp(`<${name}\\b[^>]*>([\\s\\S]*?)</${name}>`, 'i').exec(xml);
  return m ? m[1].trim() : null;
}

const ACTIONS = { create: 'created', alter: 'altered', delete: 'deleted', cancel: 'cancelled' };

// Records every voucher of an import and answers with TallyPrime's counts.
function importReply(xml, state) {
  const counts = { created: 0, altered: 0, deleted: 0, cancelled: 0, errors: 0 };
  const errors = [];
  const company = element(xml, 'SVCURRENTCOMPANY');
  let lastId = 0;
  for (const m of xml.matchAll(/<VOUCHER\b[^>]*>[\s\S]*?<\/VOUCHER>/gi)) {
    const open = /^<VOUCHER\b[^>]*>/i.exec(m[0])[0];
    const action = attribute(open, 'ACTION') ?? 'Create';
    const outcome = ACTIONS[action.toLowerCase()];
    if (!outcome) {
      counts.errors += 1;
      errors.push(`Unknown voucher action '${action}'`);
      continue;
    }
    counts[outcome] += 1;
    lastId = ++state.lastVoucherId;
    state.vouchers.push({
      id: lastId,
      company,
      action,
      type: attribute(open, 'VCHTYPE') ?? element(m[0], 'VOUCHERTYPENAME'),
      number: element(m[0], 'VOUCHERNUMBER'),
      date: element(m[0], 'DATE'),
      xml: m[0],
      receivedAt: new Date().toISOString(),
    });
  }
  return [
    '<RESPONSE>',
    ` <CREATED>${counts.created}</CREATED>`,
    ` <ALTERED>${counts.altered}</ALTERED>`,
    ` <DELETED>${counts.deleted}</DELETED>`,
    ` <LASTVCHID>${lastId}</LASTVCHID>`,
    ' <LASTMID>0</LASTMID>',
    ' <COMBINED>0</COMBINED>',
    ' <IGNORED>0</IGNORED>',
    ` <ERRORS>${counts.errors}</ERRORS>`,
    ` <CANCELLED>${counts.cancelled}</CANCELLED>`,
    ...errors.map((e) => ` <LINEERROR>${escapeXml(e)}</LINEERROR>`),
    '</RESPONSE>',
  ].join('\n');
}

// What TallyPrime would answer to one request body.
function answer(xml, state) {
  if (/<ID>\s*ListOfLoadedCompanies\s*<\/ID>/i.test(xml)) {
    return { kind: 'companies', text: companyListReply(state.companies) };
  }
  if (/<TALLYREQUEST>\s*Import(\s+Data)?\s*<\/TALLYREQUEST>/i.test(xml)) {
    return { kind: 'import', text: importReply(xml, state) };
  }
  return { kind: 'other', text: '<ENVELOPE></ENVELOPE>' };
}

// The answer's bytes with the fault applied: inserted bytes go right after the first tag.
function faulted(text, fault) {
  let body = Buffer.from(text, 'utf8');
  const inserts = [];
  if (fault?.forbidden) inserts.push(Buffer.from(FORBIDDEN, 'utf8'));
  if (fault?.invalidUtf8) inserts.push(NOT_UTF8);
  if (inserts.length > 0) {
    const at = text.startsWith('<') ? Buffer.byteLength(text.slice(0, text.indexOf('>') + 1)) : 0;
    body = Buffer.concat([body.subarray(0, at), ...inserts, body.subarray(at)]);
  }
  if (fault?.oversize !== undefined && fault.oversize !== false) {
    const size = fault.oversize === true ? REPLY_LIMIT + 1 : fault.oversize;
    if (size > body.length) body = Buffer.concat([body, Buffer.alloc(size - body.length, ' ')]);
  }
  return body;
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(body);
}

function control(req, res, body, state) {
  const what = req.url.slice(CONTROL.length).split('?')[0];
  if (what === 'vouchers' && req.method === 'GET') return sendJson(res, 200, state.vouchers);
  if (what === 'vouchers' && req.method === 'DELETE') {
    state.vouchers.length = 0;
    return sendJson(res, 200, []);
  }
  if (what === 'fault' && req.method === 'GET') return sendJson(res, 200, state.fault);
  if (what === 'fault' && (req.method === 'PUT' || req.method === 'DELETE')) {
    try {
      state.fault = req.method === 'DELETE' ? null : checkFault(JSON.parse(body.toString('utf8') || 'null'));
    } catch (e) {
      return sendJson(res, 400, { error: e.message });
    }
    return sendJson(res, 200, state.fault);
  }
  return sendJson(res, 404, { error: `no control ${req.method} ${req.url}` });
}

/**
 * Starts the substitute on 127.0.0.1.
 * @param {{port?: number, companies?: object[], onRequest?: (kind: string) => void}} options
 *   port: 0 (the default here) picks a free one; companies: the loaded companies, in the order
 *   the export lists them; onRequest: told the kind of each TallyPrime request answered.
 * @returns {Promise<{port: number, url: string, vouchers: object[],
 *   setFault: (fault: object|null) => void, release: () => void, close: () => Promise<void>}>}
 */
async function start({ port = 0, companies = DEFAULT_COMPANIES, onRequest } = {}) {
  const state = { companies: checkCompanies(companies), vouchers: [], lastVoucherId: 0, fault: null };
  const timers = new Map(); // delayed answers: timer -> send the answer

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (req.url.startsWith(CONTROL)) return control(req, res, body, state);
      const fault = state.fault;
      const { kind, text } = answer(body.toString('utf8'), state);
      if (onRequest) onRequest(kind);
      const reply = () => {
        const status = fault?.status ?? 200;
        if (status === 204 || status === 304) {
          res.writeHead(status);
          return res.end();
        }
        const bytes = faulted(text, fault);
        res.writeHead(status, { 'Content-Type': 'text/xml; charset=utf-8', 'Content-Length': bytes.length });
        res.end(bytes);
      };
      if (!fault?.delayMs) return reply();
      const timer = setTimeout(() => {
        timers.delete(timer);
        reply();
      }, fault.delayMs);
      timers.set(timer, reply);
    });
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      const bound = server.address().port;
      resolve({
        port: bound,
        url: `http://127.0.0.1:${bound}/`,
        vouchers: state.vouchers,
        setFault(fault) {
          state.fault = checkFault(fault);
        },
        // Sends every answer that a delay still holds back, now.
        release() {
          for (const [timer, reply] of timers) {
            clearTimeout(timer);
            timers.delete(timer);
            reply();
          }
        },
        close() {
          for (const t of timers.keys()) clearTimeout(t);
          timers.clear();
          return new Promise((done) => {
            server.close(() => done());
            server.closeAllConnections();
          });
        },
      });
    });
  });
}

module.exports = { start, DEFAULT_COMPANIES, FAULT_KEYS, GSTIN_TAGS, BOOKS_TAGS, REPLY_LIMIT };
