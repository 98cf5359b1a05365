// Screens in the real window: a click on a finance tab and a click that opens a credit note
// (its review screen), each from the click to the next drawn frame, against the floor of the
// same measurement, a click that moves the focus into a plain input. Signed in as a finance
// user against the substitute service on the loopback. Rounds alternate the three; medians are
// compared.
//   node bench/ui/run.js PROGRAM [ROUNDS]
// PROGRAM is an automation build of the real web root whose service address is
// http://127.0.0.1:18791 (the substitute service is started there). Needs a display.
// Result rows (bench/table.js) go to standard output, each run's figures to standard error.
//
// The moment measured: the start of the second frame after the click. The first frame draws
// what the click changed (the page's handlers run before it); the next one starts once that
// frame is drawn (WebKit starts no frame while the one before is still being composited), so
// the span holds the page's work and the drawing of its result.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../../tests/desktop/driver');
const { start: startService } = require('../../dev/service/service.js');
const { row } = require('../table');

const SERVICE_PORT = 18791;
const FINANCE = ['finance@kestrelhome.example', 'kestrel-finance-2026'];
const [program, roundsArg] = process.argv.slice(2);
if (!program) {
  console.error('usage: node bench/ui/run.js PROGRAM [ROUNDS]');
  process.exit(2);
}
const ROUNDS = Number(roundsArg || 11);
const SETTLE_MS = 400;  // after each screen change, before the next click: reads and pictures land

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Page side: waits, the floor's input, and the clock of one click.
const PRELUDE = `
const find = (sel, text) => [...document.querySelectorAll(sel)]
  .find((e) => text === undefined || (e.textContent || '').includes(text));
const wait = async (check, what, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error('page: timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
};
const frames = (n) => new Promise((r) => { const f = () => (--n ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); });
`;

// Arms the clock for the next click anywhere in the page; the click itself comes through the
// driver, as the user's.
const ARM = `() => {
  window.__clicked = new Promise((resolve) => {
    document.addEventListener('click', (e) => {
      const at = e.timeStamp;
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - at)));
    }, { capture: true, once: true });
  });
  return true;
}`;

(async () => {
  const service = await startService({ port: SERVICE_PORT });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-bench-ui-'));
  const app = await launch({
    binary: program,
    env: { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') },
  });
  const ui = (fn, ...args) => app.run(`async (...args) => { ${PRELUDE}; return (${fn})(...args); }`, ...args);
  const settle = () => ui(`async (ms) => { await new Promise((r) => setTimeout(r, ms)); await frames(2); return true; }`, SETTLE_MS);
  // One measured click on the element the selector names; then the page must show `until`.
  // The span is taken on this side, from the click's request to the driver to the page's word
  // that the frame after the change has started: the floor holds the same driver round trips.
  // The page's own span (from the event's time) goes to the details.
  const timedClick = async (selector, until) => {
    await app.run(ARM);
    const t0 = process.hrtime.bigint();
    await app.click(selector);
    const pageMs = await app.run(`() => window.__clicked`);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    await ui(`(sel) => wait(() => document.querySelector(sel), sel)`, until);
    await settle();
    return { ms, pageMs };
  };
  try {
    await ui(`() => wait(() => find('button[type=submit]', 'Sign in'), 'the sign-in screen')`);
    await ui(`async (email, password) => {
      const fill = (sel, value) => {
        const el = document.querySelector(sel);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      };
      fill('input[placeholder="you@yourcompany.com"]', email);
      fill('input[type=password]', password);
      find('button[type=submit]', 'Sign in').click();
      await wait(() => find('.tabs .tab', 'To review') && !document.querySelector('[data-loading]'), 'the finance workspace');
      return true;
    }`, ...FINANCE);
    // The floor's input sits over the header, where it covers nothing the rounds click.
    await ui(`() => {
      const input = Object.assign(document.createElement('input'), { id: 'bench-floor' });
      input.style.cssText = 'position:fixed;right:8px;bottom:8px;width:160px;z-index:1000';
      document.body.append(input);
      return true;
    }`);
    // The tabs that rounds switch between, as ids of the .tab buttons, and the document to open.
    await ui(`() => {
      const mark = (text, id) => { find('.tabs .tab', text).id = id; };
      mark('Debit notes', 'bench-tab-a');
      mark('To review', 'bench-tab-b');
      return true;
    }`);
    const remark = () => ui(`() => {
      for (const [text, id] of [['Debit notes', 'bench-tab-a'], ['To review', 'bench-tab-b']]) {
        const tab = find('.tabs .tab', text);
        if (tab) tab.id = id;
      }
      return true;
    }`);
    const floor = [];
    const tabs = [];
    const opens = [];
    const floorRound = async () => {
      const got = await timedClick('#bench-floor', '#bench-floor:focus');
      await ui(`() => { document.getElementById('bench-floor').blur(); return true; }`);
      await settle();
      return got;
    };
    const tabRound = async () => {
      // To the review list and back to the debit notes: two switches, each measured.
      const there = await timedClick('#bench-tab-b', '#bench-tab-b.on');
      await remark();
      const back = await timedClick('#bench-tab-a', '#bench-tab-a.on');
      await remark();
      return [there, back];
    };
    const openRound = async () => {
      await timedClick('#bench-tab-b', '#bench-tab-b.on');
      await ui(`() => { const b = document.querySelector('button[data-doc]'); b.id = 'bench-open'; return true; }`);
      const got = await timedClick('#bench-open', '.review-actionbar');
      await ui(`async () => { (document.querySelector('button[title="Back to queue"]') || find('button', 'Back to queue')).click(); await wait(() => find('.tabs .tab', 'To review'), 'the queue'); return true; }`);
      await settle();
      await remark();
      await timedClick('#bench-tab-a', '#bench-tab-a.on');
      await remark();
      return got;
    };
    // Every screen drawn once before the rounds: the first drawing of a view is a figure of its own.
    await floorRound();
    await tabRound();
    await openRound();
    for (let i = 0; i < ROUNDS; i++) {
      const order = [floorRound, tabRound, openRound];
      if (i % 2) order.reverse();
      for (const round of order) {
        const got = await round();
        if (round === floorRound) floor.push(got);
        else if (round === tabRound) tabs.push(...got);
        else opens.push(got);
      }
    }
    for (const [what, runs] of [['floor (focus of a plain input)', floor], ['finance tab switch', tabs],
      ['open a credit note', opens]]) {
      const show = (key) => runs.map((r) => r[key].toFixed(0)).join(' ');
      console.error(`ui ${what}: ms ${show('ms')}; in the page, from the event ${show('pageMs')} (median ${median(runs.map((r) => r.pageMs)).toFixed(0)})`);
    }
    const m = (runs) => median(runs.map((r) => r.ms));
    const anchor = "the same, a plain input's focus";
    row('screen: finance tab switch, click to next drawn frame', m(tabs), 'ms', anchor, m(floor), 'ratio<=1.5');
    row('screen: open a credit note, click to next drawn frame', m(opens), 'ms', anchor, m(floor), 'ratio<=1.5');
  } finally {
    await app.quit();
    await service.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
