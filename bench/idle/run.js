// Idle: what the program costs while nobody works in it, as CPU time per hour and wake-ups per
// second of its whole process tree (the program and every process under it), against the floor,
// the bare window of the start-up benchmark showing its static sign-in page. The program is
// measured signed out with its window unfocused, signed in as a finance user on the debit notes
// (an overdue SLA pill among them) with the window focused and unfocused, and with the window
// hidden; each for a window of SECONDS after a settling pause, scaled to an hour.
//   node bench/idle/run.js PROGRAM BARE X_WINDOW [SECONDS]
// PROGRAM is an automation build of the real web root whose service address is
// http://127.0.0.1:18791 (the substitute service is started there); BARE is bench_bare_window,
// X_WINDOW bench_x_window, which takes the focus away (to no window) and gives it back, and hides
// and shows a window. Needs an X display without a window manager (a virtual one). Result rows
// (bench/table.js) go to standard output, the figures by process and thread name to standard
// error.
//
// CPU is user and system time from /proc/PID/stat, which keeps the time of ended threads. A
// wake-up is a voluntary context switch (the thread slept and was woken); those are counted per
// thread, read every 100 ms, so a thread that starts and ends between two readings is missed.
// The details give both, CPU and wake-ups, for each process/thread name.
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../../tests/desktop/driver');
const { start: startService } = require('../../dev/service/service.js');
const { pageWaits } = require('../page-waits');
const { stat, tree, threads: threadsOf } = require('../procs');
const { row } = require('../table');

const SERVICE_PORT = 18791;
const FINANCE = ['finance@kestrelhome.example', 'kestrel-finance-2026'];
const FLOOR_PAGE = path.join(__dirname, '..', 'startup', 'floor.html');
const [program, bare, xWindow, secondsArg] = process.argv.slice(2);
if (!program || !bare || !xWindow) {
  console.error('usage: node bench/idle/run.js PROGRAM BARE X_WINDOW [SECONDS]');
  process.exit(2);
}
const SECONDS = Number(secondsArg || 60);
const SETTLE_MS = 5000;  // after each change: reads, transitions and the collector settle
const SAMPLE_MS = 100;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const x = (...args) => execFileSync(xWindow, args.map(String), { encoding: 'utf8' }).trim();

// One reading: CPU ticks by process; voluntary switches, CPU ticks and name ("process/thread") by
// thread.
function reading(root) {
  const cpu = new Map();
  const threads = new Map();
  for (const pid of tree(root)) {
    const s = stat(pid);
    if (!s) continue;
    cpu.set(pid, Number(s.fields[11]) + Number(s.fields[12]));
    for (const t of threadsOf(pid)) {
      threads.set(`${pid}/${t.tid}`, { name: `${s.name}/${t.name}`, switches: t.switches, ticks: t.ticks });
    }
  }
  return { cpu, threads };
}

// CPU seconds per hour and wake-ups per second of the tree over SECONDS; processes and threads
// that appear meanwhile count from zero, those that end with their last reading.
async function measure(root) {
  const first = reading(root);
  const last = { cpu: new Map(first.cpu), threads: new Map(first.threads) };
  const started = process.hrtime.bigint();
  const end = started + BigInt(SECONDS * 1e9);
  while (process.hrtime.bigint() < end) {
    await sleep(SAMPLE_MS);
    const now = reading(root);
    for (const [k, v] of now.cpu) last.cpu.set(k, v);
    for (const [k, v] of now.threads) last.threads.set(k, v);
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  let ticks = 0;
  for (const [pid, v] of last.cpu) ticks += v - (first.cpu.get(pid) || 0);
  const byName = {};
  let switches = 0;
  for (const [tid, v] of last.threads) {
    const before = first.threads.get(tid) || { switches: 0, ticks: 0 };
    const n = v.switches - before.switches;
    switches += n;
    const sum = byName[v.name] || (byName[v.name] = { switches: 0, ticks: 0 });
    sum.switches += n;
    sum.ticks += v.ticks - before.ticks;
  }
  const perHour = (t) => (t / TICKS / seconds) * 3600;
  // Per thread name: wake-ups per second and CPU seconds per hour (a thread that ended between
  // two readings is missing here, though its process's time counts in the total).
  const byThread = Object.entries(byName)
    .map(([k, v]) => [k, { wakeups: Math.round(v.switches / seconds), cpu: Math.round(perHour(v.ticks) * 10) / 10 }])
    .filter(([, v]) => v.wakeups > 0 || v.cpu > 0)
    .sort((a, b) => b[1].cpu - a[1].cpu || b[1].wakeups - a[1].wakeups);
  return { cpuPerHour: perHour(ticks), wakeups: switches / seconds, byThread };
}

// The bare window, at rest on its page.
async function floor(home) {
  const child = spawn(bare, [FLOOR_PAGE], {
    stdio: ['ignore', 'pipe', 'ignore'],
    detached: true,
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config') },
  });
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the bare window did not load in 30 s')), 30000);
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        if (/loaded \d+/.test(out)) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    await sleep(SETTLE_MS);
    return await measure(child.pid);
  } finally {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // ended
    }
    await sleep(1500);  // its web processes end a moment after it
  }
}

const PRELUDE = pageWaits(50);

(async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-bench-idle-'));
  const results = {};
  const service = await startService({ port: SERVICE_PORT });
  try {
    fs.mkdirSync(path.join(home, 'bare'));
    results.floor = await floor(path.join(home, 'bare'));
    const app = await launch({
      binary: program,
      env: { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') },
    });
    try {
      const ui = (fn, ...args) => app.run(`async (...args) => { ${PRELUDE}; return (${fn})(...args); }`, ...args);
      const focus = async (has) => {
        x(has ? 'focus' : 'unfocus');
        await ui(`(has) => wait(() => document.hasFocus() === has, 'the window focus')`, has);
        await sleep(SETTLE_MS);
      };
      // The sign-in screen as it opens: its e-mail field has the focus (and, with the window's,
      // a blinking caret).
      await ui(`() => wait(() => find('button[type=submit]', 'Sign in'), 'the sign-in screen')`);
      await focus(false);
      results.signedOutUnfocused = await measure(app.pid());
      await focus(true);
      await ui(`async (email, password) => {
        fill('input[placeholder="you@yourcompany.com"]', email);
        fill('input[type=password]', password);
        find('button[type=submit]', 'Sign in').click();
        (await wait(() => find('.tabs .tab', 'Debit notes'), 'the finance workspace')).click();
        await wait(() => find('.sla-over'), 'an overdue pill on the debit notes');
        return true;
      }`, ...FINANCE);
      await sleep(SETTLE_MS);
      results.signedInFocused = await measure(app.pid());
      await focus(false);
      results.signedInUnfocused = await measure(app.pid());
      await focus(true);
      const id = x('find', app.pid());
      x('hide', id);
      await ui(`() => wait(() => document.hidden, 'the page hidden')`);
      await sleep(SETTLE_MS);
      results.hidden = await measure(app.pid());
      x('show', id);
    } finally {
      await app.quit();
    }
  } finally {
    await service.close();
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
  }
  for (const [what, r] of Object.entries(results)) {
    const parts = r.byThread.map(([k, v]) => `${k} ${v.cpu} s/h ${v.wakeups}/s`);
    console.error(`idle ${what}: ${r.cpuPerHour.toFixed(1)} s/h, ${r.wakeups.toFixed(1)} wake-ups/s; ` +
      `by process/thread (CPU s/h, wake-ups/s): ${parts.join(', ')}`);
  }
  const anchor = 'the bare window';
  const f = results.floor;
  for (const [key, what, cpuGoal, wakeGoal] of [
    ['signedOutUnfocused', 'signed out, window unfocused', 'value<=30', '-'],
    ['signedInFocused', 'signed in on Debit notes, window focused', 'value<=120', 'value<=150'],
    ['signedInUnfocused', 'signed in on Debit notes, window unfocused', 'value<=100', '-'],
    ['hidden', 'signed in, window hidden', 'value<=30', '-'],
  ]) {
    const r = results[key];
    row(`idle: ${what}, CPU of the process tree`, r.cpuPerHour, 's/h', anchor, f.cpuPerHour, cpuGoal);
    row(`idle: ${what}, wake-ups of the process tree`, r.wakeups, '/s', anchor, f.wakeups, wakeGoal);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
