// Screens in the real window: a click on a finance tab and a click that opens a credit note
// (its review screen), each from the click to the next drawn frame, against the floor of the
// same measurement that paints the same pixels: a click on a plain button that swaps the target
// view's markup (as the client drew it, parsed once) in for the root's content; for the record
// also a plain button that changes its own label. Signed in as a finance user against the
// substitute service on the loopback. Rounds take the five in turn, each round starting one
// further along, so that each follows each as often; medians are compared. For the record, the same rounds run in Chromium (Debian's, in a window of the same
// display) on the same web root, served over HTTP as a plain web page.
//   node bench/ui/run.js PROGRAM [ROUNDS]
// PROGRAM is an automation build of the real web root whose service address is
// http://127.0.0.1:18791 (the substitute service is started there). The Chromium record serves
// build-web (node scripts/build-web.js src build-web). Needs a display.
// Result rows (bench/table.js) go to standard output, each run's figures to standard error.
//
// The moment measured: the start of the second frame after the click. The first frame draws
// what the click changed (the page's handlers run before it); the next one starts once that
// frame is drawn (WebKit starts no frame while the one before is still being composited), so
// the span holds the page's work and the drawing of its result. The floor moves no focus into
// a text field: in WebKitGTK a click within about a second after a text field lost the focus is
// dispatched 35-65 ms late, which the floor would otherwise hand to the round after it.
//
// The split of a click (in the details, medians in ms): to the page's first listener of the
// click (the driver's request and the event's dispatch; wall clocks of both sides), the
// handlers with React's work at their end, the wait for the frame, its animation callbacks with
// style and layout (up to its resize observations), and the paint and hand-over up to the start
// of the next frame.
//
// For the record, what the look costs the software painting: the same tab switches with one
// part of the look turned off at a time (rounds of their own, after the others), and the cost of a frame at rest that repaints the
// whole view, with the look and without each part (see LOOKS).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../../tests/desktop/driver');
const { start: startService } = require('../../dev/service/service.js');
const { pageWaits } = require('../page-waits');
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

const FRAMES = 40;  // forced frames per reading of the frame cost at rest

// Parts of the look, each turned off by a stylesheet of its own (adopted by the document, which
// the page policy's style-src does not govern) for rounds of the same tab switches: what each
// part costs a switch, and what a frame at rest costs with it and without it. Without GPU
// compositing WebKit paints every part of the look in software on the web process's main thread.
const EVERY = '*, *::before, *::after';
const LOOKS = [
  ['shadows', `${EVERY} { box-shadow: none !important; text-shadow: none !important; }`],
  // The blurred layers of the two shadow tokens alone, each token kept as its unblurred line:
  // which of the shadows the cost is.
  ['the cards\' blurred shadow (--shadow\'s 24px)', ':root { --shadow: 0 1px 0 rgba(28, 24, 12, 0.04) !important; }'],
  ['the small blurred shadow (--shadow-sm\'s 4px)', ':root { --shadow-sm: 0 1px 0 rgba(20, 18, 10, 0.04) !important; }'],
  ['rounded corners', `${EVERY} { border-radius: 0 !important; }`],
  ['background images and gradients', `${EVERY} { background-image: none !important; }`],
  ['filters', `${EVERY} { filter: none !important; backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }`],
  ['transitions and animations', `${EVERY} { transition: none !important; animation: none !important; }`],
  // The stacks without the served faces: the system's own serif and sans-serif.
  ['web fonts', ':root { --serif: Georgia, "Times New Roman", serif !important; --sans: system-ui, sans-serif !important; }'],
  ['legibility text rendering', `${EVERY} { text-rendering: auto !important; }`],
];
LOOKS.push(['all of these', LOOKS.map(([, css]) => css).join('\n')]);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const wallNow = () => performance.timeOrigin + performance.now();

// Page side: waits, the floor's button, and the clock of one click.
const PRELUDE = `${pageWaits(20)}const frames = (n) => new Promise((r) => { const f = () => (--n ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); });
`;

// Arms the clock for the next click anywhere in the page; the click itself comes through the
// driver, as the user's. The marks are wall-clock milliseconds.
const ARM = `() => {
  const at = () => performance.timeOrigin + performance.now();
  window.__clicked = new Promise((resolve) => {
    window.addEventListener('click', (e) => {
      const marks = { event: performance.timeOrigin + e.timeStamp, listener: at() };
      // The last listener of the click; React's work for it runs in the microtasks before.
      window.addEventListener('click', () => queueMicrotask(() => { marks.handled = at(); }), { once: true });
      requestAnimationFrame(() => {
        marks.frame = at();
        const probe = new ResizeObserver(() => { marks.laidOut = at(); probe.disconnect(); });
        probe.observe(document.body);
        requestAnimationFrame(() => { marks.next = at(); resolve(marks); });
      });
    }, { capture: true, once: true });
  });
  return true;
}`;

const PARTS = [
  ['to the first listener', 'sent', 'listener'],
  ['handlers and React', 'listener', 'handled'],
  ['wait for the frame', 'handled', 'frame'],
  ['style and layout', 'frame', 'laidOut'],
  ['paint up to the next frame', 'laidOut', 'next'],
];

// The rounds on one side: side.run(fnSource, ...args) runs an async function in the page,
// side.click(selector) clicks its element as the user would. Resolves each kind's clicks:
// { ms (on this side, from the request to the page's word), pageMs (from the event), marks }.
async function screens(side) {
  const ui = (fn, ...args) => side.run(`async (...args) => { ${PRELUDE}; return (${fn})(...args); }`, ...args);
  const settle = () => ui(`async (ms) => { await new Promise((r) => setTimeout(r, ms)); await frames(2); return true; }`, SETTLE_MS);
  // One measured click on the element the selector names; then the page must show `until`.
  // The span is taken on this side, from the click's request to the driver to the page's word
  // that the frame after the change has started: the floor holds the same driver round trips.
  const timedClick = async (selector, until) => {
    await side.run(ARM);
    const sent = wallNow();
    const t0 = process.hrtime.bigint();
    await side.click(selector);
    const marks = await side.run(`() => window.__clicked`);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    await ui(`(sel) => wait(() => document.querySelector(sel), sel)`, until);
    await settle();
    return { ms, pageMs: marks.next - marks.event, marks: { ...marks, sent } };
  };
  await ui(`() => wait(() => find('button[type=submit]', 'Sign in'), 'the sign-in screen')`);
  await ui(`async (email, password) => {
    fill('input[placeholder="you@yourcompany.com"]', email);
    fill('input[type=password]', password);
    find('button[type=submit]', 'Sign in').click();
    await wait(() => find('.tabs .tab', 'To review') && !document.querySelector('[data-loading]'), 'the finance workspace');
    return true;
  }`, ...FINANCE);
  // The floors' button sits in a corner, where it covers nothing the rounds click, outside the
  // root that a static view replaces. Each click counts; it swaps in the static view made ready
  // for it (window.__benchSwap) or, with none, writes its count into its label.
  await ui(`() => {
    const button = Object.assign(document.createElement('button'), { id: 'bench-floor', textContent: 'clicked 0' });
    button.dataset.clicks = '0';
    button.style.cssText = 'position:fixed;right:8px;bottom:8px;width:160px;z-index:1000';
    button.addEventListener('click', () => {
      button.dataset.clicks = String(Number(button.dataset.clicks) + 1);
      const swap = window.__benchSwap;
      window.__benchSwap = null;
      if (swap) document.getElementById('root').replaceChildren(swap);
      else button.textContent = 'clicked ' + button.dataset.clicks;
    });
    document.body.append(button);
    return true;
  }`);
  // The tabs that rounds switch between, as ids of the .tab buttons, and the document to open.
  const remark = () => ui(`() => {
    for (const [text, id] of [['Debit notes', 'bench-tab-a'], ['To review', 'bench-tab-b']]) {
      const tab = find('.tabs .tab', text);
      if (tab) tab.id = id;
    }
    return true;
  }`);
  await remark();
  // The look without the part named by its stylesheet (none: the whole look).
  const look = (css) => ui(`(css) => {
    if (!css) document.adoptedStyleSheets = [];
    else {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(css);
      document.adoptedStyleSheets = [sheet];
    }
    return true;
  }`, css);
  const floor = [];
  const tabs = [];
  const opens = [];
  const staticTabs = [];
  const staticOpens = [];
  const looks = (side.looks ? LOOKS : []).map(([name, css]) => ({ name, css, clicks: [] }));
  let floorClicks = 0;
  const floorRound = () => timedClick('#bench-floor', `#bench-floor[data-clicks="${++floorClicks}"]`);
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
  // The static floors: each target view's markup as the client drew it, parsed once into a
  // template. A round clones it before the click (outside the span), the plain button's click
  // swaps it in for the root's content, and React's own nodes go back afterwards.
  const capture = (name) => ui(`(name) => {
    const root = document.getElementById('root');
    (window.__benchViews ||= {})[name] = Object.assign(document.createElement('template'), { innerHTML: root.innerHTML });
    return root.querySelectorAll('*').length;
  }`, name);
  const clickThrough = async (selector, until) => {
    await ui(`(sel, until) => { document.querySelector(sel).click(); return wait(() => document.querySelector(until), until); }`, selector, until);
    await settle();
  };
  const elements = { debit: await capture('debit') };
  await clickThrough('#bench-tab-b', '#bench-tab-b.on');
  await remark();
  elements.list = await capture('list');
  await ui(`() => { const b = document.querySelector('button[data-doc]'); b.id = 'bench-open'; return true; }`);
  await clickThrough('#bench-open', '.review-actionbar');
  elements.review = await capture('review');
  await ui(`async () => { (document.querySelector('button[title="Back to queue"]') || find('button', 'Back to queue')).click(); await wait(() => find('.tabs .tab', 'To review'), 'the queue'); return true; }`);
  await settle();
  await remark();
  await clickThrough('#bench-tab-a', '#bench-tab-a.on');
  await remark();
  const hold = () => ui(`() => { window.__benchReact = [...document.getElementById('root').childNodes]; return true; }`);
  const restore = async () => {
    await ui(`() => { document.getElementById('root').replaceChildren(...window.__benchReact); window.__benchReact = null; return true; }`);
    await settle();
  };
  const prepare = (name) => ui(`(name) => { window.__benchSwap = window.__benchViews[name].content.cloneNode(true); return true; }`, name);
  const staticTabRound = async () => {
    await hold();
    await prepare('list');
    const there = await floorRound();
    await prepare('debit');
    const back = await floorRound();
    await restore();
    return [there, back];
  };
  const staticOpenRound = async () => {
    await hold();
    await prepare('list');
    await ui(`() => { document.getElementById('root').replaceChildren(window.__benchSwap); window.__benchSwap = null; return true; }`);
    await settle();
    await prepare('review');
    const got = await floorRound();
    await restore();
    return got;
  };
  const lookRound = (css) => async () => {
    await look(css);
    await settle();
    const clicks = await tabRound();
    await look(null);
    await settle();
    return clicks;
  };
  // Each kind follows each as often; the rounds without parts of the look run after these, so
  // that their stylesheet changes slow none of them.
  const rotate = async (kinds) => {
    for (let i = 0; i < ROUNDS; i++) {
      for (let k = 0; k < kinds.length; k++) {
        const [round, into] = kinds[(i + k) % kinds.length];
        into.push(...[].concat(await round()));
      }
    }
  };
  await rotate([[staticTabRound, staticTabs], [tabRound, tabs], [staticOpenRound, staticOpens],
    [openRound, opens], [floorRound, floor]]);
  await rotate(looks.map((l) => [lookRound(l.css), l.clicks]));
  // The cost of a frame at rest on the debit notes, with the look and without each part: the
  // CPU time of the web process's main thread over frames that each repaint the whole view (the
  // root's background changes by one step of blue), less the same number of frames that
  // repaint nothing. Needs the side's reading of that thread.
  const frameCost = [];
  if (side.looks) {
    const repaint = (n, change) => ui(`async (n, change) => {
      const root = document.documentElement;
      for (let i = 0; i < n; i++) {
        if (change) root.style.backgroundColor = i % 2 ? '#1b1b1c' : '#1b1b1d';
        await frames(1);
      }
      root.style.backgroundColor = '';
      return true;
    }`, n, change);
    const perFrame = async (change) => {
      const cpu0 = side.webCpuMs();
      const t0 = process.hrtime.bigint();
      await repaint(FRAMES, change);
      return { cpu: (side.webCpuMs() - cpu0) / FRAMES, wall: Number(process.hrtime.bigint() - t0) / 1e6 / FRAMES };
    };
    const variants = [{ name: 'the whole look', css: null }, ...looks];
    for (const v of variants) v.frames = [];
    for (let i = 0; i < ROUNDS; i++) {
      for (let k = 0; k < variants.length; k++) {
        const v = variants[(i + k) % variants.length];
        await look(v.css);
        await settle();
        const still = await perFrame(false);
        const drawn = await perFrame(true);
        v.frames.push({ ms: drawn.cpu - still.cpu, wall: drawn.wall });
      }
    }
    await look(null);
    frameCost.push(...variants.map((v) => ({ name: v.name, frames: v.frames })));
  }
  return { floor, tabs, opens, staticTabs, staticOpens, elements, looks, frameCost };
}

function details(who, runs) {
  console.error(`ui ${who} static views' elements (as the client drew them): debit notes ${runs.elements.debit}, ` +
    `review list ${runs.elements.list}, review screen ${runs.elements.review}`);
  for (const [what, clicks] of [['floor (a plain button\'s label)', runs.floor],
    ['floor (a tab\'s target view swapped in statically)', runs.staticTabs],
    ['floor (the review screen swapped in statically)', runs.staticOpens], ['finance tab switch', runs.tabs],
    ['open a credit note', runs.opens], ...runs.looks.map((l) => [`finance tab switch without ${l.name}`, l.clicks])]) {
    const show = (key) => clicks.map((r) => r[key].toFixed(0)).join(' ');
    const split = PARTS.map(([name, from, to]) =>
      `${name} ${median(clicks.map((r) => r.marks[to] - r.marks[from])).toFixed(1)}`).join(', ');
    console.error(`ui ${who} ${what}: ms ${show('ms')}; in the page, from the event ${show('pageMs')} ` +
      `(median ${median(clicks.map((r) => r.pageMs)).toFixed(0)}); split, medians: ${split}`);
  }
  for (const { name, frames } of runs.frameCost) {
    console.error(`ui ${who} a frame at rest repainting the whole view, ${name === 'the whole look' ? name : `without ${name}`}: ` +
      `web process main thread ms per frame ${frames.map((f) => f.ms.toFixed(1)).join(' ')} ` +
      `(median ${median(frames.map((f) => f.ms)).toFixed(1)}); frame interval median ${median(frames.map((f) => f.wall)).toFixed(1)} ms`);
  }
}

// The program's web process (the only one: the window shows one page).
function webProcessOf(pid) {
  const under = (p) => execFileSync('pgrep', ['-P', String(p)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number);
  const all = [];
  const walk = (p) => {
    let children = [];
    try {
      children = under(p);
    } catch {
      // pgrep finds none
    }
    for (const c of children) {
      all.push(c);
      walk(c);
    }
  };
  walk(pid);
  const found = all.filter((p) => fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'WebKitWebProces');  // comm keeps 15 characters
  if (found.length !== 1) throw new Error(`expected one web process under ${pid}, found ${found.length}`);
  return found[0];
}

// The window: the program through WebKitWebDriver.
async function inWindow() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-bench-ui-'));
  const app = await launch({
    binary: program,
    env: { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') },
  });
  try {
    // The web process's main thread (its id is the process's): CPU time in ns, first field.
    const web = webProcessOf(app.pid());
    const webCpuMs = () => Number(fs.readFileSync(`/proc/${web}/task/${web}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
    return await screens({ run: (fn, ...args) => app.run(fn, ...args), click: (sel) => app.click(sel), looks: true, webCpuMs });
  } finally {
    await app.quit();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// Chromium: the same web root as a plain web page (requests straight to the service), the
// clicks at the element's centre through the browser's input, as the driver's come.
async function inChromium(service) {
  const { chromium } = require('playwright-core');
  const { CHROMIUM, CHROMIUM_ARGS } = require('../../tests/web/harness');
  const { startWebRoot } = require('../../tests/web/webroot');
  const web = await startWebRoot({ apiBase: service.url });
  service.allowOrigin(web.url);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: false });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(web.url + '/');
    return await screens({
      run: (fn, ...args) => page.evaluate(`(${fn})(...${JSON.stringify(args)})`),
      async click(sel) {
        const box = await page.locator(sel).boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      },
    });
  } finally {
    await browser.close();
    await web.close();
  }
}

(async () => {
  const service = await startService({ port: SERVICE_PORT });
  try {
    const window = await inWindow();
    details('window', window);
    const m = (runs) => median(runs.map((r) => r.ms));
    const same = "the same view's markup swapped in statically";
    row('screen: finance tab switch, click to next drawn frame', m(window.tabs), 'ms', same, m(window.staticTabs), 'ratio<=1.2');
    row('screen: open a credit note, click to next drawn frame', m(window.opens), 'ms', same, m(window.staticOpens), 'ratio<=1.2');
    // For the record, the earlier floor: a plain button that changes its own label.
    const label = "the same, a plain button's label";
    row('screen: finance tab switch (record)', m(window.tabs), 'ms', label, m(window.floor));
    row('screen: open a credit note (record)', m(window.opens), 'ms', label, m(window.floor));
    // For the record: the same switch with one part of the look off, beside the static floor.
    for (const l of window.looks) {
      row(`screen: finance tab switch without ${l.name} (record)`, m(l.clicks), 'ms', same, m(window.staticTabs));
    }
    const [whole, ...parts] = window.frameCost.map((f) => ({ ...f, ms: median(f.frames.map((x) => x.ms)) }));
    for (const f of parts) {
      row(`frame at rest repainting the view, without ${f.name} (record)`, f.ms, 'ms', 'the same with the whole look', whole.ms);
    }
    await service.state.reset();
    const other = await inChromium(service);
    details('chromium', other);
    const p = (runs) => median(runs.map((r) => r.pageMs));
    const beside = 'the same in the window';
    row('screen in Chromium (record): finance tab switch, event to next drawn frame', p(other.tabs), 'ms', beside, p(window.tabs));
    row('screen in Chromium (record): open a credit note, event to next drawn frame', p(other.opens), 'ms', beside, p(window.opens));
  } finally {
    await service.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
