'use strict';
// Shared by the client-core tests: a page that runs module data alone (fixtures/data-only: the
// later modules answer empty, so nothing else mounts or polls), a probe component that holds
// the store, and the small steps the tests repeat: sign in, move the page's clock, run an action
// that polls.

const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { request, DEMO } = require('../dev/service-helpers');

const USERS = { ...DEMO, tideway: ['ops@tidewaynaturals.example', 'tideway-ops-2026'] };

// The harness with waits long enough for a loaded machine; a wait only lasts that long when it
// fails.
async function startPatient(startHarness) {
  const h = await startHarness();
  const until = h.until;
  h.until = (fn, ms = 60000) => until(fn, ms);
  return h;
}

async function signIn(h, who) {
  const [email, password] = USERS[who];
  const r = await request(h.service.url, 'POST', '/api/auth/login', { body: { email, password } });
  if (r.status !== 200) throw new Error(`sign-in of ${who}: ${r.status}`);
  return r.body.token;
}

// A page with module data loaded; `who` signs in first and stores the token.
async function openData(h, { who, native = true, storage = {}, handlers, clock = true } = {}) {
  const token = who ? await signIn(h, who) : null;
  const page = await h.open({
    native,
    handlers,
    clock,
    modules: 'data-only',
    storage: token ? { murva_token: token, ...storage } : storage,
  });
  await pageUntil(page, () => typeof window.useStore === 'function');
  // Counts the requests in flight, so a test can let each clock step's requests answer before
  // it takes the next step.
  await page.evaluate(() => {
    const inner = window.fetch;
    window.__inflight = 0;
    window.fetch = (...args) => {
      window.__inflight += 1;
      const done = () => {
        window.__inflight -= 1;
      };
      const answer = inner.apply(window, args);
      // Done once the body is in too: the caller reads it before it schedules anything.
      answer.then((res) => res.clone().arrayBuffer().then(done, done), done);
      return answer;
    };
  });
  page.token = token;
  return page;
}

// Moves the page's paused clock by `total` ms in steps of `step`; after each step every
// request the page started has answered (the store schedules its next poll on an answer).
async function stepClock(page, total, step = 500) {
  for (let t = 0; t < total; t += step) {
    await page.clock.runFor(Math.min(step, total - t));
    await pageUntil(page, () => window.__inflight === 0);
  }
}

// Polls `fn` in the page from here: the page's own timers are held by its paused clock.
async function pageUntil(page, fn, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await page.evaluate(fn))) {
    if (Date.now() > end) throw new Error(`page condition not met within ${ms} ms: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Mounts (or mounts again) a component holding the store on window.__store; every toast
// it ever shows is kept in window.__toastLog, every presence it held (as JSON, one entry per
// change) in window.__presenceLog.
async function mountStore(page) {
  await page.evaluate(() => {
    if (window.__root) window.__root.unmount();
    window.__store = null;
    const el = document.createElement('div');
    document.body.appendChild(el);
    window.__toastLog = [];
    window.__presenceLog = [];
    function Probe() {
      const store = useStore();
      window.__store = store;
      const log = window.__presenceLog;
      const seen = JSON.stringify(store.presence);
      if (log[log.length - 1] !== seen) log.push(seen);
      for (const t of store.toasts) {
        if (!window.__toastLog.some((x) => x.id === t.id)) window.__toastLog.push({ ...t });
      }
      return null;
    }
    window.__root = ReactDOM.createRoot(el);
    window.__root.render(React.createElement(Probe));
  });
  await pageUntil(page, () => window.__store !== null);
}

const unmountStore = (page) => page.evaluate(() => window.__root.unmount());

// The service's request log from `since` on (its seq), optionally of one path prefix.
function requests(h, { since = 0, path } = {}) {
  return h.service.state.requests.filter(
    (r) => r.seq > since && (!path || r.path.startsWith(path)),
  );
}

const lastSeq = (h) => {
  const all = h.service.state.requests;
  return all.length ? all[all.length - 1].seq : 0;
};

// Starts `fn(store, arg)` in the page and steps the clock until it settles; resolves its
// result (errors come back as {thrown: message}). `during` runs between the steps.
async function act(page, h, fn, arg, { step = 500, ms = 60000, during } = {}) {
  await page.evaluate(
    ([src, a]) => {
      window.__act = { done: false };
      const run = new Function('store', 'arg', `return (${src})(store, arg);`);
      Promise.resolve()
        .then(() => run(window.__store, a))
        .then(
          (value) => (window.__act = { done: true, value }),
          (e) => (window.__act = { done: true, thrown: String((e && e.message) || e) }),
        );
    },
    [fn.toString(), arg],
  );
  const state = await h.until(async () => {
    const s = await page.evaluate(() => window.__act);
    if (s.done) return s;
    if (during) await during();
    await page.clock.runFor(step);
    return null;
  }, ms);
  if ('thrown' in state) return { thrown: state.thrown };
  return state.value === undefined ? null : state.value;
}

const toastLog = (page) =>
  page.evaluate(() => window.__toastLog.map(({ msg, kind }) => ({ msg, kind })));

// Faults answer matching requests from the service's test controls.
const fault = (h, f) => h.service.state.addFault(f);
const jsonFault = (path, value, { method = '*', status = 200, times = 1 } = {}) => ({
  method,
  path,
  status,
  body: JSON.stringify(value),
  content_type: 'application/json',
  times,
});

// Every backend request the desktop page started has its answer, so that a reset of the
// service cannot cut one off (the old token would then end the session).
async function drained(h, page) {
  await page.native.flush();
  await h.until(() => page.native.calls.every((c) => 'result' in c || 'error' in c));
}

// Table rows against one desktop page: `who` signs in on the fixtures (with `seed`), `setup`
// prepares the service (it may set ctx.during, run between the clock's steps), then the store
// action `run` [fn, arg] must give `result` and show `toasts`; `later` waits for what comes
// after the action has returned, `check` looks at the outcome.
async function runRows(h, page, rows) {
  for (const row of rows) {
    await drained(h, page);
    await h.service.state.reset(row.seed || {});
    page.token = await signIn(h, row.who);
    await page.evaluate((t) => localStorage.setItem('murva_token', t), page.token);
    const ctx = { state: h.service.state };
    if (row.setup) await row.setup(ctx);
    await mountStore(page);
    // Long steps would fire dozens of polls each; hidden, the store's own timers idle while
    // the action's task wait goes on.
    const long = row.step > 2000;
    if (long) await page.setHidden(true);
    const got = await act(page, h, row.run[0], row.run[1], { step: row.step, during: ctx.during });
    if (long) await page.setHidden(false);
    assert.deepEqual(got, row.result, `${row.name}: result`);
    if (row.later) {
      await h.until(async () => {
        await page.clock.runFor(500);
        return row.later();
      });
    }
    assert.deepEqual(await toastLog(page), row.toasts, `${row.name}: toasts`);
    if (row.check) await row.check(ctx);
  }
}

// A zip archive's entries by name, each inflated and checked against its CRC.
function unzip(buf) {
  const end = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  if (end < 0) throw new Error('no end of central directory');
  const count = buf.readUInt16LE(end + 10);
  let at = buf.readUInt32LE(end + 16);
  const out = {};
  for (let i = 0; i < count; i++) {
    if (buf.readUInt32LE(at) !== 0x02014b50) throw new Error('bad central directory entry');
    const method = buf.readUInt16LE(at + 10);
    const crc = buf.readUInt32LE(at + 16);
    const size = buf.readUInt32LE(at + 20);
    const nameLen = buf.readUInt16LE(at + 28);
    const skip = buf.readUInt16LE(at + 30) + buf.readUInt16LE(at + 32);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.slice(at + 46, at + 46 + nameLen).toString('utf8');
    const dataAt = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const raw = buf.slice(dataAt, dataAt + size);
    const data = method === 8 ? zlib.inflateRawSync(raw) : raw;
    if (zlib.crc32(data) !== crc) throw new Error(`CRC of ${name} does not match`);
    out[name] = data.toString('utf8');
    at += 46 + nameLen + skip;
  }
  return out;
}

// The desktop agent's side of the service for one business, driven by the test.
function fakeDesktop(h, token, binding, workerId = 'w-test-desktop') {
  const call = (method, path, body) => request(h.service.url, method, path, { token, body });
  let fence = null;
  return {
    async heartbeat() {
      const r = await call('POST', '/api/desktop/heartbeat', {
        company_id: binding.company_id,
        open_guid: binding.company_guid,
        open_name: binding.company_name,
        tally_online: true,
        worker_id: workerId,
      });
      fence = r.body.fence_token;
      return r.body;
    },
    // Takes the next queued request, if any, and answers it with `reply` ({raw} or {error}).
    async serve(reply) {
      const q = `worker_id=${workerId}&fence_token=${fence}&company_id=${binding.company_id}`;
      const next = await call('GET', `/api/desktop/next-command?${q}`);
      if (next.status !== 200) return null;
      await call('POST', `/api/desktop/command-result/${next.body.command_id}`, {
        company_id: binding.company_id,
        fence_token: fence,
        ...reply,
      });
      return next.body;
    },
  };
}

module.exports = {
  startPatient,
  stepClock,
  pageUntil,
  runRows,
  unzip,
  fakeDesktop,
  signIn,
  openData,
  mountStore,
  unmountStore,
  requests,
  lastSeq,
  act,
  toastLog,
  fault,
  jsonFault,
};
