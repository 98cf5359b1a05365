'use strict';
// The Tally gate: one decision over the presence record, drawn as the header pill and the
// floating banner, with a recheck that a double click cannot send twice.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { openWidgets, requestsTo } = require('./ui-page');
const { request } = require('../dev/service-helpers');

const h = useHarness();

const K = 'Kestrel Home Goods Pvt Ltd';
const FALLBACK = {
  ready: false,
  known: true,
  title: "Tally isn't connected",
  pill: 'Tally offline',
};
const fallbackMsg = (company) =>
  'Generating a credit note needs Tally open and connected. Open the Murva app on your ' +
  company +
  ' Tally computer, then recheck.';

// presence, expected decision
const GATE = [
  [null, { ready: true, known: false, status: null }],
  [
    { bound: false, status: 'wrong_company', company_name: K },
    { ready: true, known: false, status: null },
  ],
  [{ status: 'tally_offline' }, { ready: true, known: false, status: null }],
  [
    { bound: true, status: 'in_sync', company_name: K },
    { ready: true, known: true, status: 'in_sync' },
  ],
  [
    { bound: true, online: true },
    { ready: true, known: true, status: 'in_sync' },
  ],
  [
    { bound: true, online: false, company_name: K },
    { ...FALLBACK, status: 'offline', msg: fallbackMsg(K) },
  ],
  [{ bound: true }, { ...FALLBACK, status: 'offline', msg: fallbackMsg('your company') }],
  [
    { bound: true, status: 'wrong_company', company_name: K },
    {
      ready: false,
      known: true,
      status: 'wrong_company',
      title: 'Tally has a different company open',
      msg: `Your Tally computer needs ${K} open to generate a credit note. Switch to ${K} in TallyPrime.`,
      pill: 'Wrong company open',
    },
  ],
  [
    { bound: true, status: 'wrong_company' },
    {
      ready: false,
      known: true,
      status: 'wrong_company',
      title: 'Tally has a different company open',
      msg: 'Your Tally computer needs your company open to generate a credit note. Switch to your company in TallyPrime.',
      pill: 'Wrong company open',
    },
  ],
  [
    { bound: true, status: 'tally_offline', online: true, company_name: K },
    {
      ready: false,
      known: true,
      status: 'tally_offline',
      title: "TallyPrime isn't open",
      msg: `The Murva app is running, but TallyPrime is closed on your Tally computer. Open Tally and load ${K} to continue.`,
      pill: 'Tally not open',
    },
  ],
  [
    { bound: true, status: 'another_device', company_name: K },
    {
      ready: false,
      known: true,
      status: 'another_device',
      title: 'Another device is serving Tally',
      msg: `Another computer is currently connected to ${K}. Use that one, or close Murva there and recheck.`,
      pill: 'Another device',
    },
  ],
  [
    { bound: true, status: 'awaiting_pick', company_name: K },
    { ...FALLBACK, status: 'awaiting_pick', msg: fallbackMsg(K) },
  ],
  [
    { bound: true, status: 'degraded', company_name: K },
    { ...FALLBACK, status: 'degraded', msg: fallbackMsg(K) },
  ],
];

test('tallyGate over every presence, and the pill and banner drawn from it', async () => {
  const page = await openWidgets(h, { who: null });
  for (const [presence, want] of GATE) {
    const label = JSON.stringify(presence);
    assert.deepEqual(await page.evaluate((p) => tallyGate(p), presence), want, label);
    const drawn = await page.evaluate((p) => {
      mount(
        React.createElement(
          'div',
          null,
          React.createElement(TallyStatusPill, { presence: p }),
          React.createElement(TallyGateBanner, { presence: p, onRecheck: () => null }),
        ),
      );
      const pill = document.querySelector('.badge');
      const banner = document.querySelector('.tally-gate');
      return {
        pill: pill && { cls: pill.className, text: pill.textContent, title: pill.title },
        banner: banner && {
          role: banner.getAttribute('role'),
          title: banner.querySelector('.tg-title').textContent,
          msg: banner.querySelector('.tg-msg').textContent,
          button: banner.querySelector('button.tg-btn').textContent,
        },
      };
    }, presence);
    if (!want.known) {
      assert.deepEqual(drawn, { pill: null, banner: null }, label);
    } else if (want.ready) {
      assert.deepEqual(
        drawn,
        {
          pill: {
            cls: 'badge green',
            text: 'Tally connected',
            title: 'Tally is open and connected',
          },
          banner: null,
        },
        label,
      );
    } else {
      assert.deepEqual(
        drawn,
        {
          pill: { cls: 'badge amber spin', text: want.pill, title: want.msg },
          banner: { role: 'status', title: want.title, msg: want.msg, button: 'Recheck now' },
        },
        label,
      );
    }
  }
  // Service texts are text, never markup.
  const html = await page.evaluate(() => {
    mount(
      React.createElement(TallyGateBanner, {
        presence: { bound: true, status: 'wrong_company', company_name: '<b>X</b>' },
      }),
    );
    return document.querySelector('.tg-msg').innerHTML;
  });
  assert.match(html, /&lt;b&gt;X&lt;\/b&gt;/);
});

test('the header pill and the banner follow the store; a double click rechecks once', async () => {
  const page = await openWidgets(h, { clock: true });
  await page.evaluate(() => {
    function Host() {
      const store = useStore();
      return React.createElement(
        React.Fragment,
        null,
        React.createElement(AppHeader, { sub: 'Finance', store }),
        React.createElement(TallyGateBanner, {
          presence: store.presence,
          onRecheck: store.recheckTally,
        }),
      );
    }
    mount(React.createElement(Host));
  });
  // No desktop has reported in for the bound company: once the agent could have, the banner.
  for (let i = 0; i < 40 && !(await page.$('.tally-gate')); i++) {
    await page.clock.runFor(500);
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.waitForSelector('.tally-gate');
  assert.equal(await page.textContent('.appHeader .badge'), 'Tally not open');
  assert.equal(await page.textContent('.tg-title'), "TallyPrime isn't open");

  // The agent reports the bound company open; the recheck reads it at once.
  const hb = await request(h.service.url, 'POST', '/api/desktop/heartbeat', {
    token: page.token,
    body: {
      worker_id: 'w-test',
      company_id: 101,
      tally_online: true,
      open_guid: '6f1c7a52-3b9e-4d21-a8f0-2c5e9b7d4a13',
      open_name: K,
    },
  });
  assert.equal(hb.body.dispatch, true);
  const before = requestsTo(h, 'GET', '/api/desktop/presence').length;
  await page.dblclick('.tg-btn');
  await page.waitForSelector('.tally-gate', { state: 'detached' });
  assert.equal(requestsTo(h, 'GET', '/api/desktop/presence').length - before, 1);
  assert.equal(await page.textContent('.appHeader .badge'), 'Tally connected');
});

test('the recheck button reads Checking… until the recheck settles, failed or not', async () => {
  const page = await openWidgets(h, { who: null });
  await page.evaluate(() => {
    window.rechecks = [];
    const onRecheck = () =>
      new Promise((resolve, reject) => window.rechecks.push({ resolve, reject }));
    mount(
      React.createElement(TallyGateBanner, {
        presence: { bound: true, status: 'tally_offline' },
        onRecheck,
      }),
    );
  });
  const button = page.locator('.tg-btn');
  for (const settle of ['resolve', 'reject']) {
    await button.click();
    assert.equal(await button.textContent(), 'Checking…');
    assert.equal(await button.isDisabled(), true);
    await page.evaluate((how) => window.rechecks[window.rechecks.length - 1][how](), settle);
    await page.waitForFunction(
      () => document.querySelector('.tg-btn').textContent === 'Recheck now',
    );
    assert.equal(await button.isDisabled(), false);
  }
  assert.equal(await page.evaluate(() => window.rechecks.length), 2);
  assert.deepEqual(page.errors, []);
});
