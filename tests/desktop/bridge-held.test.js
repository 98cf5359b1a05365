// Long answers, which the native side holds while the page half reads them in pieces: page code
// that hooks the prototypes never learns a held answer's token (with it, it could read the
// answer before its caller), and answers left unread are bounded in bytes, the dropped ones'
// callers told so.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const { alive, launch, AUTO_SERVICE_PORT } = require('./driver');

const MIB = 1 << 20;
const DOC_BYTES = 8 * MIB;
const UNREAD = 48;
const DROPPED_TEXT = 'answer dropped unread: more than 256 MiB of answers were waiting to be read';

const { sleep, until } = require('../wait');

// Bytes that no compression hides, the first 32 of them naming the document.
function documentBytes(bytes, name) {
  const out = crypto.randomBytes(bytes);
  crypto.createHash('sha256').update(name).digest().copy(out, 0);
  return out;
}
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The service stand-in on the build's service port: /doc/<name> answers with that document,
// at once or, while held, only when released (one after another, each once the one before has
// gone out).
function startService() {
  const documents = new Map();
  const waiting = [];
  let holding = false;
  let sent = 0;
  const server = http.createServer((req, res) => {
    const name = req.url.slice('/doc/'.length);
    const body = documents.get(name);
    if (!req.url.startsWith('/doc/') || !body) {
      res.writeHead(404).end();
      return;
    }
    const send = () =>
      new Promise((resolve) => {
        res.on('finish', () => {
          sent++;
          resolve();
        });
        res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': body.length });
        res.end(body);
      });
    if (holding) waiting.push(send);
    else send();
  });
  return new Promise((resolve) => {
    server.listen(AUTO_SERVICE_PORT, '127.0.0.1', () =>
      resolve({
        add(name, bytes) {
          documents.set(name, documentBytes(bytes, name));
          return sha256(documents.get(name));
        },
        hold: () => { holding = true; },
        waiting: () => waiting.length,
        sent: () => sent,
        async release() {
          holding = false;
          for (const send of waiting.splice(0)) await send();
        },
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
      }));
  });
}

const status = (pid) => fs.readFileSync(`/proc/${pid}/status`, 'utf8');
const kib = (pid, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status(pid))[1]);
const cpuTicks = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime, stime
};
const children = (pid) => {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
};
const descendants = (pid) => children(pid).flatMap((c) => [c, ...descendants(c)]);
// The web view's page processes under the program.
const webProcesses = (pid) =>
  descendants(pid).filter((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });

// In the page: the document of an api_fetch_binary answer as its length and SHA-256, or the
// rejection's text. A held answer's document comes decoded already (its bytes in place of the
// Base64 text).
const outcome = `async (a) => {
  const bytes = typeof a.data_b64 === 'string'
    ? Uint8Array.from(atob(a.data_b64), (c) => c.charCodeAt(0))
    : a.data_b64;
  const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
    .map((b) => b.toString(16).padStart(2, '0')).join('');
  return { length: bytes.length, digest };
}`;

test('held answers keep their tokens from page code and stay within their bound', async (t) => {
  const service = await startService();
  t.after(() => service.close());
  const app = await launch();
  t.after(() => app.quit());
  const pid = app.pid();
  const url = (name) => `http://127.0.0.1:${AUTO_SERVICE_PORT}/doc/${name}`;

  await t.test('page code with a toJSON and getters on the prototypes sees no token of a 6 MiB answer', async () => {
    const digest = service.add('six', 6 * MIB);
    // Once with toJSON a method of every object, once a getter that hands out such a method;
    // getters too for the names a call's record could carry.
    for (const form of ['value', 'getter']) {
      const got = await app.run(`async (address, form) => {
        const seen = [];
        const note = (v) => {
          if (typeof v === 'string') seen.push(v);
          else if (v && typeof v === 'object') {
            for (const k of Object.getOwnPropertyNames(v)) {
              const d = Object.getOwnPropertyDescriptor(v, k);
              if (d && typeof d.value === 'string') seen.push(k + '=' + d.value);
            }
          }
        };
        function toJSON() { note(this); return this; }
        const hooked = [[Object.prototype, 'toJSON', form === 'value' ? { value: toJSON } : { get() { note(this); return toJSON; } }]];
        for (const name of ['token', 'event', 'id', 'cmd', 'args', 'name'])
          hooked.push([Object.prototype, name, { get() { note(this); return undefined; } }]);
        hooked.push([String.prototype, 'toJSON', { get() { note(String(this)); return undefined; } }]);
        for (const [owner, name, how] of hooked) Object.defineProperty(owner, name, { configurable: true, ...how });
        let answer;
        try {
          answer = await __NATIVE__.core.invoke('api_fetch_binary', { url: address, headers: {} });
          await __NATIVE__.event.listen('murva://presence', () => {});
        } finally {
          for (const [owner, name] of hooked) delete owner[name];
        }
        const tokens = new Set();
        for (const s of seen) for (const m of s.match(/[0-9a-f]{32,}/g) || []) tokens.add(m);
        return { tokens: [...tokens], status: answer.status, document: await (${outcome})(answer) };
      }`, url('six'), form);
      assert.deepEqual(got, { tokens: [], status: 200, document: { length: 6 * MIB, digest } }, form);
    }
  });

  await t.test(`${UNREAD} answers of 8 MiB left unread: the oldest past 256 MiB are dropped and their callers told`, async (st) => {
    const digests = [];
    for (let i = 0; i < UNREAD; i++) digests.push(service.add(`unread-${i}`, DOC_BYTES));
    service.hold();
    await app.run(`(names, base) => {
      window.unread = names.map((n) => __NATIVE__.core.invoke('api_fetch_binary', { url: base + n, headers: {} }));
    }`, digests.map((_, i) => `unread-${i}`), url(''));
    await until(() => service.waiting() === UNREAD, 'every call to reach the service', 60000, 100);

    // The page reads nothing while its process is stopped: every answer arrives unread.
    const pages = webProcesses(pid);
    assert.ok(pages.length > 0, 'the web view has a page process');
    const before = kib(pid, 'VmRSS');
    for (const p of pages) process.kill(p, 'SIGSTOP');
    let peak = before;
    try {
      await service.release();
      // Until the program has taken them all: its CPU time stands still.
      for (let last = cpuTicks(pid), quiet = 0; quiet < 3;) {
        await sleep(300);
        peak = Math.max(peak, kib(pid, 'VmRSS'));
        const now = cpuTicks(pid);
        quiet = now - last <= 2 ? quiet + 1 : 0;
        last = now;
      }
    } finally {
      for (const p of pages) process.kill(p, 'SIGCONT');
    }
    peak = Math.max(peak, kib(pid, 'VmHWM'));

    const results = await app.run(`async () => Promise.all(window.unread.map((call) =>
      call.then(${outcome}, (e) => ({ rejected: e }))))`);
    const dropped = results.filter((r) => 'rejected' in r);
    const read = results.filter((r) => !('rejected' in r));
    // Unbounded, the unread answers alone were 48 x 10.7 MiB.
    const grownMib = (peak - before) / 1024;
    st.diagnostic(`${read.length} read, ${dropped.length} dropped; the program grew by ${Math.round(grownMib)} MiB`);
    assert.ok(grownMib < 384, `the program grew by ${Math.round(grownMib)} MiB`);
    // Each answer is 8 MiB in Base64 and a little more: at most 23 fit in 256 MiB.
    assert.ok(read.length <= 24, `${read.length} answers were held at once`);
    assert.ok(dropped.length >= UNREAD - 24, `${dropped.length} were dropped`);
    for (const r of dropped) assert.equal(r.rejected, DROPPED_TEXT);
    for (const [i, r] of results.entries()) {
      if (!('rejected' in r)) assert.deepEqual(r, { length: DOC_BYTES, digest: digests[i] }, `answer ${i}`);
    }

    const digest = service.add('later', 6 * MIB);
    const later = await app.run(`async (address) => (${outcome})(
      await __NATIVE__.core.invoke('api_fetch_binary', { url: address, headers: {} }))`, url('later'));
    assert.deepEqual(later, { length: 6 * MIB, digest });
    assert.ok(alive(pid));
  });
});
