'use strict';
// The desktop program's side of the page's backend requests, done in Node for the browser
// tests: the same argument checks, the same records (ApiResponse, BinaryResponse) and the same
// plain failure texts as the native commands. Each function throws a string to reject.
//
// Differences from the program, none of which the page can tell apart: redirects are not
// followed, methods go out in upper case (Node's client upper-cases them; so does the page),
// and malformed parts or Base64, which the page never writes, get shorter descriptions.

const http = require('node:http');
const https = require('node:https');
const crypto = require('node:crypto');

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const BAD_VALUE = /[\x00-\x08\x0a-\x1f\x7f]/;
const PRINTABLE = /^[\t\x20-\x7e]*$/;

function describe(v) {
  if (v === null) return 'null';
  if (typeof v === 'boolean') return `boolean \`${v}\``;
  if (typeof v === 'number') {
    return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  }
  if (typeof v === 'string') return `string ${JSON.stringify(v)}`;
  return Array.isArray(v) ? 'sequence' : 'map';
}

// The bridge's argument reading: an optional argument given as null counts as absent.
function reader(args, command) {
  const error = (key, detail) => `invalid args \`${key}\` for command \`${command}\`: ${detail}`;
  const get = (key) => (args[key] === undefined || args[key] === null ? undefined : args[key]);
  const missing = (key) => error(key, `command ${command} missing required key ${key}`);
  const wrongType = (key, v, expected) =>
    error(key, `invalid type: ${describe(v)}, expected ${expected}`);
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
    port(key) {
      const v = get(key);
      if (v === undefined) return 9000;
      if (!Number.isInteger(v)) throw wrongType(key, v, 'u16');
      if (v < 0 || v > 65535) throw error(key, `invalid value: ${describe(v)}, expected u16`);
      return v;
    },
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

function readPart(part) {
  if (part === null || typeof part !== 'object' || Array.isArray(part)) {
    throw `invalid type: ${describe(part)}, expected internally tagged enum MultipartPart`;
  }
  if (part.kind === undefined) throw 'missing field `kind`';
  const names = PART_FIELDS[part.kind];
  if (!names) throw `unknown variant ${describe(part.kind)}, expected \`text\` or \`file\``;
  for (const f of names) {
    if (part[f] === undefined) throw `missing field \`${f}\``;
    if (typeof part[f] !== 'string') throw `invalid type: ${describe(part[f])}, expected a string`;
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
      head += `; filename="${p.filename.replace(/[\\"\r\n]/g, '\\$&')}"\r\nContent-Type: ${mime}`;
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
    if (command === 'tally_dispatch') r.text('xml');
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
