// Results the service did not take, and the end by a signal. The substitute service fails each
// command's first result post: the agent keeps the result and posts it again, and TallyPrime
// sees every command once. SIGTERM takes the road of a closed window: a result that TallyPrime
// holds still reaches the service before the end, and an idle program ends at once, with 0.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const desktop = require('../../dev/service/desktop.js');
const { start: startService } = require('../../dev/service/service.js');
const { startWorld, stopper, sleep, E2E_BINARY } = require('./e2e-helpers');
const { alive } = require('./driver');

const KESTREL = {
  email: 'finance@kestrelhome.example',
  password: 'kestrel-finance-2026',
  business: 'b-kestrel',
  company: 'Kestrel Home Goods Pvt Ltd',
};
const importXml = (number) => `<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>
<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>${KESTREL.company}</SVCURRENTCOMPANY>
</STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE><VOUCHER VCHTYPE="Credit Note" ACTION="Create">
<DATE>20260120</DATE><VOUCHERNUMBER>KHG/CN/${number}</VOUCHERNUMBER></VOUCHER></TALLYMESSAGE></REQUESTDATA>
</IMPORTDATA></BODY></ENVELOPE>`;

async function signInInSync(w) {
  await w.signIn(KESTREL.email, KESTREL.password);
  await w.until(() => desktop.inSync(w.service.state, KESTREL.business), 'the agent to hold the company');
}

test('a result post that fails is posted again; TallyPrime sees each command once', async (t) => {
  const w = await startWorld(t);
  await signInInSync(w);
  const before = w.tally.vouchers.length;
  const statuses = [503, 500, 429];
  const cmds = statuses.map((status, i) => {
    const cmd = desktop.enqueue(w.service.state, {
      business_id: KESTREL.business,
      xml: importXml(`000${i + 1}`),
    });
    w.service.state.addFault({
      method: 'POST',
      path: `/api/desktop/command-result/${cmd.id}`,
      status,
      times: 1,
    });
    return cmd;
  });
  await w.until(() => cmds.every((c) => c.status === 'done'), 'every result');
  for (const cmd of cmds) {
    assert.equal(cmd.result.error, null);
    assert.match(cmd.result.raw, /<CREATED>1<\/CREATED>/);
    const posts = w.requests({ path: `/api/desktop/command-result/${cmd.id}` });
    assert.equal(posts.length, 2, cmd.id);
    assert.equal(posts[1].body, posts[0].body, 'the same body again');
  }
  assert.equal(w.tally.vouchers.length - before, cmds.length);
});

// The whole program stands still (SIGSTOP, as a laptop's sleep stops it) for longer than a lease
// while TallyPrime holds a command; the lease lapses and the command goes back to the queue. Once
// the program goes on, its late result settles the command: the voucher is imported once.
test('stopped longer than a lease while TallyPrime holds a command: imported once', async (t) => {
  const w = await startWorld(t);
  await signInInSync(w);
  const state = w.service.state;
  state.settings.lease_ttl_ms = 8000;
  const pid = w.app.pid();
  const before = w.tally.vouchers.length;
  let leases = 0;
  const cmd = desktop.enqueue(state, {
    business_id: KESTREL.business,
    xml: importXml('0021'),
    onLease: () => {
      leases++;
      w.tally.setFault({ delayMs: 600000 });
    },
  });
  await w.until(() => w.tally.vouchers.length > before, 'TallyPrime to take the voucher in');
  process.kill(pid, 'SIGSTOP');
  try {
    await sleep(state.settings.lease_ttl_ms + 2000);
    // What the service's next request would do: the lapsed lease goes back to the queue.
    desktop.reclaimLapsed(state, KESTREL.business);
    assert.equal(cmd.status, 'queued');
    // TallyPrime answers while the program still stands still.
    w.tally.setFault(null);
    w.tally.release();
    await sleep(500);
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  await w.until(() => cmd.status === 'done', 'the late result');
  assert.match(cmd.result.raw, /<CREATED>1<\/CREATED>/);
  await sleep(6000); // a few cycles more: nothing is handed out or imported again
  assert.equal(w.tally.vouchers.length - before, 1, 'imported once');
  assert.equal(leases, 1);
  assert.equal(w.requests({ path: `/api/desktop/command-result/${cmd.id}` }).length, 1);
});

// The service refuses a command's result posts for longer than a lease while heartbeats pass:
// the command is handed out again, and the agent answers with the result it keeps instead of
// running it. Once the posts are taken, TallyPrime has seen the command once.
test('result posts refused until the lease lapses: TallyPrime receives the command once', async (t) => {
  const w = await startWorld(t);
  await signInInSync(w);
  const state = w.service.state;
  state.settings.lease_ttl_ms = 8000;
  const before = w.tally.vouchers.length;
  let leases = 0;
  const cmd = desktop.enqueue(state, {
    business_id: KESTREL.business,
    xml: importXml('0022'),
    onLease: () => leases++,
  });
  const path = `/api/desktop/command-result/${cmd.id}`;
  state.addFault({ method: 'POST', path, status: 503 });
  await w.until(() => leases >= 2, 'the command handed out again after its lease lapsed', 60000);
  state.faults.length = 0;
  await w.until(() => cmd.status === 'done', 'the result taken', 60000);
  assert.equal(cmd.result.error, null);
  assert.match(cmd.result.raw, /<CREATED>1<\/CREATED>/);
  await sleep(6000);
  assert.equal(w.tally.vouchers.length - before, 1, 'TallyPrime received it once');
  const bodies = new Set(w.requests({ path }).map((r) => JSON.parse(r.body).raw));
  assert.equal(bodies.size, 1, 'every post carried the one result');
});

test('SIGTERM inside a queued command lets its result reach the service, then ends', async (t) => {
  const w = await startWorld(t);
  await signInInSync(w);
  const pid = w.app.pid();
  const before = w.tally.vouchers.length;
  const cmd = desktop.enqueue(w.service.state, {
    business_id: KESTREL.business,
    xml: importXml('0009'),
    onLease: () => w.tally.setFault({ delayMs: 600000 }),
  });
  await w.until(() => w.tally.vouchers.length > before, 'TallyPrime to take the voucher in');
  process.kill(pid, 'SIGTERM');
  await sleep(2000);
  assert.ok(alive(pid), 'the program waits for the agent');
  assert.equal(cmd.status, 'leased');
  w.tally.setFault(null);
  w.tally.release();
  await w.until(() => !alive(pid), 'the program to end once the result is posted', 30000);
  assert.equal(cmd.status, 'done');
  assert.match(cmd.result.raw, /<CREATED>1<\/CREATED>/);
});

test('an idle SIGTERM ends the program within a few seconds with status 0', async (t) => {
  const onEnd = stopper(t);
  const service = await startService({ port: 18787 });
  onEnd(() => service.close());
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-signal-'));
  onEnd(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 }));
  const runtime = path.join(home, 'runtime');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const child = spawn(E2E_BINARY, [], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_RUNTIME_DIR: runtime,
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  onEnd(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await ended;
    await sleep(3000); // the web view's helpers outlive the program by a moment
  });
  // Up once its page has asked the service for something.
  const end = Date.now() + 60000;
  while (service.state.requests.length === 0) {
    assert.ok(Date.now() < end, 'the page to reach the service');
    assert.equal(child.exitCode, null, 'the program is running');
    await sleep(100);
  }
  child.kill('SIGTERM');
  const outcome = await Promise.race([ended, sleep(5000).then(() => 'still running')]);
  assert.deepEqual(outcome, { code: 0, signal: null });
});

// Threads and open descriptors of a process.
function usage(pid) {
  const threads = Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { threads, fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

test('a service that accepts and never answers holds no more requests than the bound', async (t) => {
  const w = await startWorld(t, { env: { MURVA_TEST_OPEN_REQUESTS: '4' } });
  await signInInSync(w);
  const pid = w.app.pid();
  await w.showing('Tally connected');
  // Every request to the service is held unanswered from now on, for longer than the test looks
  // (and no longer: the substitute's close waits for what it holds).
  w.service.state.addFault({ path: '/api/*', delay_ms: 90000 });
  const since = w.lastSeq();
  // The page's polls run every few seconds: four of its requests and the agent's one are held
  // well within this wait.
  await w.until(() => w.requests({ since, path: '/api/' }).length >= 5, 'five held requests');
  await sleep(5000);
  const at = usage(pid);
  const held = w.requests({ since, path: '/api/' }).length;
  await sleep(15000);
  const later = usage(pid);
  // Nothing more reached the service, and the process grew by no thread and no connection.
  assert.equal(w.requests({ since, path: '/api/' }).length, held);
  assert.ok(later.threads <= at.threads, `threads ${at.threads} -> ${later.threads}`);
  assert.ok(later.fds <= at.fds, `descriptors ${at.fds} -> ${later.fds}`);
  // Presence unheard of for three polls is unknown: the header claims no connection.
  const claimed = await w.ui(`() => Boolean(document.querySelector('[title="Tally is open and connected"]'))`);
  assert.equal(claimed, false);
  w.service.state.faults.length = 0;
});
