// Start-up benchmark: the program against its floor, a bare GTK + WebKitGTK window showing a
// static page of the sign-in screen (floor.html: its markup, the program's stylesheets and
// fonts, no script). For each: the time from exec to the page's load, the time from exec to the
// sign-in screen drawn, and the memory (PSS) of the whole process tree once it is drawn; for the
// program also the time its page ran script before the client's first render (reported by the
// page probe of benchmark builds). Runs alternate; medians are compared.
//   node bench/startup/run.js PROGRAM BARE [RUNS]
// Both must be built with the service address http://127.0.0.1:18788 (and the update feed
// there too): the sign-in screen asks the service for its configuration as soon as it has
// been drawn, and the arrival of that request is the moment measured (the floor page asks for
// the same address as the background of its last element, when it is laid out to be drawn).
// Nothing leaves the machine. Prints result rows (see bench/table.js) on standard output.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { row } = require('../table');

const [program, bare, runsArg] = process.argv.slice(2);
const FLOOR_PAGE = path.join(__dirname, 'floor.html');
const RUNS = Number(runsArg || 7);
const SETTLE_MS = 1500;
const SERVICE_PORT = 18788;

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

// The stand-in service: notes when the sign-in screen's configuration request arrives and
// answers it empty, keeps the page probe's report; the update check hears "no update".
let drawnAt = null;
let probe = null;
const service = http.createServer((req, res) => {
  if (req.url.startsWith('/api/auth/config') && drawnAt === null) drawnAt = process.hrtime.bigint();
  if (req.url === '/__probe') {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => { probe = JSON.parse(body); });
  }
  const cors = {
    'Access-Control-Allow-Origin': req.headers.origin || '*',
    'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  };
  if (req.method === 'OPTIONS') {
    res.writeHead(204, cors).end();
  } else if (req.url.startsWith('/api/auth/config')) {
    res.writeHead(200, { ...cors, 'Content-Type': 'application/json' }).end('{}');
  } else {
    res.writeHead(204, cors).end();
  }
});

function once(binary, args = []) {
  return new Promise((resolve, reject) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-bench-start-'));
    drawnAt = null;
    probe = null;
    const t0 = process.hrtime.bigint();
    const child = spawn(binary, args, {
      stdio: ['ignore', 'pipe', 'ignore'],
      detached: true,
      env: {
        ...process.env,
        HOME: home,
        XDG_DATA_HOME: path.join(home, 'data'),
        XDG_CACHE_HOME: path.join(home, 'cache'),
        XDG_CONFIG_HOME: path.join(home, 'config'),
      },
    });
    let out = '';
    let loadedAt = null;
    let glProbe = null;  // the program's: what asking the machine's GL cost, and its choice
    const timer = setTimeout(() => { kill(); reject(new Error(`${binary}: not drawn in 30 s`)); }, 30000);
    function kill() { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* ended */ } }
    child.stdout.on('data', (d) => {
      out += d;
      const m = /loaded (\d+)/.exec(out);
      if (m) loadedAt = BigInt(m[1]);
      const gl = /renderer-probe (\d+) (on|off)/.exec(out);
      if (gl) glProbe = { ms: Number(gl[1]) / 1e6, acceleration: gl[2] };
    });
    const poll = setInterval(() => {
      if (loadedAt === null || drawnAt === null) return;
      clearInterval(poll);
      clearTimeout(timer);
      const ms = (at) => Number(at - t0) / 1e6;
      const result = { load: ms(loadedAt), drawn: ms(drawnAt) };
      setTimeout(() => {
        result.pss = pssKiB(child.pid);
        if (probe) {
          result.script = probe.script;
          result.split = { ...probe.scripts, 'up to the first render': probe.afterScripts };
          result.timeline = probe.timeline;
        }
        if (glProbe) result.glProbe = glProbe;
        kill();
        child.once('exit', () =>
          setTimeout(() => {
            fs.rmSync(home, { recursive: true, force: true });
            resolve(result);
          }, 1500));
      }, SETTLE_MS);
    }, 2);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  await new Promise((resolve) => service.listen(SERVICE_PORT, '127.0.0.1', resolve));
  const ours = [];
  const floor = [];
  const bareRun = () => once(bare, [FLOOR_PAGE]);
  await bareRun();  // warm the page cache for both
  for (let i = 0; i < RUNS; i++) {
    floor.push(await bareRun());
    ours.push(await once(program));
  }
  service.close();
  const m = (runs, key) => median(runs.map((r) => r[key]));
  for (const [who, runs] of [['program', ours], ['floor', floor]]) {
    console.error(`startup ${who}: ${JSON.stringify(runs)}`);
  }
  if (ours.every((r) => r.split)) {
    const parts = Object.keys(ours[0].split).map((k) => `${k} ${median(ours.map((r) => r.split[k] || 0)).toFixed(1)}`);
    console.error(`startup program: script before the first render, medians (ms): ${parts.join(', ')}`);
  }
  if (ours.every((r) => r.timeline)) {
    // Medians per script, in the order the parser handed them over.
    const at = (file, key) => median(ours.map((r) => (r.timeline[file] || {})[key]).filter((v) => v !== undefined));
    const files = [...new Set(ours.flatMap((r) => Object.keys(r.timeline)))]
      .sort((a, b) => at(a, 'seen') - at(b, 'seen'));
    const parts = files.map((f) => `${f} seen ${at(f, 'seen').toFixed(1)} ran ${at(f, 'ran').toFixed(1)}`);
    console.error(`startup program: per-script timeline, medians (ms since the document's start): ${parts.join('; ')}`);
  }
  if (ours.every((r) => r.glProbe)) {
    const choices = [...new Set(ours.map((r) => r.glProbe.acceleration))].join(', ');
    console.error(`startup program: the GL probe took ${median(ours.map((r) => r.glProbe.ms)).toFixed(2)} ms (median), GPU compositing ${choices}`);
  }
  if (ours.some((r) => r.script === undefined)) throw new Error(`${program}: no page probe report (not a MURVA_LOAD_PROBE build?)`);
  const floorLabel = 'bare GTK + WebKitGTK window, static sign-in page';
  row('start: exec to page load finished', m(ours, 'load'), 'ms', floorLabel, m(floor, 'load'), 'ratio<=1.30');
  row('start: exec to sign-in screen drawn', m(ours, 'drawn'), 'ms', floorLabel, m(floor, 'drawn'), 'ratio<=1.15');
  row('memory: PSS of the process tree, signed out', m(ours, 'pss') / 1024, 'MiB', floorLabel, m(floor, 'pss') / 1024, 'ratio<=1.25');
  row('page: script before the first render', m(ours, 'script'), 'ms', 'none (the floor runs no script)', '-');
})().catch((e) => { console.error(e); process.exit(1); });
