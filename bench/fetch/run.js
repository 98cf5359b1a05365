// Page requests in the real window: a 1 KiB JSON answer and a 10 MiB binary from a loopback
// server, through api_fetch (the page decoding body_b64) against the page's own fetch to the
// same server. Rounds alternate the two ways; medians are compared. Then documents of 20 and
// 100 MiB opened while small requests go on, and the UI process's memory around them.
//   node bench/fetch/run.js PROGRAM [ROUNDS]
// PROGRAM is an automation build whose web root is bench/fetch/webroot and whose service
// address is http://127.0.0.1:18790, the server's (api_fetch reaches only the service). Needs a
// display.
// Result rows (bench/table.js) go to standard output, the split of the time to standard error.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../../tests/desktop/driver');
const { stat, tree, threads } = require('../procs');
const { row } = require('../table');

const SERVICE_PORT = 18790;
const [program, roundsArg] = process.argv.slice(2);
if (!program) {
  console.error('usage: node bench/fetch/run.js PROGRAM [ROUNDS]');
  process.exit(2);
}
const ROUNDS = Number(roundsArg || 11);
const SMALL_BATCH = 40;  // requests per timed sample: one 1 KiB request is below the clock's grain

// The page's own fetch carries this Origin and is refused without the grant (api_fetch ignores
// it). 127.0.0.1 counts as a trustworthy address, so the secure page's plain-http request to it
// is no blocked mixed content. Nothing is cached (no-store), and neither way needs a preflight.
const PAGE_ORIGIN = 'murva://localhost';

function smallJson() {
  const items = [];
  let text = '';
  for (let i = 0; ; i++) {
    items.push({ id: i, name: `Voucher ${i}`, amount: 1250.5 + i, paid: i % 2 === 0 });
    const next = JSON.stringify({ items, note: '' });
    if (next.length > 1024) break;
    text = next;
  }
  const body = JSON.parse(text);
  body.note = 'x'.repeat(1024 - text.length);
  return Buffer.from(JSON.stringify(body));
}

// The wall clock in milliseconds, as the page reads it (performance.timeOrigin + now()).
const wall = () => performance.timeOrigin + performance.now();

// Keeps, by path, when the last request arrived and when its answer's last byte was handed to
// the system.
function startServer(bodies) {
  const served = {};
  const server = http.createServer((req, res) => {
    const body = bodies[req.url];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const arrived = wall();
    res.writeHead(200, {
      'Content-Type': body.type,
      'Content-Length': body.bytes.length,
      'Cache-Control': 'no-store',
      'Access-Control-Allow-Origin': PAGE_ORIGIN,
    });
    res.end(body.bytes, () => { served[req.url] = { arrived, written: wall() }; });
  });
  return new Promise((resolve) =>
    server.listen(SERVICE_PORT, '127.0.0.1', () => resolve({ server, served, base: `http://127.0.0.1:${SERVICE_PORT}` })));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => (x < 10 ? x.toFixed(2) : x.toFixed(0));

const rssMiB = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// Documents of 20 and 100 MiB opened while the page asks for small things: the longest a small
// request waits (against the same request alone), and the UI process's memory at its peak and
// after 5 s at rest (against before).
async function documentRows(app, base) {
  const pid = app.pid();
  const lines = [];
  const alone = [];
  for (let i = 0; i < 21; i++) {
    alone.push(await app.run(`async (u) => { const t = performance.now(); await window.__NATIVE__.core.invoke('api_fetch', { method: 'GET', url: u, headers: {} }); return performance.now() - t; }`, `${base}/small.json`));
  }
  for (const mib of [20, 100]) {
    await new Promise((r) => setTimeout(r, 5000));
    const before = rssMiB(pid, 'VmRSS');
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');  // the peak starts again from now
    const r = await app.run(`(d, s) => window.bench.openWhileAsking(d, s)`, `${base}/doc${mib}.bin`, `${base}/small.json`);
    if (r.bytes !== mib << 20) throw new Error(`the ${mib} MiB document came with ${r.bytes} bytes`);
    const peak = rssMiB(pid, 'VmHWM');
    await new Promise((res) => setTimeout(res, 5000));
    const after = rssMiB(pid, 'VmRSS');
    row(`api_fetch while a ${mib} MiB document opens: longest wait`, Math.max(...r.waits), 'ms', 'the same request alone', median(alone), '-');
    row(`UI process RSS at its peak opening a ${mib} MiB document, over before`, peak - before, 'MiB', "the document's size", mib, 'ratio<=3');
    row(`UI process RSS 5 s after a ${mib} MiB document, over before`, after - before, 'MiB', '-', '-', 'value<32');
    lines.push(`fetch  ${mib} MiB document: opened in ${ms(r.openMs)} ms; ${r.waits.length} small requests meanwhile, median ${ms(median(r.waits))} ms; UI process RSS before ${before.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB, after ${after.toFixed(0)} MiB`);
  }
  return lines;
}

// Documents of 20 and 100 MiB opened as the web client opens one (MURVA_mediaBlobUrl: the
// bytes through api_fetch_binary into a Blob and its object URL), then read back through that
// URL: each process's peak RSS over its RSS before (the kernel's peak, reset just before), the
// web process's and the sum of every process's, against the document's size.
async function clientDocumentRows(app) {
  const lines = [];
  const procs = () => tree(app.pid()).map((pid) => ({ pid, name: (stat(pid) || { name: '?' }).name }));
  for (const mib of [20, 100]) {
    await new Promise((r) => setTimeout(r, 5000));
    const all = procs();
    const before = new Map(all.map((p) => [p.pid, rssMiB(p.pid, 'VmRSS')]));
    for (const p of all) fs.writeFileSync(`/proc/${p.pid}/clear_refs`, '5');
    const r = await app.run(`async (path) => {
      const t = performance.now();
      const url = await window.MURVA_mediaBlobUrl(path);
      const bytes = (await (await fetch(url)).arrayBuffer()).byteLength;
      URL.revokeObjectURL(url);
      return { bytes, ms: performance.now() - t };
    }`, `/doc${mib}.bin`);
    if (r.bytes !== mib << 20) throw new Error(`the ${mib} MiB document read back ${r.bytes} bytes`);
    const over = all.map((p) => ({ ...p, peak: rssMiB(p.pid, 'VmHWM') - before.get(p.pid) }));
    const web = over.filter((p) => /^WebKitWebProces/.test(p.name)).reduce((n, p) => n + p.peak, 0);
    const sum = over.reduce((n, p) => n + p.peak, 0);
    row(`web process RSS at its peak opening a ${mib} MiB document the client's way, over before`, web, 'MiB', "the document's size", mib, 'ratio<=3');
    row(`process tree RSS at its peaks opening a ${mib} MiB document the client's way (each process's peak, summed), over before`, sum, 'MiB', "the document's size", mib, 'ratio<=5');
    lines.push(`fetch  ${mib} MiB document the client's way (MURVA_mediaBlobUrl, read back): ${ms(r.ms)} ms; peak RSS over before by process: ` +
      over.map((p) => `${p.name} ${p.peak.toFixed(0)} MiB`).join(', '));
  }
  return lines;
}

// The 10 MiB binary as the web client asks for it: through its fetch shim, the Response it
// builds and that Response's bytes, against the page's own fetch to the same bytes.
async function shimRows(app, base) {
  const shim = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'bridge', 'fetch-shim.js'), 'utf8');
  await app.run('(source) => { (0, eval)(source); }', shim);
  const direct = [];
  const shimmed = [];
  const digests = new Set();
  for (let i = 0; i <= ROUNDS; i++) {
    const ways = i % 2 === 0 ? ['direct', 'shim'] : ['shim', 'direct'];
    for (const way of ways) {
      const url = way === 'shim' ? '/big.bin' : `${base}/big.bin`;
      const r = await app.run(`(u) => window.bench.${way}(u, 'bytes', 1)`, url);
      digests.add(r.digest);
      if (i > 0) (way === 'shim' ? shimmed : direct).push(r.ms);  // the first round warms up
    }
  }
  if (digests.size !== 1) throw new Error('the shim and the page read different bodies');
  row("the client's fetch through api_fetch: 10 MiB binary", median(shimmed), 'ms', "the page's own fetch, same bytes", median(direct), '-');
  return [`fetch  10 MiB binary through the client's fetch shim (api_fetch, its pieces decoded into the bytes, Response, arrayBuffer): ${shimmed.map(ms).join(', ')} ms; the page's own fetch: ${direct.map(ms).join(', ')} ms`];
}

// Wake-ups (voluntary context switches, all threads) of WebKit's network process over 200
// api_fetch calls of the 1 KiB answer, one after the other, against the same driver round trip
// making no call. The calls' requests do not go through that process, so it need not wake.
async function networkWakeups(app, url) {
  const network = tree(app.pid()).find((pid) => /^WebKitNetwork/.test((stat(pid) || { name: '' }).name));
  if (!network) throw new Error('no network process under the program');
  const wakeups = async (script, ...args) => {
    const sum = () => threads(network).reduce((n, t) => n + t.switches, 0);
    const before = sum();
    await app.run(script, ...args);
    return sum() - before;
  };
  const calls = [];
  const none = [];
  for (let i = 0; i < 5; i++) {
    none.push(await wakeups(`async () => 0`));
    calls.push(await wakeups(`async (u) => {
      for (let i = 0; i < 200; i++) await window.__NATIVE__.core.invoke('api_fetch', { method: 'GET', url: u, headers: {} });
    }`, url));
  }
  row('network process wake-ups over 200 api_fetch calls (1 KiB)', median(calls), 'wake-ups', 'the driver round trip alone', median(none), '-');
  return `fetch  network process wake-ups over 200 api_fetch calls: ${calls.join(', ')}; the round trip alone: ${none.join(', ')}`;
}

(async () => {
  const small = smallJson();
  const big = crypto.randomBytes(10 * 1024 * 1024);
  const { server, served, base } = await startServer({
    '/small.json': { type: 'application/json', bytes: small },
    '/big.bin': { type: 'application/octet-stream', bytes: big },
    '/doc20.bin': { type: 'application/pdf', bytes: crypto.randomBytes(20 << 20) },
    '/doc100.bin': { type: 'application/pdf', bytes: crypto.randomBytes(100 << 20) },
  });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-bench-fetch-'));
  const app = await launch({
    binary: program,
    env: { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') },
  });
  try {
    await app.run(`() => new Promise((resolve) => {
      const poll = () => (window.bench && window.__NATIVE__ ? resolve() : setTimeout(poll, 20));
      poll();
    })`);
    const cases = [
      { label: '1 KiB JSON', url: `${base}/small.json`, kind: 'json', reps: SMALL_BATCH, goal: 1.3 },
      { label: '10 MiB binary', url: `${base}/big.bin`, kind: 'bytes', reps: 1, goal: 2 },
    ];
    const lines = [];
    for (const c of cases) {
      const direct = [];
      const native = [];
      const digests = new Set();
      const once = async (way, into) => {
        const r = await app.run(`(u, k, n) => window.bench.${way}(u, k, n)`, c.url, c.kind, c.reps);
        digests.add(r.digest);
        r.served = served[new URL(c.url).pathname];
        into.push(r);
      };
      await once('direct', []);  // warm both ways up
      await once('native', []);
      for (let i = 0; i < ROUNDS; i++) {
        if (i % 2 === 0) {
          await once('direct', direct);
          await once('native', native);
        } else {
          await once('native', native);
          await once('direct', direct);
        }
      }
      if (digests.size !== 1) throw new Error(`${c.label}: the two ways read different bodies`);
      const d = median(direct.map((r) => r.ms));
      const n = median(native.map((r) => r.ms));
      const per = c.reps > 1 ? ` (${c.reps} requests)` : '';
      row(`api_fetch: ${c.label}${per}`, n, 'ms', "the page's own fetch, same bytes", d, `ratio<=${c.goal}`);
      const invoke = median(native.map((r) => r.invokeMs));
      const decode = median(native.map((r) => r.decodeMs));
      lines.push(`fetch  ${c.label} api_fetch split: invoke (request, Base64, hand-over to the page) ${ms(invoke)} ms, page decode ${ms(decode)} ms`);
      if (c.reps === 1) {
        // The split as rows: where the api_fetch time goes once the server has sent its last byte.
        const after = (rs, f) => median(rs.map(f));
        const label = `api_fetch: ${c.label}`;
        row(`${label}, from the server's last byte to the answer in the page (record)`, after(native, (r) => r.answered - r.served.written), 'ms',
          "the page's own fetch, from the last byte to its bytes", after(direct, (r) => r.ended - r.served.written));
        row(`${label}, the page's decoding after the answer (record)`, after(native, (r) => r.decodeMs), 'ms', '-', '-');
        row(`${label}, to the request's arrival at the server (record)`, after(native, (r) => r.served.arrived - r.asked), 'ms',
          "the page's own fetch, the same", after(direct, (r) => r.served.arrived - r.asked));
        // The invoke beside the server's clock: to the request's arrival (the page's call to
        // the native side and its request), the server's sending, and from its last byte to
        // the answer in the page (the rest of the transfer, the native side's Base64 and the
        // answer's crossing in pieces, the page half's joining and parsing).
        const part = (f) => ms(median(native.map(f)));
        lines.push(`fetch  ${c.label} api_fetch invoke beside the server: to the request ${part((r) => r.served.arrived - r.asked)} ms, ` +
          `the server sending ${part((r) => r.served.written - r.served.arrived)} ms, ` +
          `from its last byte to the answer in the page ${part((r) => r.answered - r.served.written)} ms`);
      }
    }
    lines.push(...(await shimRows(app, base)));
    lines.push(...(await clientDocumentRows(app)));
    lines.push(await networkWakeups(app, `${base}/small.json`));
    lines.push(...(await documentRows(app, base)));
    const evalBig = await app.run(`(u, n) => window.bench.evalAnswer(u, n)`, `${base}/big.bin`, 5);
    lines.push(`fetch  10 MiB binary: evaluating an answer script of the same size in the page alone ${ms(evalBig.ms)} ms (${(evalBig.chars / 1048576).toFixed(1)} MiB of Base64)`);
    const dec = await app.run(`(u, n) => window.bench.decoders(u, n)`, `${base}/big.bin`, 5);
    lines.push(`fetch  10 MiB binary page decoders: ${Object.entries(dec).map(([k, v]) => `${k} ${ms(v)} ms`).join(', ')}`);
    for (const line of lines) console.error(line);
  } finally {
    await app.quit();
    server.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
