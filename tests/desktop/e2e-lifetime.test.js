// The program's life in the window: closing it while the agent is inside a queued TallyPrime
// command lets the command's result reach the service before the process ends; a later start
// hands over to the program that runs (by the lock in the runtime folder, or by the session bus)
// and brings its window back when it was closed. TallyPrime takes the voucher in and holds its
// answer until the test releases it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const desktop = require('../../dev/service/desktop.js');
const { startWorld, sleep, sessionBus, E2E_BINARY } = require('./e2e-helpers');
const { alive } = require('./driver');

const KESTREL = {
  email: 'finance@kestrelhome.example',
  password: 'kestrel-finance-2026',
  business: 'b-kestrel',
  company: 'Kestrel Home Goods Pvt Ltd',
};
const IMPORT = `<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>
<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>${KESTREL.company}</SVCURRENTCOMPANY>
</STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE><VOUCHER VCHTYPE="Credit Note" ACTION="Create">
<DATE>20260120</DATE><VOUCHERNUMBER>KHG/CN/0001</VOUCHERNUMBER></VOUCHER></TALLYMESSAGE></REQUESTDATA>
</IMPORTDATA></BODY></ENVELOPE>`;

// The program's processes started with this home folder (with `children`, also the web
// view's own, which outlive it by a moment).
function programsOf(home, { children = false } = {}) {
  const names = children ? ['murva', 'WebKitWebProces', 'WebKitNetworkPr'] : ['murva'];
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!names.includes(fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim())) continue;
      if (fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) {
        found.push(Number(entry));
      }
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// Whether the main window is on the screen.
const windowShown = () =>
  /Map State: IsViewable/.test(execFileSync('xwininfo', ['-name', 'Murva AI'], { encoding: 'utf8' }));

// Starts the program once more, as a user would, and gives its exit status and what it wrote
// on standard error.
function startAgain(env) {
  const child = spawn(E2E_BINARY, [], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the later start is still running: ${stderr}`));
    }, 30000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stderr });
    });
  });
}

async function signInInSync(w) {
  await w.signIn(KESTREL.email, KESTREL.password);
  await w.until(() => desktop.inSync(w.service.state, KESTREL.business), 'the agent to hold the company');
}

// Queues an import for the agent; TallyPrime takes the voucher in and holds its answer.
async function heldImport(w) {
  const before = w.tally.vouchers.length;
  const cmd = desktop.enqueue(w.service.state, {
    business_id: KESTREL.business,
    xml: IMPORT,
    onLease: () => w.tally.setFault({ delayMs: 600000 }),
  });
  await w.until(() => w.tally.vouchers.length > before, 'TallyPrime to take the voucher in');
  assert.equal(cmd.status, 'leased');
  return cmd;
}

// The driver no longer knows a window that was closed and shown again: the test ends the
// program itself, and its home folder goes once nothing of it writes there any more.
async function endProgram(w, pid) {
  process.kill(pid, 'SIGTERM');
  await w.until(() => programsOf(w.home, { children: true }).length === 0, 'the program to end');
}

function answerImport(w) {
  w.tally.setFault(null);
  w.tally.release();
}

// A closed window is gone at once; the process stays while TallyPrime holds the answer.
async function closeInsideTheCommand(w, pid, cmd) {
  const closed = w.app.closeWindow();
  await w.until(() => !windowShown(), 'the window to disappear');
  await sleep(2000);
  assert.ok(alive(pid), 'the program waits for the agent');
  assert.equal(cmd.status, 'leased');
  return closed;
}

test('closing the window inside a queued command posts its result, then ends', async (t) => {
  const w = await startWorld(t);
  await signInInSync(w);
  const pid = w.app.pid();
  const cmd = await heldImport(w);
  const closed = await closeInsideTheCommand(w, pid, cmd);

  answerImport(w);
  await w.until(() => !alive(pid), 'the program to end once the result is posted');
  await closed;
  assert.equal(cmd.status, 'done');
  assert.equal(cmd.result.error, null);
  assert.match(cmd.result.raw, /<CREATED>1<\/CREATED>/);
  // Its home folder goes once nothing of the program writes there any more.
  await w.until(() => programsOf(w.home, { children: true }).length === 0, 'the web processes to end');
});

test('a later start hands over to the program that runs and brings its window back', async (t) => {
  const w = await startWorld(t);
  await signInInSync(w);
  const pid = w.app.pid();

  const since = w.lastSeq();
  assert.equal((await startAgain(w.env)).code, 0);
  assert.deepEqual(programsOf(w.home), [pid]);
  // One agent: the one that runs has its binding and only reports in; a new one would ask.
  await w.until(
    () => w.requests({ since, path: '/api/desktop/heartbeat' }).length >= 3,
    'three more heartbeats',
  );
  assert.equal(w.requests({ since, path: '/api/desktop/binding' }).length, 0);

  const cmd = await heldImport(w);
  await closeInsideTheCommand(w, pid, cmd);
  assert.equal((await startAgain(w.env)).code, 0);
  await w.until(() => windowShown(), 'the window to come back');
  answerImport(w);
  await w.until(() => cmd.status === 'done', 'the result');

  // The end was called off: the program goes on, its agent reporting in.
  const after = w.lastSeq();
  await w.until(
    () => w.requests({ since: after, path: '/api/desktop/heartbeat' }).length >= 2,
    'heartbeats after the result',
  );
  assert.deepEqual(programsOf(w.home), [pid]);
  assert.ok(windowShown());
  await endProgram(w, pid);
});

test('on a session bus the later start hands over by the application id, silently', async (t) => {
  // A bus of the test's own, with no services to start on demand.
  const address = await sessionBus(t);

  const w = await startWorld(t, { env: { DBUS_SESSION_BUS_ADDRESS: address } });
  await signInInSync(w);
  const pid = w.app.pid();
  const cmd = await heldImport(w);
  await closeInsideTheCommand(w, pid, cmd);
  // Another runtime folder: only the bus can tell that the program runs.
  const elsewhere = path.join(w.home, 'runtime-elsewhere');
  fs.mkdirSync(elsewhere, { mode: 0o700 });
  // It hands over in silence: no warning of GLib's on its way out. (This bus has no
  // accessibility service, which a desktop session's has: GTK's bridge to it stays off.)
  const later = await startAgain({ ...w.env, XDG_RUNTIME_DIR: elsewhere, NO_AT_BRIDGE: '1' });
  assert.deepEqual(later, { code: 0, stderr: '' });
  await w.until(() => windowShown(), 'the window to come back');
  // The window is the application id's, so a desktop entry named after the id matches it.
  const props = execFileSync('xprop', ['-name', 'Murva AI', 'WM_CLASS', '_GTK_APPLICATION_ID'], {
    encoding: 'utf8',
  });
  assert.match(props, /^WM_CLASS\(STRING\) = "ai\.murva\.desktop", "Ai\.murva\.desktop"$/m);
  assert.match(props, /^_GTK_APPLICATION_ID\(UTF8_STRING\) = "ai\.murva\.desktop"$/m);
  answerImport(w);
  await w.until(() => cmd.status === 'done', 'the result');
  assert.deepEqual(programsOf(w.home), [pid]);
  await endProgram(w, pid);
});
