// Start-up benchmark: time from exec to the start page's load, and the memory (PSS) of the
// whole process tree once loaded, for the program against a bare GTK + WebKitGTK window that
// loads the same embedded page. Runs alternate; medians are compared.
//   node bench/startup/run.js PROGRAM BARE [RUNS]
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');

const [program, bare, runsArg] = process.argv.slice(2);
const RUNS = Number(runsArg || 7);
const SETTLE_MS = 1500;

function descendants(pid) {
  const all = [pid];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) all.push(...descendants(Number(entry)));
    } catch { /* gone */ }
  }
  return all;
}

function pssKiB(pid) {
  let total = 0;
  for (const p of descendants(pid)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
  }
  return total;
}

function once(binary) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(binary, [], { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
    let out = '';
    const timer = setTimeout(() => { kill(); reject(new Error(`${binary}: no load`)); }, 30000);
    function kill() { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* ended */ } }
    child.stdout.on('data', (d) => {
      out += d;
      const m = /loaded (\d+)/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      const ms = Number(BigInt(m[1]) - t0) / 1e6;
      child.stdout.removeAllListeners('data');
      setTimeout(() => {
        const pss = pssKiB(child.pid);
        kill();
        child.once('exit', () => setTimeout(() => resolve({ ms, pss }), 1500));
      }, SETTLE_MS);
    });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const ours = [];
  const floor = [];
  await once(bare);  // warm the page cache for both
  for (let i = 0; i < RUNS; i++) {
    floor.push(await once(bare));
    ours.push(await once(program));
  }
  const o = { ms: median(ours.map((r) => r.ms)), pss: median(ours.map((r) => r.pss)) };
  const f = { ms: median(floor.map((r) => r.ms)), pss: median(floor.map((r) => r.pss)) };
  console.log(`startup  exec→load: program ${o.ms.toFixed(0)} ms, bare web view ${f.ms.toFixed(0)} ms, ratio ${(o.ms / f.ms).toFixed(2)}x (goal ≤ 1.10x)`);
  console.log(`startup  PSS of the process tree: program ${(o.pss / 1024).toFixed(0)} MiB, bare web view ${(f.pss / 1024).toFixed(0)} MiB, ratio ${(o.pss / f.pss).toFixed(2)}x (goal ≤ 1.10x)`);
})().catch((e) => { console.error(e); process.exit(1); });
