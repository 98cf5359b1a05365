'use strict';
// Google's side of the Drive tab, faked for the browser tests: the Drive REST listing and
// downloads (routed in the page, so nothing leaves the machine), the token client of Google's
// sign-in script for a plain browser, and the desktop sign-in command answering with a code the
// substitute service will exchange.

const crypto = require('node:crypto');
const { request } = require('../dev/service-helpers');
const { makePdf } = require('../../dev/service/pdf');

const DRIVE = 'https://www.googleapis.com/drive/v3/';
const FOLDER_MIME = 'application/vnd.google-apps.folder';
const cors = { 'Access-Control-Allow-Origin': '*' };

// One Drive query as the page writes it: a quoted parent, optionally the folder-only term.
const QUERY = /^'((?:[^'\\]|\\.)*)' in parents( and mimeType='application\/vnd\.google-apps\.folder')? and trashed=false$/;

// items: parent id -> list of {id, name, mimeType?, modifiedTime?}; bodies: file id -> Buffer.
// Every request lands in fake.log as {kind, token, parent?, pageToken?, id?}; fake.fail maps a
// file id to the status its next download answers with.
async function fakeDrive(page, { items = {}, bodies = {} } = {}) {
  const fake = { items, bodies, log: [], fail: new Map() };
  const answer = (route, status, body, headers = {}) =>
    route.fulfill({ status, headers: { ...cors, ...headers }, body });
  await page.route(`${DRIVE}**`, async (route) => {
    const req = route.request();
    if (req.method() === 'OPTIONS') return answer(route, 204, '', { 'Access-Control-Allow-Headers': 'authorization' });
    const url = new URL(req.url());
    const token = (/^Bearer (.+)$/.exec(req.headers().authorization || '') || [])[1] || '';
    const rest = url.pathname.slice('/drive/v3/'.length);
    if (rest === 'files') {
      const m = QUERY.exec(url.searchParams.get('q') || '');
      const entry = { kind: 'list', token, q: url.searchParams.get('q'), pageToken: url.searchParams.get('pageToken') };
      fake.log.push(entry);
      if (!m) return answer(route, 400, JSON.stringify({ error: { message: 'Invalid Value' } }));
      entry.parent = m[1].replace(/\\(.)/g, '$1');
      const all = (fake.items[entry.parent] || [])
        .filter((f) => !m[2] || f.mimeType === FOLDER_MIME)
        .sort((a, b) => (b.mimeType === FOLDER_MIME) - (a.mimeType === FOLDER_MIME) || a.name.localeCompare(b.name));
      const size = Number(url.searchParams.get('pageSize')) || 100;
      const from = Number(entry.pageToken || 0);
      const body = { files: all.slice(from, from + size) };
      if (from + size < all.length) body.nextPageToken = String(from + size);
      return answer(route, 200, JSON.stringify(body), { 'Content-Type': 'application/json' });
    }
    const id = decodeURIComponent(rest.slice('files/'.length));
    fake.log.push({ kind: 'download', token, id, alt: url.searchParams.get('alt') });
    if (fake.fail.has(id)) {
      const status = fake.fail.get(id);
      fake.fail.delete(id);
      return answer(route, status, 'no');
    }
    if (!fake.bodies[id]) return answer(route, 404, 'not found');
    return answer(route, 200, fake.bodies[id], { 'Content-Type': 'application/pdf' });
  });
  fake.downloads = () => fake.log.filter((e) => e.kind === 'download').map((e) => e.id);
  fake.lists = () => fake.log.filter((e) => e.kind === 'list');
  return fake;
}

const pdf = (heading, number) =>
  makePdf([`# ${heading}`, `Debit note no: ${number}`, `Against invoice: INV-${number}`, 'Total: INR 1180.00']);
const unreadable = () => Buffer.from('%PDF-1.4\n% scanned image only\n%%EOF\n');

// Google's sign-in script as the Drive tab uses it in a browser: each token request is logged
// in window.__driveTok.asked (its prompt) and answered with window.__driveTok.token.
const tokenClientScript = (token) => `(() => {
  window.__driveTok = { token: ${JSON.stringify(token)}, asked: [] };
  window.google = { accounts: { oauth2: { initTokenClient(config) {
    return { requestAccessToken(options) {
      window.__driveTok.asked.push(options && options.prompt);
      setTimeout(() => config.callback({ access_token: window.__driveTok.token, expires_in: 3599 }), 0);
    } };
  } } } };
})();`;

// The desktop sign-in command: Google's consent for `email`, as the loopback listener gets it.
function desktopSignIn(h, email) {
  return async (args) => {
    const verifier = crypto.randomBytes(64).toString('base64url');
    const redirect = 'http://127.0.0.1:49152';
    const r = await request(h.service.url, 'POST', '/__dev/google-codes', {
      body: {
        email,
        code_challenge: crypto.createHash('sha256').update(verifier).digest('base64url'),
        redirect_uri: redirect,
        scope: args.scopes,
      },
    });
    return { code: r.body.code, code_verifier: verifier, redirect_uri: redirect };
  };
}

// The business's Drive record on the service, set after a reset (seeded times would be moved).
function setDrive(h, rec) {
  h.service.state.drive = [{ classifications: {}, ingested_file_ids: [], ...rec }];
}

module.exports = { fakeDrive, pdf, unreadable, tokenClientScript, desktopSignIn, setDrive, FOLDER_MIME };
