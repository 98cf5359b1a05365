'use strict';
// The stylesheet in a real engine: every token it uses resolves, every animation has its
// keyframes, nothing is dropped by the parser, and the reduced-motion and narrow-window rules
// take effect. Set STYLES_SCREENSHOT=<file.png> to also save a picture of the fixture page.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { CHROMIUM, CHROMIUM_ARGS } = require('./harness');
const { builtRoot } = require('./webroot');

const ROOT = builtRoot();
const FIXTURES = path.join(__dirname, 'fixtures');
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// /ui/... from the built web root, /fixtures/... from this folder; nothing else.
function serve(req, res) {
  const url = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  const [root, rest] = url.startsWith('/fixtures/')
    ? [FIXTURES, url.slice('/fixtures/'.length)]
    : [ROOT, url.slice(1)];
  const file = path.join(root, path.normalize(rest));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
}

let server;
let browser;
let base;

async function openFixture({ width = 1280, height = 800, reducedMotion = 'no-preference' } = {}) {
  const page = await browser.newPage({ viewport: { width, height }, reducedMotion });
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('requestfailed', (r) => errors.push(`${r.url()} ${r.failure()?.errorText}`));
  await page.goto(`${base}/fixtures/styles.html`);
  assert.deepEqual(errors, []);
  return page;
}

// Computed property of one element, by selector.
function computed(page, selector, prop) {
  return page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), prop);
}

before(async () => {
  server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server.close(resolve));
});

describe('stylesheet as parsed', () => {
  let page;
  let sheet;
  before(async () => {
    page = await openFixture();
    // Every rule, flattened (media blocks and keyframes opened), as the engine kept it.
    sheet = await page.evaluate(() => {
      const ss = [...document.styleSheets].find((s) => s.href.endsWith('/ui/styles.css'));
      const rules = [];
      const animationNames = [];
      const walk = (list) => {
        for (const r of list) {
          rules.push({ type: r.constructor.name, name: r.name || '', text: r.cssText });
          if (r instanceof CSSStyleRule && r.style.animationName) {
            animationNames.push(...r.style.animationName.split(',').map((n) => n.trim()));
          }
          if (r.cssRules) walk(r.cssRules);
        }
      };
      walk(ss.cssRules);
      const rootStyle = getComputedStyle(document.documentElement);
      const defined = {};
      for (const r of rules) {
        for (const m of r.text.matchAll(/var\(\s*(--[\w-]+)/g)) {
          defined[m[1]] = rootStyle.getPropertyValue(m[1]).trim();
        }
      }
      return { rules, defined, animationNames };
    });
  });
  after(() => page.close());

  it('keeps every rule block of the source (none dropped as invalid)', () => {
    const source = fs
      .readFileSync(path.join(ROOT, 'ui', 'styles.css'), 'utf8')
      .replace(/\/\*[\s\S]*?\*\//g, '');
    const blocks = (source.match(/\{/g) || []).length;
    assert.equal(sheet.rules.length, blocks);
  });

  it('resolves every custom property a rule uses without a fallback', () => {
    const unresolved = [];
    for (const { text } of sheet.rules) {
      // var(--name) with no comma after the name has nothing to fall back on.
      for (const m of text.matchAll(/var\(\s*(--[\w-]+)\s*\)/g)) {
        if (!sheet.defined[m[1]]) unresolved.push(`${m[1]} in ${text.slice(0, 60)}`);
      }
    }
    assert.deepEqual(unresolved, []);
  });

  it('gives every token and alias on the root a value', async () => {
    const empty = await page.evaluate(() => {
      const ss = [...document.styleSheets].find((s) => s.href.endsWith('/ui/styles.css'));
      const root = [...ss.cssRules].find((r) => r.selectorText === ':root');
      const cs = getComputedStyle(document.documentElement);
      return [...root.style].filter((n) => n.startsWith('--') && !cs.getPropertyValue(n).trim());
    });
    assert.deepEqual(empty, []);
  });

  it('names only keyframes that exist, and every keyframes is used', () => {
    const frames = new Set(sheet.rules.filter((r) => r.type === 'CSSKeyframesRule').map((r) => r.name));
    const used = new Set(sheet.animationNames.filter((n) => n !== 'none'));
    assert.deepEqual([...used].filter((n) => !frames.has(n)), []);
    assert.deepEqual([...frames].filter((n) => !used.has(n)), []);
  });
});

describe('component states', () => {
  let page;
  before(async () => {
    page = await openFixture();
    if (process.env.STYLES_SCREENSHOT) {
      // Let the entrance animations end so the picture shows the resting look.
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => a.effect.getComputedTiming().iterations !== Infinity)
            .map((a) => a.finished),
        ),
      );
      await page.screenshot({ path: process.env.STYLES_SCREENSHOT, fullPage: true });
    }
  });
  after(() => page.close());

  it('draws disabled buttons of any variant half transparent and deaf to the pointer', async () => {
    for (const id of ['#btn-disabled', '#btn-disabled-danger']) {
      assert.equal(await computed(page, id, 'opacity'), '0.5', id);
      assert.equal(await computed(page, id, 'pointer-events'), 'none', id);
    }
  });

  it('turns only the active tab count lime', async () => {
    assert.equal(await computed(page, '#tab-on .tcount', 'background-color'), 'rgb(197, 224, 99)');
    assert.equal(await computed(page, '#tab-on .tcount', 'color'), 'rgb(44, 58, 8)');
    assert.equal(await computed(page, '#tab-off .tcount', 'background-color'), 'rgb(234, 231, 223)');
  });

  it('keeps room for the select chevron and draws it once', async () => {
    assert.equal(await computed(page, '#select', 'padding-right'), '38px');
    assert.equal(await computed(page, '#select', 'background-repeat'), 'no-repeat');
    assert.match(await computed(page, '#select', 'background-image'), /^url\("data:image\/svg\+xml,/);
    assert.equal(await computed(page, '#select', 'appearance'), 'none');
  });

  it('colours text that uses an alias token instead of inheriting the parent colour', async () => {
    // --muted on the edit bar, --panel on the edit field.
    assert.equal(await computed(page, '#tv-edit-bar', 'color'), 'rgb(87, 86, 79)');
    assert.equal(await computed(page, '#tv-edit-inp', 'background-color'), 'rgb(255, 255, 255)');
  });

  it('stacks the layers in order, the Tally gate over everything', async () => {
    const layers = await page.$$eval('#layers [data-z]', (els) =>
      els.map((el) => [el.className, getComputedStyle(el).zIndex, el.dataset.z]),
    );
    for (const [cls, z, want] of layers) assert.equal(z, want, cls);
    const top = Math.max(...layers.map(([, z]) => Number(z)));
    assert.equal(top, 200);
  });
});

describe('reduced motion', () => {
  // selector, property, value with motion, value with reduced motion
  // The endless motions' looks at the middle of their cycles, as the page's beat names them.
  const cases = [
    ['#sla-warn', 'opacity', '0.55', '1'],
    ['#sla-over', 'opacity', '0.55', '1'],
    ['#esc', 'animation-name', 'escBump', 'none'],
    ['#amt-match', 'animation-name', 'amtMatchIn', 'none'],
    ['#review-grid > :nth-child(3)', 'animation-name', 'reviewIn', 'none'],
    ['#sla-fill', 'transition-duration', '1s', '0s'],
    ['#confetti', 'display', 'block', 'none'],
    // Not in the reduced set: the pending badge dot keeps pulsing.
    ['#tones .spin .b-dot', 'opacity', '0.36', '0.36'],
  ];

  for (const mode of ['no-preference', 'reduce']) {
    it(`with ${mode}`, async () => {
      const page = await openFixture({ reducedMotion: mode });
      try {
        await page.evaluate(() => {
          for (const [sel, beat] of [['#sla-warn', '4'], ['#sla-over', '4'], ['#tones .spin .b-dot', '2']]) {
            document.querySelector(sel).dataset.beat = beat;
          }
        });
        for (const [sel, prop, moving, still] of cases) {
          assert.equal(await computed(page, sel, prop), mode === 'reduce' ? still : moving, sel);
        }
        if (mode === 'reduce') {
          // Nothing of the stilled set is running, whatever the computed values say.
          const running = await page.evaluate(() =>
            document
              .getAnimations()
              .map((a) => a.effect.target)
              .filter((t) => t.matches('.sla-warn, .sla-over, .esc-badge, .amt-match, .review-grid > *'))
              .map((t) => t.className),
          );
          assert.deepEqual(running, []);
        }
      } finally {
        await page.close();
      }
    });
  }
});

describe('narrow windows', () => {
  const columns = (page, sel) =>
    page.$eval(sel, (el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
  // width: review board, verify gate, KPI grid and comparison columns. The verify gate stacks
  // earlier than the rest: half of a narrower window cannot hold its line table's figures.
  const cases = [
    [1280, { review: 2, gate: 2, kpis: 4, compare: 3 }],
    [1101, { review: 2, gate: 2, kpis: 4, compare: 3 }],
    [1100, { review: 2, gate: 1, kpis: 4, compare: 3 }],
    [981, { review: 2, gate: 1, kpis: 4, compare: 3 }],
    [980, { review: 1, gate: 1, kpis: 4, compare: 3 }],
    [881, { review: 1, gate: 1, kpis: 4, compare: 3 }],
    [880, { review: 1, gate: 1, kpis: 2, compare: 1 }],
    [600, { review: 1, gate: 1, kpis: 2, compare: 1 }],
  ];

  for (const [width, want] of cases) {
    it(`at ${width} px`, async () => {
      const page = await openFixture({ width, height: 800 });
      try {
        const got = {
          review: await columns(page, '#review-grid'),
          gate: await columns(page, '#gate-split'),
          kpis: await columns(page, '#kpis'),
          compare: await columns(page, '#compare'),
        };
        assert.deepEqual(got, want);

        const narrowBoard = width <= 980;
        const cellHeight = await page.$eval('#review-cell', (el) => el.getBoundingClientRect().height);
        if (narrowBoard) assert.ok(cellHeight < 512, `cell sized by content, got ${cellHeight}`);
        else assert.equal(Math.round(cellHeight), 512); // 64vh of 800
        const stackedGate = width <= 1100;
        assert.equal(await computed(page, '#gp-doc', 'border-bottom-width'), stackedGate ? '1px' : '0px');
        assert.equal(await computed(page, '#gp-doc', 'border-right-width'), stackedGate ? '0px' : '1px');

        const arrow = await computed(page, '#arrow-mid', 'transform');
        if (width <= 880) assert.match(arrow, /^matrix\([-\de.]+, 1, -1, [-\de.]+, 0, 0\)$/);
        else assert.equal(arrow, 'none');
      } finally {
        await page.close();
      }
    });
  }
});
