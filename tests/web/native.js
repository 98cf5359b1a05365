'use strict';
// The desktop program's side of the page's backend requests, done in Node for the browser
// tests: the same argument checks, the same records (ApiResponse, BinaryResponse) and the same
// plain failure texts as the native commands. Each function throws a string to reject.
//
// Differences from the program, none of which the page can tell apart: redirects are not
// followed, methods go out in upper case (Node's client upper-cases them; so does the page),
// and malformed Base64, which the page never writes, gets a shorter description. The argument
// texts are those of tests/argument-cases.json, whose cases both the native tests and
// harness.test.js run.

const http = require('node:http');
const https = require('node:https');
const crypto = require('node:crypto');
const { texts: TEXTS } = require('../argument-cases.json');

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const BAD_VALUE = /[\x00-\x08\x0a-\x1f\x7f]/;
const PRINTABLE = /^[\t\x20-\x7e]*$/;

// The program's texts come from the table the native tests check them against.
const fill = (template, values) => template.replace(/\{(\w+)\}/g, (_, name) => String(values[name]));

function describe(v) {
  const { values } = TEXTS;
  if (v === null) return values.null;
  if (typeof v === 'boolean') return fill(values.boolean, { text: v });
  if (typeof v === 'number') return fill(Number.isInteger(v) ? values.integer : values.float, { text: v });
  if (typeof v === 'string') return fill(values.string, { text: JSON.stringify(v) });
  return Array.isArray(v) ? values.sequence : values.map;
}

// The bridge's argument reading: an optional argument given as null counts as absent, and
// arguments that are no object have none.
function reader(args, command) {
  const error = (key, detail) => fill(TEXTS.argument, { key, command, detail });
  const given = args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {};
  const get = (key) => (given[key] === undefined || given[key] === null ? undefined : given[key]);
  const missing = (key) => error(key, fill(TEXTS.missing, { command, key }));
  const wrongType = (key, v, expected) => error(key, fill(TEXTS.type, { value: describe(v), expected }));
  const outOfRange = (key, v, expected) => error(key, fill(TEXTS.range, { value: describe(v), expected }));
  const unsigned = (key, fallback, max, name) => {
    const v = get(key);
    if (v === undefined) return fallback;
    if (!Number.isInteger(v)) throw wrongType(key, v, name);
    if (v < 0 || v > max) throw outOfRange(key, v, name);
    return v;
  };
  return {
    error,
    text(key) {
      const v = get(key);
      if (v === undefined) throw missing(key);
      if (typeof v !== 'string') throw wrongType(key, v, 'a string');
      return v;
    },
    optionalText(key) {
      const v = get(key);
      if (v !== undefined && typeof v !== 'string') throw wrongType(key, v, 'a string');
      return v;
    },
    headers(key) {
      const v = get(key);
      if (v === undefined) throw missing(key);
      if (typeof v !== 'object' || Array.isArray(v)) throw wrongType(key, v, 'a map');
      for (const value of Object.values(v)) {
        if (typeof value !== 'string') throw wrongType(key, value, 'a string');
      }
      return Object.entries(v);
    },
    port: (key) => unsigned(key, 9000, 65535, 'u16'),
    u64: (key, fallback) => unsigned(key, fallback, Number.MAX_SAFE_INTEGER, 'u64'),
    list(key) {
      const v = get(key);
      if (v === undefined) throw missing(key);
      if (!Array.isArray(v)) throw wrongType(key, v, 'a sequence');
      return v;
    },
  };
}

// A request as the native client would build it, or the failure text of building it.
function target(url) {
  let u;
  try {
    u = new URL(url);
  } catch {
    throw 'builder error';
  }
  if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname) {
    throw `builder error for url (${url})`;
  }
  return u;
}

function checkHeaders(headers) {
  for (const [name, value] of headers) {
    if (!TOKEN.test(name) || BAD_VALUE.test(value)) throw 'builder error';
  }
}

// Sends one request; resolves {status, rawHeaders, body}. Rejects with
// {stage: 'send' | 'read', text}.
function exchange(u, method, headers, body) {
  const raw = ['Host', u.host];
  for (const [name, value] of headers) {
    // Header values travel as UTF-8 bytes; Node writes header strings as Latin-1.
    raw.push(name, Buffer.from(value, 'utf8').toString('latin1'));
  }
  if (!headers.some(([name]) => name.toLowerCase() === 'accept')) raw.push('Accept', '*/*');
  if (body !== undefined) raw.push('Content-Length', String(body.length));
  const lib = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(u, { method, headers: raw, agent: false });
    req.on('error', () =>
      reject({ stage: 'send', text: `error sending request for url (${u.href})` }),
    );
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const { statusCode: status, rawHeaders } = res;
        resolve({ status, rawHeaders, body: Buffer.concat(chunks) });
      });
      res.on('error', () =>
        reject({ stage: 'read', text: `error decoding response body for url (${u.href})` }),
      );
    });
    req.end(body);
  });
}

// Name to value, lower-case names, the last printable value of a repeated name.
function collectResponseHeaders(rawHeaders) {
  const out = {};
  for (let i = 0; i < rawHeaders.length; i += 2) {
    if (PRINTABLE.test(rawHeaders[i + 1])) out[rawHeaders[i].toLowerCase()] = rawHeaders[i + 1];
  }
  return out;
}

// ApiResponse, keys in the program's order.
function apiResponse(res) {
  return {
    status: res.status,
    headers: collectResponseHeaders(res.rawHeaders),
    body_b64: res.body.toString('base64'),
  };
}

async function apiFetch(args) {
  const r = reader(args, 'api_fetch');
  const method = r.text('method');
  const url = r.text('url');
  const headers = r.headers('headers');
  const body = r.optionalText('body');
  if (!TOKEN.test(method)) throw 'invalid HTTP method';
  const u = target(url);
  checkHeaders(headers);
  let res;
  try {
    res = await exchange(u, method, headers, body === undefined ? undefined : Buffer.from(body));
  } catch (e) {
    throw e.text;
  }
  return apiResponse(res);
}

async function apiFetchBinary(args) {
  const r = reader(args, 'api_fetch_binary');
  const url = r.text('url');
  const headers = r.headers('headers');
  let res;
  try {
    const u = target(url);
    checkHeaders(headers);
    res = await exchange(u, 'GET', headers, undefined);
  } catch (e) {
    if (typeof e === 'string') throw `HTTP call failed: ${e}`;
    throw e.stage === 'send' ? `HTTP call failed: ${e.text}` : `read bytes: ${e.text}`;
  }
  let mime = 'application/octet-stream';
  for (let i = 0; i < res.rawHeaders.length; i += 2) {
    if (res.rawHeaders[i].toLowerCase() !== 'content-type') continue;
    if (PRINTABLE.test(res.rawHeaders[i + 1])) mime = res.rawHeaders[i + 1];
    break;
  }
  return { data_b64: res.body.toString('base64'), mime, status: res.status };
}

// The page writes canonical Base64 (btoa); anything else is refused as the program does.
function decodeFilePart(b64) {
  const bytes = Buffer.from(b64, 'base64');
  if (bytes.toString('base64') !== b64) throw 'bad base64: Invalid padding';
  return bytes;
}

const T = TOKEN.source.slice(1, -2); // TOKEN's character class
const MIME = new RegExp(
  `^(${T}+)/(${T}+)((?:\\s*;\\s*${T}+=(?:${T}+|"(?:[^"\\\\]|\\\\.)*"))*)\\s*$`,
);

function parseMime(text) {
  const m = MIME.exec(text);
  if (!m) throw 'bad mime: builder error';
  const params = m[3].replace(/;\s*([^=\s]+)=/g, (_, name) => `; ${name.toLowerCase()}=`);
  return `${m[1]}/${m[2]}`.toLowerCase() + params.replace(/^\s+/, '');
}

function dispositionName(name) {
  if (!/[\x00-\x20\x7f"`#%/<>?{}]|[^\x00-\x7f]/.test(name)) return `name="${name}"`;
  const encoded = [...Buffer.from(name, 'utf8')]
    .map((b) =>
      b < 0x21 || b > 0x7e || '"`#%/<>?{}'.includes(String.fromCharCode(b))
        ? '%' + b.toString(16).toUpperCase().padStart(2, '0')
        : String.fromCharCode(b),
    )
    .join('');
  return `name*=utf-8''${encoded}`;
}

const PART_FIELDS = { text: ['name', 'value'], file: ['name', 'filename', 'mime', 'data_b64'] };

// A part as the page writes it ({kind, fields…}), or as [kind, fields…].
function readPart(part) {
  const { part: texts } = TEXTS;
  const field = (v) => {
    if (typeof v !== 'string') throw fill(TEXTS.type, { value: describe(v), expected: 'a string' });
    return v;
  };
  const kindOf = (kind) => {
    if (typeof kind !== 'string') throw fill(texts.kind_type, { value: describe(kind) });
    if (!PART_FIELDS[kind]) throw fill(texts.kind_unknown, { kind });
    return kind;
  };
  if (Array.isArray(part)) {
    if (!part.length) throw texts.no_kind;
    const kind = kindOf(part[0]);
    const names = PART_FIELDS[kind];
    if (part.length - 1 !== names.length) {
      const variant = kind === 'file' ? 'File' : 'Text';
      throw fill(texts.length, { given: part.length - 1, variant, wanted: names.length });
    }
    return Object.fromEntries([['kind', kind], ...names.map((n, i) => [n, field(part[i + 1])])]);
  }
  if (part === null || typeof part !== 'object') throw fill(texts.not_a_part, { value: describe(part) });
  if (part.kind === undefined) throw texts.no_kind;
  const kind = kindOf(part.kind);
  for (const f of PART_FIELDS[kind]) {
    if (part[f] === undefined) throw fill(texts.no_field, { field: f });
    field(part[f]);
  }
  return part;
}

async function apiMultipart(args) {
  const r = reader(args, 'api_multipart');
  const method = r.text('method');
  const url = r.text('url');
  const headers = r.headers('headers');
  const parts = r.list('parts').map((p) => {
    try {
      return readPart(p);
    } catch (detail) {
      throw r.error('parts', detail);
    }
  });
  const boundary = Array.from({ length: 4 }, () => crypto.randomBytes(8).toString('hex')).join('-');
  const chunks = [];
  for (const p of parts) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; ${dispositionName(p.name)}`;
    let content;
    if (p.kind === 'file') {
      content = decodeFilePart(p.data_b64);
      const mime = parseMime(p.mime);
      // As the program writes it: line breaks percent-encoded, so none can end the header line.
      const filename = p.filename.replace(/[\\"]/g, '\\$&').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
      head += `; filename="${filename}"\r\nContent-Type: ${mime}`;
    } else {
      content = Buffer.from(p.value, 'utf8');
    }
    chunks.push(Buffer.from(head + '\r\n\r\n', 'utf8'), content, Buffer.from('\r\n'));
  }
  if (parts.length) chunks.push(Buffer.from(`--${boundary}--\r\n`));
  if (!TOKEN.test(method)) throw 'invalid HTTP method';
  const sent = headers.filter(([name]) => name.toLowerCase() !== 'content-type');
  sent.push(['Content-Type', `multipart/form-data; boundary=${boundary}`]);
  let res;
  try {
    const u = target(url);
    checkHeaders(sent);
    res = await exchange(u, method, sent, Buffer.concat(chunks));
  } catch (e) {
    if (typeof e === 'string') throw `HTTP call to backend failed: ${e}`;
    if (e.stage === 'send') throw `HTTP call to backend failed: ${e.text}`;
    throw `read response: ${e.text}`;
  }
  return apiResponse(res);
}

// TallyPrime as when it is not running; tests script the commands they need.
function tallyClosed(command) {
  return (args) => {
    const r = reader(args, command);
    const port = command === 'tally_companies_json' ? 9000 : r.port('port');
    if (command === 'tally_dispatch') {
      r.text('xml');
      r.u64('timeoutSecs', 900);
    }
    if (command === 'tally_reachable') return false;
    throw `Tally is not reachable on port ${port}. Is Tally Prime running?`;
  };
}

const commands = {
  api_fetch: apiFetch,
  api_fetch_binary: apiFetchBinary,
  api_multipart: apiMultipart,
  tally_reachable: tallyClosed('tally_reachable'),
  tally_dispatch: tallyClosed('tally_dispatch'),
  tally_list_companies: tallyClosed('tally_list_companies'),
  tally_companies_json: tallyClosed('tally_companies_json'),
  google_oauth(args) {
    const r = reader(args, 'google_oauth');
    r.text('clientId');
    r.text('scopes');
    throw 'google_oauth is not scripted in this test';
  },
  murva_set_session(args) {
    reader(args, 'murva_set_session').text('session');
    return null;
  },
};

module.exports = { commands, reader };
