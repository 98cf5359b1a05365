'use strict';
// SLA pills on the shared one-second clock (Playwright's clock drives it), the duration format,
// the escalation badge and the nudge button.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { openWidgets } = require('./ui-page');

const h = useHarness();

const openClocked = () => openWidgets(h, { who: null, clock: true });

// Draws one SlaTimer per entry of `docs` (each {id, sla, ...}); `sla.serverNow` given as a number
// is seconds from the page's now.
function drawPills(page, docs, compact = false) {
  return page.evaluate(
    ([list, small]) => {
      const withTimes = list.map((d) => {
        if (!d.sla || typeof d.sla.serverNow !== 'number') return d;
        return {
          ...d,
          sla: { ...d.sla, serverNow: new Date(Date.now() + d.sla.serverNow * 1000).toISOString() },
        };
      });
      mount(
        React.createElement(
          'div',
          null,
          withTimes.map((d) =>
            React.createElement(
              'div',
              { key: d.id, id: 'p-' + d.id },
              React.createElement(SlaTimer, { doc: d, compact: small }),
            ),
          ),
        ),
      );
    },
    [docs, compact],
  );
}

// id -> {cls, text} of every drawn pill (null where nothing is drawn).
function readPills(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[id^="p-"]')].map((el) => {
        const pill = el.querySelector('.sla');
        return [el.id.slice(2), pill && { cls: pill.className, text: pill.textContent }];
      }),
    ),
  );
}

test('fmtDur', async () => {
  const page = await openWidgets(h, { who: null });
  const cases = [
    [8040, '2h 14m'],
    [3600, '1h 00m'],
    [3599, '59:59'],
    [872, '14:32'],
    [59, '0:59'],
    [59.6, '1:00'],
    [0, '0:00'],
    [-5, '0:00'],
    [null, '0:00'],
    [90061, '25h 01m'],
  ];
  const got = await page.evaluate((list) => list.map(([s]) => fmtDur(s)), cases);
  assert.deepEqual(
    got,
    cases.map(([, want]) => want),
  );
});

test('running pills count down on the shared clock and turn amber at 1800 s', async () => {
  const page = await openClocked();
  const running = (remainingSeconds) => ({
    state: 'running',
    paused: false,
    serverNow: 0,
    remainingSeconds,
    totalSeconds: 3240,
  });
  await drawPills(page, [
    { id: 'a', sla: running(1801) },
    { id: 'b', sla: running(2) },
    { id: 'c', sla: { ...running(1200), totalSeconds: 0 } },
  ]);
  assert.deepEqual(await readPills(page), {
    a: { cls: 'sla sla-run', text: '30:01 left' },
    b: { cls: 'sla sla-warn', text: '0:02 left' },
    c: { cls: 'sla sla-warn', text: '20:00 left' },
  });
  const fill = (id) => page.$eval(`#p-${id} .sla-bar-fill`, (el) => el.style.width);
  assert.equal(await fill('a'), '44.4%'); // 1 - 1801/3240
  assert.equal(await fill('c'), '0%');

  await page.advance(1000);
  assert.deepEqual(await readPills(page), {
    a: { cls: 'sla sla-warn', text: '30:00 left' },
    b: { cls: 'sla sla-warn', text: '0:01 left' },
    c: { cls: 'sla sla-warn', text: '19:59 left' },
  });
  // Zero stays zero until a refresh brings the breach.
  await page.advance(5000);
  assert.equal((await readPills(page)).b.text, '0:00 left');
  assert.equal(await fill('b'), '100%');

  await drawPills(page, [{ id: 'a', sla: running(4000) }], true);
  assert.equal(await page.$('#p-a .sla-bar'), null, 'a compact pill has no runway bar');
});

test('breached pills count up; paused, handed-off, cancelled and unknown states stand still', async () => {
  const page = await openClocked();
  const times = {
    startAt: '2025-01-06T03:30:00Z',
    deadlineAt: '2025-01-06T06:30:00Z',
    serverNow: 0,
  };
  const docs = [
    { id: 'over', sla: { ...times, state: 'breached', paused: false, overdueSeconds: 60 } },
    {
      id: 'esc',
      escalationCount: 2,
      sla: { ...times, state: 'breached', paused: false, overdueSeconds: 3600 },
    },
    {
      id: 'paused',
      sla: {
        ...times,
        state: 'running',
        paused: true,
        remainingSeconds: 500,
        nextResumeAt: 'bad time',
      },
    },
    { id: 'pausedOver', sla: { ...times, state: 'breached', paused: true, overdueSeconds: 60 } },
    { id: 'handed', sla: { ...times, state: 'handed_off', handoffSeconds: 5400 } },
    { id: 'handedBare', sla: { ...times, state: 'handed_off' } },
    { id: 'cancelled', sla: { ...times, state: 'cancelled', remainingSeconds: 10 } },
    { id: 'none' },
    { id: 'odd', sla: { ...times, state: 'on_hold', paused: false, remainingSeconds: 4000 } },
  ];
  await drawPills(page, docs);
  const first = {
    over: { cls: 'sla sla-over', text: '1:00 over' },
    esc: { cls: 'sla sla-over', text: '1h 00m over · escalated' },
    paused: { cls: 'sla sla-paused', text: 'Paused · resumes ' },
    pausedOver: { cls: 'sla sla-over', text: 'Overdue · Paused · resumes 9:00 AM' },
    handed: { cls: 'sla sla-done', text: 'Handed off in 1h 30m' },
    handedBare: { cls: 'sla sla-done', text: 'Handed off' },
    cancelled: null,
    none: null,
    odd: { cls: 'sla sla-run', text: '1h 06m left' },
  };
  assert.deepEqual(await readPills(page), first);
  await page.advance(3000);
  assert.deepEqual(await readPills(page), {
    ...first,
    over: { cls: 'sla sla-over', text: '1:03 over' },
    esc: { cls: 'sla sla-over', text: '1h 00m over · escalated' },
  });
  const titles = await page.$$eval('.sla', (els) => els.map((el) => el.title));
  assert.equal(titles[4], "Murva delivered this to Finance's review queue");
  assert.match(
    titles[0],
    /^Uploaded \d{1,2}:\d{2}\s?(AM|PM)? · due \d{1,2}:\d{2}\s?(AM|PM)? \(Murva 3h SLA, 9am–9pm\)$/,
  );
});

test('figures follow service time: a device clock that is off shows the same countdown', async () => {
  const running = (serverNow, remainingSeconds) => ({
    state: 'running',
    paused: false,
    serverNow,
    remainingSeconds,
  });
  // The device ten minutes behind the service.
  let page = await openClocked();
  await drawPills(page, [{ id: 'a', sla: running(600, 1200) }]);
  assert.equal((await readPills(page)).a.text, '20:00 left');
  await page.advance(5000);
  assert.equal((await readPills(page)).a.text, '19:55 left');
  // A record the service computed two minutes ago, drawn only now, has moved on by then.
  await drawPills(page, [{ id: 'older', sla: running(480, 1500) }]);
  assert.equal((await readPills(page)).older.text, '23:00 left');

  // The device an hour ahead.
  page = await openClocked();
  await drawPills(page, [
    { id: 'b', sla: { state: 'breached', paused: false, serverNow: -3600, overdueSeconds: 30 } },
  ]);
  assert.equal((await readPills(page)).b.text, '0:30 over');
  await page.advance(5000);
  assert.equal((await readPills(page)).b.text, '0:35 over');
});

test('no ticks while hidden; the first tick on return shows the figures of the time passed', async () => {
  const page = await openClocked();
  await drawPills(page, [
    { id: 'a', sla: { state: 'running', paused: false, serverNow: 0, remainingSeconds: 7200 } },
  ]);
  await page.evaluate(() => {
    window.renders = 0;
    new MutationObserver(() => window.renders++).observe(document.getElementById('root'), {
      subtree: true,
      characterData: true,
      childList: true,
    });
  });
  await page.setHidden(true);
  await page.advance(60000);
  assert.equal(await page.evaluate(() => window.renders), 0);
  assert.equal((await readPills(page)).a.text, '2h 00m left');
  await page.setHidden(false);
  await page.advance(1000);
  assert.equal((await readPills(page)).a.text, '1h 58m left'); // 7200 - 61 s
});

test('a tick draws a pill again only when its class, figure or runway changes', async () => {
  const page = await openClocked();
  // Seconds to the next change of what each shows: a minute figure, a bar of 0.1% of 3 h
  // (10.8 s, here due in 10.7 s), a seconds figure.
  const docs = [
    { id: 'over', sla: { state: 'breached', paused: false, serverNow: 0, overdueSeconds: 3650 } },
    {
      id: 'bar',
      sla: { state: 'running', paused: false, serverNow: 0, remainingSeconds: 7306, totalSeconds: 10800 },
    },
    { id: 'secs', sla: { state: 'running', paused: false, serverNow: 0, remainingSeconds: 600 } },
  ];
  await drawPills(page, docs);
  // Every draw of a counting pill draws its clock icon.
  await page.evaluate(() => {
    window.draws = 0;
    const icon = Ic.clock;
    Ic.clock = (props) => {
      window.draws++;
      return icon(props);
    };
  });
  const fill = () => page.$eval('#p-bar .sla-bar-fill', (el) => el.style.width);
  assert.equal(await fill(), '32.4%');
  await page.advance(5000);
  assert.equal(await page.evaluate(() => window.draws), 5, 'the seconds figure alone');
  await page.advance(6000);
  const pills = await readPills(page);
  assert.equal(pills.over.text, '1h 01m over');
  assert.equal(pills.bar.text, '2h 01m left');
  assert.equal(pills.secs.text, '9:49 left');
  assert.equal(await fill(), '32.5%');
  assert.equal(await page.evaluate(() => window.draws), 11 + 1 + 1);
});

test('the clock keeps a timer only while a pill counts and the page is shown', async () => {
  const page = await openClocked();
  // The one-second timers set from now on and not yet cleared.
  await page.evaluate(() => {
    const set = window.setInterval;
    const clear = window.clearInterval;
    window.secondTimers = new Set();
    window.setInterval = (fn, ms, ...rest) => {
      const id = set(fn, ms, ...rest);
      if (ms === 1000) window.secondTimers.add(id);
      return id;
    };
    window.clearInterval = (id) => {
      window.secondTimers.delete(id);
      return clear(id);
    };
  });
  const timers = () => page.evaluate(() => window.secondTimers.size);
  const counting = { state: 'running', paused: false, serverNow: 0, remainingSeconds: 600 };
  await drawPills(page, [
    { id: 'a', sla: counting },
    { id: 'b', sla: counting },
    { id: 'c', sla: { ...counting, paused: true } },
  ]);
  assert.equal(await timers(), 1, 'one timer for every counting pill');
  await page.setHidden(true);
  assert.equal(await timers(), 0);
  await page.setHidden(false);
  assert.equal(await timers(), 1);
  await page.advance(1000);
  assert.equal((await readPills(page)).a.text, '9:59 left');
  await drawPills(page, [{ id: 'c', sla: { ...counting, paused: true } }]);
  assert.equal(await timers(), 0, 'no pill counts');
});

test('EscalationBadge: tooltip by count, mounted again on each new count', async () => {
  const page = await openWidgets(h, { who: null });
  const draw = (count) =>
    page.evaluate((c) => {
      mount(
        React.createElement('div', { id: 'b' }, React.createElement(EscalationBadge, { count: c })),
      );
      const el = document.querySelector('#b .esc-badge');
      return el && { text: el.textContent, title: el.title };
    }, count);
  assert.equal(await draw(0), null);
  assert.equal(await draw(undefined), null);
  assert.deepEqual(await draw(1), {
    text: '1',
    title: 'Escalated 1 time — clients want this prioritised',
  });
  await page.evaluate(() => (window.kept = document.querySelector('.esc-badge')));
  assert.deepEqual(await draw(3), {
    text: '3',
    title: 'Escalated 3 times — clients want this prioritised',
  });
  assert.equal(await page.evaluate(() => window.kept.isConnected), false);
});

test('EscalateButton: Notified for 4 s after a result; a failure or a double click changes nothing', async () => {
  const page = await openClocked();
  await page.evaluate(() => {
    window.escalations = [];
    window.outcome = { ok: true };
    const onEscalate = (id) =>
      new Promise((resolve) =>
        window.escalations.push({ id, resolve: () => resolve(window.outcome) }),
      );
    mount(
      React.createElement(
        'div',
        { id: 'e' },
        React.createElement(EscalateButton, { doc: { id: 1009 }, onEscalate }),
      ),
    );
  });
  const state = () =>
    page.$eval('#e', (el) => {
      const b = el.querySelector('button');
      return b
        ? { text: b.textContent, disabled: b.disabled, title: b.title }
        : { text: el.textContent };
    });
  assert.deepEqual(await state(), {
    text: 'Notify Murva',
    disabled: false,
    title: 'Nudge Murva to prioritise this overdue note',
  });
  await page.dblclick('#e button');
  assert.deepEqual(await state(), {
    text: 'Notifying…',
    disabled: true,
    title: 'Nudge Murva to prioritise this overdue note',
  });
  assert.deepEqual(await page.evaluate(() => window.escalations.map((e) => e.id)), [1009]);
  await page.evaluate(() => window.escalations[0].resolve());
  await page.waitForFunction(() => document.querySelector('#e').textContent === 'Notified');
  assert.equal(await page.$eval('#e .sla', (el) => el.className), 'sla sla-done');
  await page.advance(3900);
  assert.equal((await state()).text, 'Notified');
  await page.advance(200);
  assert.equal((await state()).text, 'Notify Murva');

  // The store resolves with nothing when the escalation failed.
  await page.evaluate(() => (window.outcome = null));
  await page.click('#e button');
  await page.evaluate(() => window.escalations[1].resolve());
  await page.waitForFunction(() => !document.querySelector('#e button').disabled);
  assert.deepEqual(await state(), {
    text: 'Notify Murva',
    disabled: false,
    title: 'Nudge Murva to prioritise this overdue note',
  });
});
