'use strict';
// The service's memory: seeded from fixtures/*.json, reset on demand.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { makePdf } = require('./pdf');
const { voucherXml } = require('./tally');
const { jsonDepth, MAX_JSON_DEPTH } = require('./toolkit');

const FIXTURES = path.join(__dirname, 'fixtures');

function loadFixtures() {
  const out = {};
  for (const f of fs
    .readdirSync(FIXTURES)
    .filter((n) => n.endsWith('.json'))
    .sort()) {
    out[f.slice(0, -5)] = JSON.parse(fs.readFileSync(path.join(FIXTURES, f), 'utf8'));
  }
  return out;
}

const SCRYPT_KEYLEN = 32;
const scrypt = (password, salt) =>
  new Promise((resolve, reject) =>
    crypto.scrypt(String(password), salt, SCRYPT_KEYLEN, (e, k) => (e ? reject(e) : resolve(k))),
  );

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  return { salt, hash: await scrypt(password, salt) };
}

// Stands in for the record of an e-mail without one (or of no account), so that every sign-in
// costs one hashing and its answer's time does not tell which e-mails have accounts.
const NO_PASS = { salt: crypto.randomBytes(16), hash: crypto.randomBytes(SCRYPT_KEYLEN) };

async function verifyPassword(password, pass) {
  const usable = Boolean(pass) && typeof password === 'string';
  const record = usable ? pass : NO_PASS;
  const derived = await scrypt(usable ? password : '', record.salt);
  return crypto.timingSafeEqual(derived, record.hash) && usable;
}

// Seeding re-hashes the same demo passwords on every reset; remember each
// derived record under a digest of (user, password) so a reset costs nothing.
const hashMemo = new Map();
async function seededHash(id, password) {
  const key = crypto.createHash('sha256').update(`${id}\0${password}`).digest('hex');
  if (!hashMemo.has(key)) hashMemo.set(key, await hashPassword(password));
  return hashMemo.get(key);
}

const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;
const ISO_DATE = /^\d{4}-\d{2}-\d{2}$/;
const DAY = 86400000;

// Fixture times are written around settings.epoch; move them so that the
// epoch falls on "now" and the data never looks stale (dates by whole days).
function shiftTimes(value, delta) {
  if (Array.isArray(value)) return value.map((v) => shiftTimes(v, delta));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = shiftTimes(v, delta);
    return out;
  }
  if (typeof value === 'string' && ISO_TIME.test(value)) {
    return new Date(Date.parse(value) + delta).toISOString();
  }
  if (typeof value === 'string' && ISO_DATE.test(value) && Number.isFinite(Date.parse(value))) {
    return new Date(Date.parse(value) + Math.round(delta / DAY) * DAY).toISOString().slice(0, 10);
  }
  return value;
}

function documentPdf(doc) {
  const money = (n) => `INR ${Number(n || 0).toFixed(2)}`;
  return makePdf([
    '# DEBIT NOTE',
    `Debit note no: ${doc.dnNo}`,
    `Date: ${doc.docDate || ''}`,
    `Issued by: ${doc.vendor || ''}  GSTIN ${doc.gstin || '-'}`,
    `Against invoice: ${doc.invoice || ''}`,
    `Ship to: ${doc.consigneeAddress || ''}`,
    '',
    ...(doc.lines || []).map(
      (l, i) =>
        `${i + 1}. ${l.sku}  ${l.desc}  ${l.qty} ${l.unit} x ${l.rate}  GST ${l.gst}%  ${money(l.amount ?? l.qty * l.rate)}`,
    ),
    '',
    `Taxable value: ${money(doc.taxable)}`,
    ...(doc.taxes || []).map((t) => `${t.label}: ${money(t.value)}`),
    `Total: ${money(doc.amount)}`,
  ]);
}

class State {
  constructor() {
    this.fixtures = loadFixtures();
  }

  // seed: collections that replace the fixture files of the same name
  // (businesses, users, documents, bindings, exceptions, or any other);
  // `settings` and `config` are merged over their fixtures instead.
  // Everything is built first and swapped in at once, so requests arriving
  // during a reset see the old state or the new one, never a mix.
  async reset(seed = {}) {
    const { settings = {}, config = {}, ...collections } = structuredClone(seed);
    const src = { ...structuredClone(this.fixtures), ...collections };
    delete src.settings;
    delete src.config;
    const users = await Promise.all(
      (src.users || []).map(async ({ password, ...u }) => ({
        business_id: null,
        ...u,
        pass: password === undefined ? null : await seededHash(u.id, password),
      })),
    );
    const next = {
      settings: { ...this.fixtures.settings, ...settings },
      config: { ...this.fixtures.config, ...config },
      sessions: new Map(), // token -> {user_id, superseded}
      signInAttempts: new Map(), // e-mail -> times of its recent sign-ins that did not succeed
      tasks: new Map(),
      faults: [],
      requests: [],
      desktop: new Map(), // business id -> {holder, last}
      commands: [],
      files: new Map(), // document id -> {mime, data, name}
      reservedCompanyIds: new Map(), // business id -> company id before its pick
      seq: 0,
      fenceSeq: 1000,
    };
    const epoch = Date.parse(next.settings.epoch || '');
    const delta = Number.isFinite(epoch) ? Date.now() - epoch : 0;
    for (const [name, coll] of Object.entries(src)) {
      if (name in next || name in State.prototype || name === 'fixtures') {
        throw new Error(`fixture name "${name}" is taken`);
      }
      next[name] = name === 'users' ? users : shiftTimes(coll, delta);
    }
    next.users ||= [];
    next.businesses ||= [];
    next.documents ||= [];
    next.exceptions ||= [];
    next.bindings = new Map((next.bindings || []).map((b) => [b.business_id, b]));
    next.nextCompanyId = Math.max(100, ...[...next.bindings.values()].map((b) => b.company_id)) + 1;
    for (const doc of next.documents) {
      doc.pdfUrl ||= `/api/documents/${encodeURIComponent(doc.id)}/pdf`;
      next.files.set(String(doc.id), {
        mime: 'application/pdf',
        data: documentPdf(doc),
        name: `${String(doc.dnNo || doc.id).replace(/[^\w.-]+/g, '-')}.pdf`,
      });
      const binding = next.bindings.get(doc.biz);
      if (doc.accounting && !doc.accounting.draft_xml) {
        doc.accounting.draft_xml = voucherXml(doc, binding ? binding.company_name : '');
      }
    }
    for (const k of Object.keys(this)) if (k !== 'fixtures') delete this[k];
    Object.assign(this, next);
  }

  // The desktop hold and presence age by this clock, and credit notes take their date from it
  // (tests may replace it).
  now() {
    return Date.now();
  }

  newId(prefix) {
    return `${prefix}-${crypto.randomBytes(6).toString('hex')}`;
  }

  business(id) {
    return this.businesses.find((b) => b.id === id) || null;
  }

  user(id) {
    return this.users.find((u) => u.id === id) || null;
  }

  userByEmail(email) {
    const e = String(email || '')
      .trim()
      .toLowerCase();
    return this.users.find((u) => u.email.toLowerCase() === e) || null;
  }

  document(id) {
    return this.documents.find((d) => String(d.id) === String(id)) || null;
  }

  // A new sign-in supersedes every earlier token of the same user.
  signIn(user) {
    for (const s of this.sessions.values()) if (s.user_id === user.id) s.superseded = true;
    const token = crypto.randomBytes(32).toString('base64url');
    this.sessions.set(token, { user_id: user.id, superseded: false });
    return token;
  }

  // Either `after` (running for that many polls, then `outcome`
  // {status, result}) or `check` (called at each poll; returns the final
  // {status, result} or null while running).
  createTask({ business_id = null, after = 0, outcome, check } = {}) {
    const task = {
      id: this.newId('t'),
      business_id,
      status: 'running',
      result: null,
      polls: 0,
      after,
      outcome: outcome || { status: 'success', result: {} },
      check,
    };
    this.tasks.set(task.id, task);
    return task;
  }

  pollTask(task) {
    if (task.status === 'running') {
      const done = task.check ? task.check() : task.polls >= task.after ? task.outcome : null;
      if (done) Object.assign(task, { status: done.status, result: done.result ?? null });
    }
    task.polls += 1;
    return { id: task.id, status: task.status, result: task.result };
  }

  // A fault answers (or delays) matching requests: `path` is a path without
  // query, or a prefix ending in "*"; `method` "*" matches all but OPTIONS.
  addFault({ method = '*', path: p, status, detail, body, content_type, delay_ms = 0, times }) {
    if (typeof p !== 'string' || !p.startsWith('/')) {
      throw new Error('fault path must start with /');
    }
    const fault = {
      id: this.newId('f'),
      method: String(method).toUpperCase(),
      path: p,
      status,
      detail,
      body,
      content_type,
      delay_ms,
      times,
    };
    this.faults.push(fault);
    return fault;
  }

  takeFault(method, pathname) {
    const i = this.faults.findIndex(
      (f) =>
        (f.method === method || (f.method === '*' && method !== 'OPTIONS')) &&
        (f.path.endsWith('*') ? pathname.startsWith(f.path.slice(0, -1)) : pathname === f.path),
    );
    if (i < 0) return null;
    const fault = this.faults[i];
    if (fault.times !== undefined && --fault.times <= 0) this.faults.splice(i, 1);
    return fault;
  }

  logRequest(req, raw) {
    const body = redactPasswords(raw);
    const headers = { ...req.headers };
    if (headers.authorization !== undefined) headers.authorization = redactBearer(headers.authorization);
    this.requests.push({
      seq: ++this.seq,
      method: req.method,
      path: req.url,
      headers,
      body: body.toString('utf8'),
      body_b64: body.toString('base64'),
    });
  }
}

// The log is readable by whoever reaches the test controls: a token is kept only as a tag
// that tells tokens apart (tokenTag), never as something that signs in.
const tokenTag = (token) =>
  'sha256:' + crypto.createHash('sha256').update(String(token)).digest('hex').slice(0, 16);

function redactBearer(value) {
  const m = /^(Bearer\s+)(\S+)$/i.exec(String(value));
  return m ? m[1] + tokenTag(m[2]) : '[redacted]';
}

// Sign-in bodies carry passwords; the log keeps everything else as sent.
function redactPasswords(raw) {
  if (!raw.length || raw[0] !== 0x7b) return raw;
  const text = raw.toString('utf8');
  // Too deep to walk (the request itself is refused): nothing of it is kept if it names one.
  if (jsonDepth(text) > MAX_JSON_DEPTH) {
    return /password/i.test(text) ? Buffer.from('[redacted]') : raw;
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return raw;
  }
  let hit = false;
  const walk = (v) => {
    if (!v || typeof v !== 'object') return v;
    for (const k of Object.keys(v)) {
      if (/password/i.test(k)) {
        v[k] = '[redacted]';
        hit = true;
      } else walk(v[k]);
    }
    return v;
  };
  walk(value);
  return hit ? Buffer.from(JSON.stringify(value)) : raw;
}

module.exports = { State, hashPassword, verifyPassword, documentPdf, tokenTag };
