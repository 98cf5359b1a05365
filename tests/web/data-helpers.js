'use strict';
// Shared by the client-core tests: a page that runs module data alone (the later modules are
// not run, so nothing else mounts or polls), a probe component that holds the store, and the
// small steps the tests repeat: sign in, move the page's clock, run an action that polls.

const { request, DEMO } = require('../dev/service-helpers');

// Runs before the page's scripts: every module but data is left for Babel to skip.
function onlyDataModule() {
  document.addEventListener(
    'DOMContentLoaded',
    () => {
      for (const s of document.querySelectorAll('script[type="text/babel"]')) {
        if (!/\/ui\/data\.jsx$/.test(s.src)) s.type = 'text/x-not-run';
      }
    },
    true,
  );
}

async function signIn(h, who) {
  const [email, password] = DEMO[who];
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
    init: onlyDataModule,
    storage: token ? { murva_token: token, ...storage } : storage,
  });
  await page.waitForFunction(() => typeof window.useStore === 'function');
  page.token = token;
  return page;
}

// Mounts (or mounts again) a component holding the store on window.__store; every toast
// it ever shows is kept in window.__toastLog.
async function mountStore(page) {
  await page.evaluate(() => {
    if (window.__root) window.__root.unmount();
    const el = document.createElement('div');
    document.body.appendChild(el);
    window.__toastLog = [];
    window.__renders = 0;
    function Probe() {
      const store = useStore();
      window.__store = store;
      window.__renders += 1;
      for (const t of store.toasts) {
        if (!window.__toastLog.some((x) => x.id === t.id)) window.__toastLog.push({ ...t });
      }
      return null;
    }
    window.__root = ReactDOM.createRoot(el);
    window.__root.render(React.createElement(Probe));
  });
  await page.waitForFunction(() => window.__store);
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
// result (errors come back as {thrown: message}).
async function act(page, h, fn, arg, { step = 500, ms = 15000 } = {}) {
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
    await page.clock.runFor(step);
    return null;
  }, ms);
  if ('thrown' in state) return { thrown: state.thrown };
  return state.value === undefined ? null : state.value;
}

const toastLog = (page) => page.evaluate(() => window.__toastLog.map(({ msg, kind }) => ({ msg, kind })));
const clearToasts = (page) => page.evaluate(() => (window.__toastLog = []));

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

module.exports = {
  onlyDataModule,
  signIn,
  openData,
  mountStore,
  unmountStore,
  requests,
  lastSeq,
  act,
  toastLog,
  clearToasts,
  fault,
  jsonFault,
};
