#!/usr/bin/env node
'use strict';
// node dev/service/server.js [--port N] [--host 127.0.0.1] [--web-root DIR]
// Runs the substitute service until interrupted and prints the demo sign-ins. With a built web
// root (node scripts/build-web.js src OUT; DIR is OUT/webroot) it serves the web client at its
// own origin too, and prints an approval link a browser can open.

const path = require('node:path');
const { start } = require('./service');

function args(argv) {
  const out = { port: 8787, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if ((a === '--port' || a === '--host') && i + 1 < argv.length) {
      out[a.slice(2)] = argv[++i];
    } else if (a === '--web-root' && i + 1 < argv.length) {
      out.webRoot = argv[++i];
    } else {
      throw new Error(
        `unknown argument ${a}; usage: server.js [--port N] [--host 127.0.0.1] [--web-root DIR]`,
      );
    }
  }
  out.port = Number(out.port);
  if (!Number.isInteger(out.port) || out.port < 0 || out.port > 65535) {
    throw new Error('bad --port');
  }
  return out;
}

// The substitute TallyPrime's companies that no business of the service holds, by GUID or by
// name: what a new sign-up can pick in the onboarding.
function freeCompanies(state) {
  const companies = require(path.join(__dirname, 'tally-companies.json'));
  const same = (a, b) => String(a || '').trim().toLowerCase() === String(b || '').trim().toLowerCase();
  const held = (c) =>
    [...state.bindings.values()].some((b) => b.company_guid === c.guid || same(b.company_name, c.name)) ||
    state.businesses.some((b) => same(b.name, c.name));
  return companies.filter((c) => !held(c)).map((c) => c.name);
}

// The link the approval e-mail of the first credit note waiting for finance would carry.
async function approvalLink(svc) {
  const doc = svc.state.documents.find((d) => d.status === 'pending_approval');
  if (!doc) return null;
  const res = await fetch(`${svc.url}/__dev/approval-links`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ doc_id: doc.id }),
  });
  if (!res.ok) return null;
  return svc.url + (await res.json()).path;
}

async function main() {
  const opts = args(process.argv.slice(2));
  const svc = await start(opts);
  // The demo passwords are the fixtures' own (they are stored hashed).
  const users = require(path.join(__dirname, 'fixtures', 'users.json'));
  console.log(`Murva substitute service on ${svc.url}`);
  console.log('Demo sign-ins:');
  for (const u of users) {
    console.log(`  ${u.role.padEnd(9)} ${u.email.padEnd(32)} ${u.password.padEnd(22)} ${u.name}`);
  }
  for (const name of freeCompanies(svc.state)) {
    console.log(
      `  sign-up   "Create an account" with any new e-mail and a password of 10 characters or more, then pick ${name} (no demo business holds it)`,
    );
  }
  if (opts.webRoot) {
    const link = await approvalLink(svc);
    if (link) console.log(`Approval link of an e-mail to finance (opens in a browser):\n  ${link}`);
  }
  const stop = () => svc.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
