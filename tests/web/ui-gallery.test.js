'use strict';
// Every shared widget in its states on one page (fixtures/ui-gallery, `?gallery`): it draws
// without errors, keeps still under reduced motion, and fits narrow windows.
// UI_SCREENSHOTS=<folder> (or a refresh of the committed pictures) also saves one picture per
// section.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useHarness } = require('./harness');
const { openWidgets, answer, NOTIFICATIONS } = require('./ui-page');
const { screenshotDir, refreshingScreenshots } = require('../screenshots');

const h = useHarness();

async function openGallery() {
  const page = await openWidgets(h, {
    path: '/?gallery',
    clock: true,
    handlers: {
      api_fetch: (args, perform) =>
        args.url.endsWith('/api/notifications/me')
          ? answer(200, { items: NOTIFICATIONS })
          : perform(),
    },
  });
  for (const sel of [
    '#preview-1017 .tally-vch',
    '#preview-1008 .tv-edit-sel',
    '#preview-1001 .tally-vch',
    '#preview-blocked .tv-block',
    '.biz-card',
  ]) {
    await page.waitForSelector(sel);
  }
  return page;
}

test('the gallery draws every widget in its states', async () => {
  await h.service.state.reset();
  const page = await openGallery();
  // The states that follow a click: a nudge in flight and one sent, a recheck running, a
  // saved ledger change with its rule chip, and a failed save.
  await page.click('#escalate-busy button');
  await page.click('#escalate-sent button');
  await page.waitForSelector('#escalate-sent .sla-done');
  await page.click('#banner-wrong-company .tg-btn');
  await page.selectOption('#preview-1008 .tv-edit-sel >> nth=1', 'Sales Returns - Marketplace');
  await page.waitForSelector('#preview-1008 .tv-rules');
  h.service.state.addFault({
    method: 'PUT',
    path: '/api/credit-notes/1008/draft-edit',
    status: 409,
    detail: 'Tally has locked this voucher number',
    times: 1,
  });
  await page.fill('#preview-1008 .tv-no-inp', 'KHG/CN/25-26/0043A');
  await page.press('#preview-1008 .tv-no-inp', 'Enter');
  await page.waitForSelector('#preview-1008 .tv-edit-err');

  const count = (sel) => page.$$eval(sel, (els) => els.length);
  assert.equal(await count('#g-tones .badge'), 21 + 12 + 3 + 7);
  assert.equal(await count('#g-gate .tally-gate'), 6);
  assert.equal(await page.textContent('#banner-wrong-company .tg-btn'), 'Checking…');
  assert.equal(await page.textContent('#escalate-busy button'), 'Notifying…');
  assert.equal(await count('#g-sla .sla'), 11 + 2);
  assert.equal(await count('#g-pipe .pipe'), 8);
  assert.equal(await count('#g-preview .tv-edit-bar'), 1);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(
    page.logs.filter((l) => l.type === 'error' && !/ERR_NAME_NOT_RESOLVED/.test(l.text)),
    [],
  );

  const dir = process.env.UI_SCREENSHOTS || (refreshingScreenshots() && screenshotDir('web'));
  if (dir) {
    fs.mkdirSync(dir, { recursive: true });
    // Confetti caught mid-fall; every other entrance has ended by now.
    await page.evaluate(() =>
      document.getAnimations().forEach((a) => {
        if (a.effect.target.classList.contains('confetti-bit')) {
          a.pause();
          a.currentTime = 600;
        }
      }),
    );
    const tabs = await page.$eval('.tabs', (el) => el.getBoundingClientRect().bottom + scrollY);
    await page.screenshot({
      path: path.join(dir, 'ui-header.png'),
      fullPage: true,
      clip: { x: 0, y: 0, width: 1280, height: tabs },
    });
    for (const id of ['tones', 'gate', 'sla', 'pipe', 'history', 'preview', 'layers']) {
      await page.locator('#g-' + id).screenshot({ path: path.join(dir, `ui-${id}.png`) });
    }
  }
});

// The looks of the endless motions, read each beat (200 ms of the page's paused clock) over
// `beats` beats, as sorted sets of the values seen; and the CSS animations and transitions running on them.
async function looksOver(page, beats) {
  const seen = { sla: new Set(), warn: new Set(), gate: new Set(), dot: new Set(), ring: new Set() };
  const animations = new Set();
  for (let i = 0; i < beats; i++) {
    await page.advance(200);
    const look = await page.evaluate(() => {
      const style = (sel) => getComputedStyle(document.querySelector(sel));
      const movers = '.sla-warn, .sla-over, .tg-ic, .badge.spin .b-dot, .pipe.busy .ring';
      return {
        sla: style('#sla-breached .sla').opacity,
        warn: style('#sla-warn .sla').opacity,
        gate: style('#g-gate .tg-ic').opacity,
        dot: style('#g-gate .badge.spin .b-dot').opacity,
        ring: style('#g-pipe .pipe.busy .node.active .ring').boxShadow,
        animations: document
          .getAnimations()
          .filter((a) => a.effect.target.matches(movers))
          .map((a) => a.animationName || a.transitionProperty),
      };
    });
    for (const key of Object.keys(seen)) seen[key].add(look[key]);
    look.animations.forEach((a) => animations.add(a));
  }
  const sorted = (set) => [...set].sort();
  return {
    sla: sorted(seen.sla),
    warn: sorted(seen.warn),
    gate: sorted(seen.gate),
    dot: sorted(seen.dot),
    ring: sorted(seen.ring).length,
    animations: [...animations],
  };
}

// Over one 1.6 s cycle: the SLA pills from full to .55 and back, the gate's icon to .3, the
// badge dot's 1 s pulse to its lowest look, the ring's halo in eight looks; no CSS animation.
const MOVING = {
  sla: ['0.55', '0.61', '0.78', '0.94', '1'],
  warn: ['0.55', '0.61', '0.78', '0.94', '1'],
  gate: ['0.3', '0.39', '0.65', '0.91', '1'],
  dot: ['0.36', '0.77', '1'],
  ring: 8,
  animations: [],
};

test('reduced motion stills the SLA pills, the escalation count and the confetti', async () => {
  const page = await openGallery();
  const style = (sel, prop) => page.$eval(sel, (el, p) => getComputedStyle(el)[p], prop);
  // selector, property, with motion, with reduced motion
  const cases = [
    ['#sla-running .sla-bar-fill', 'transitionDuration', '1s', '0s'],
    ['#g-sla .esc-badge', 'animationName', 'escBump', 'none'],
    ['#confetti .confetti', 'display', 'block', 'none'],
  ];
  for (const mode of ['no-preference', 'reduce']) {
    await page.emulateMedia({ reducedMotion: mode });
    for (const [sel, prop, moving, still] of cases) {
      assert.equal(await style(sel, prop), mode === 'reduce' ? still : moving, `${sel} ${mode}`);
    }
    // Outside the stilled set the Tally gate's icon, the waiting pill's dot and the ring move on.
    const still = { ...MOVING, sla: ['1'], warn: ['1'] };
    assert.deepEqual(await looksOver(page, 8), mode === 'reduce' ? still : MOVING, mode);
  }
});

test('the endless motions step with the page, focused or not, and rest while it is hidden', async () => {
  const page = await openGallery();
  assert.deepEqual(await looksOver(page, 8), MOVING, 'focused');
  // Playwright has every page report the focus; without that, a page brought to the front
  // takes it from the others, as another application takes it from the window.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
  const other = await page.context().newPage();
  try {
    await other.bringToFront();
    await h.until(async () => !(await page.evaluate(() => document.hasFocus())), 10000);
    assert.deepEqual(await looksOver(page, 8), MOVING, 'unfocused');
  } finally {
    await other.close();
  }
  await page.setHidden(true);
  const rest = { sla: ['1'], warn: ['1'], gate: ['1'], dot: ['1'], ring: 1, animations: [] };
  assert.deepEqual(await looksOver(page, 8), rest, 'hidden');
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-beat]').length), 0);
  await page.setHidden(false);
  assert.deepEqual(await looksOver(page, 8), MOVING, 'shown again');
});

test('at 980 and 880 px and around them every widget fits the window', async () => {
  const page = await openGallery();
  for (const width of [1280, 981, 980, 881, 880]) {
    await page.setViewportSize({ width, height: 800 });
    const got = await page.evaluate(() => {
      const over = (el) => el.scrollWidth - el.clientWidth;
      const widest = (sel) => Math.max(0, ...[...document.querySelectorAll(sel)].map(over));
      return {
        page: over(document.documentElement),
        vouchers: widest('.tally-vch'),
        tables: widest('.card'),
        drawer: document.querySelector('#drawer aside').getBoundingClientRect().width,
        banner: Math.max(
          ...[...document.querySelectorAll('.tally-gate')].map(
            (el) => el.getBoundingClientRect().width,
          ),
        ),
      };
    });
    assert.deepEqual(
      { page: got.page, vouchers: got.vouchers, tables: got.tables },
      { page: 0, vouchers: 0, tables: 0 },
      `at ${width}`,
    );
    assert.equal(
      Math.round(got.drawer),
      Math.round(Math.min(560, 0.94 * width)),
      `drawer at ${width}`,
    );
    assert.ok(got.banner <= Math.min(660, width - 32), `banner at ${width}: ${got.banner}`);
  }
});
