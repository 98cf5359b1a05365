'use strict';
// The shared widgets as screens use them: badges, pipeline, filters, tables and gauges, the
// drawer, toasts, history, and the notification settings against a scripted service.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { openWidgets, show, answer, NOTIFICATIONS } = require('./ui-page');
const { readsLtr } = require('./entry-helpers');

const h = useHarness();

test('StatusBadge in plain, customer and ops mode', async () => {
  const page = await openWidgets(h, { who: null });
  // status, mode, expected [class, label] or null
  const cases = [
    ['validating', {}, ['badge blue spin', 'Validating…']],
    ['validating', { customer: true }, ['badge blue', 'Validating…']],
    ['posting', { ops: true }, ['badge blue', 'Processing']],
    ['PENDING_REVIEW', { customer: true }, ['badge amber', 'Awaiting Approval']],
    ['CONFIRMED', { customer: true }, ['badge green', 'Posted to Tally']],
    ['PENDING_REVIEW', {}, null],
    ['closed', { ops: true }, ['badge green', 'Verified in Tally']],
    ['verified_in_tally', { ops: true }, ['badge green', 'Verified in Tally']],
    ['received', { ops: true }, ['badge gray', 'Generate credit note']],
    ['not_a_status', {}, null],
    ['not_a_status', { customer: true }, null],
  ];
  for (const [status, mode, want] of cases) {
    await show(page, 'StatusBadge', { status, ...mode });
    const got = await page.$$eval('#root > *', (els) =>
      els.map((el) => [el.className, el.textContent]),
    );
    assert.deepEqual(got, want ? [want] : [], `${status} ${JSON.stringify(mode)}`);
  }
});

test('Pipeline node states', async () => {
  const page = await openWidgets(h, { who: null });
  // Per node: its state classes and the glyph in its ring.
  const cases = [
    ['received', 'active:1 wide:✦ -:4 -:5 -:6 -:7'],
    ['draft', 'done:✓ wide,active:✦ -:4 -:5 -:6 -:7'],
    ['approved', 'done:✓ wide,done:✓ done:✓ active:5 -:6 -:7'],
    ['cancelled', 'done:✓ wide,done:✓ done:✓ fail:✕ -:6 -:7'],
    ['closed', 'done:✓ wide,done:✓ done:✓ done:✓ done:✓ active:7'],
    ['drifted', 'done:✓ wide,done:✓ done:✓ done:✓ done:✓ active:7'],
    ['verified_in_tally', 'done:✓ wide,done:✓ done:✓ done:✓ done:✓ done:✓'],
    ['unknown', 'active:1 wide:✦ -:4 -:5 -:6 -:7'],
  ];
  for (const [status, want] of cases) {
    await show(page, 'Pipeline', { status });
    const got = await page.$$eval('.pipe .node', (nodes) =>
      nodes
        .map((n) => {
          const state =
            n.className
              .split(' ')
              .filter((c) => c !== 'node')
              .join(',') || '-';
          const ring = n.querySelector('.ring');
          const path = ring.querySelector('svg path');
          const glyph = path
            ? path.getAttribute('d').startsWith('M3 8.5')
              ? '✓'
              : '✕'
            : ring.textContent;
          return `${state}:${glyph}`;
        })
        .join(' '),
    );
    assert.equal(got, want, status);
  }
  await show(page, 'Pipeline', { status: 'posting', compact: true });
  assert.equal(await page.$eval('.pipe', (el) => el.className), 'pipe busy');
  assert.equal(await page.$('.lbl'), null);
  await show(page, 'Pipeline', { status: 'draft' });
  assert.deepEqual(await page.$$eval('.lbl', (els) => els.map((el) => el.textContent)), [
    'Fetch',
    'Creating credit note…',
    'Notify Finance',
    'Finance Review',
    'Post to Tally',
    'Confirm',
  ]);
  await show(page, 'Pipeline', { status: 'pending_approval' });
  assert.equal(await page.textContent('.lbl-wide'), 'Credit note created');
});

test('withinRange and TimeFilter', async () => {
  // A still clock, so a millisecond either side of the window stays where it was put.
  const page = await openWidgets(h, { who: null, clock: true });
  const DAY = 86400000;
  // offset from now in ms (null: empty time; a text: as is), range, expected
  const cases = [
    [-(30 * DAY - 1), '30d', true],
    [-(30 * DAY + 1), '30d', false],
    [-(30 * DAY - 1), '90d', true],
    [-(30 * DAY + 1), 'whatever', false],
    [-(7 * DAY - 1), '7d', true],
    [-(7 * DAY + 1), '7d', false],
    [5 * DAY, '7d', true],
    [-(400 * DAY), 'all', true],
    [null, '7d', true],
    ['not a time', '30d', false],
  ];
  const got = await page.evaluate((list) => {
    const now = Date.now();
    return list.map(([offset, range]) => {
      const iso =
        offset === null
          ? ''
          : typeof offset === 'string'
            ? offset
            : new Date(now + offset).toISOString();
      return withinRange(iso, range);
    });
  }, cases);
  assert.deepEqual(
    got,
    cases.map(([, , want]) => want),
  );

  await page.evaluate(() => {
    window.ranges = [];
    mount(
      React.createElement(TimeFilter, { value: '30d', onChange: (v) => window.ranges.push(v) }),
    );
  });
  assert.deepEqual(
    await page.$$eval('select.select option', (o) => o.map((x) => [x.value, x.textContent])),
    [
      ['7d', 'Last 7 days'],
      ['30d', 'Last 30 days'],
      ['all', 'All time'],
    ],
  );
  await page.selectOption('select', 'all');
  assert.deepEqual(await page.evaluate(() => window.ranges), ['all']);
});

test('tables, gauges, avatars, tabs and toasts', async () => {
  const page = await openWidgets(h, { who: null });
  await show(page, 'LineItems', {
    doc: {
      lines: [
        {
          sku: 'A-1',
          desc: 'Towel',
          tallyItem: 'Bath Towel',
          qty: 2,
          unit: 'Nos',
          rate: 100.5,
          gst: 12,
          amount: 201,
        },
        { sku: 'B-2', desc: 'Cushion', tallyItem: '', qty: 3, unit: 'Pcs', rate: 50, gst: 5 },
        // What an OCR read may leave out: no quantity, GST or amount; a rate that is no number.
        { sku: 'C-3', desc: 'Mat', tallyItem: '', unit: 'Nos', rate: 'n/a' },
      ],
      taxable: 351,
      tax: 31.62,
      amount: 382.62,
    },
  });
  assert.deepEqual(
    await page.$$eval('.li-tbl tr', (rows) =>
      rows.map((r) => [...r.children].map((c) => c.textContent)),
    ),
    [
      ['SKU', 'Description', 'Tally item', 'Qty', 'Rate', 'GST', 'Amount'],
      ['A-1', 'Towel', 'Bath Towel', '2 Nos', '₹100.5', '12%', '₹201'],
      ['B-2', 'Cushion', 'unmapped', '3 Pcs', '₹50', '5%', '₹150'],
      ['C-3', 'Mat', 'unmapped', '—', '—', '—', '—'],
      ['Taxable value', '₹351'],
      ['GST', '₹31.62'],
      ['Total credit', '₹382.62'],
    ],
  );

  const ring = async (value) => {
    await show(page, 'ConfidenceRing', { value });
    return page.evaluate(() => {
      const arc = document.querySelectorAll('.conf-ring circle')[1];
      return {
        num: document.querySelector('.conf-ring-num').textContent,
        color: getComputedStyle(document.querySelector('.conf-ring-num')).color,
        title: document.querySelector('.conf-ring').title,
        drawn:
          Number(arc.getAttribute('stroke-dasharray')) -
          Number(arc.getAttribute('stroke-dashoffset')),
        full: Number(arc.getAttribute('stroke-dasharray')),
      };
    });
  };
  const full = await ring(1.3);
  assert.deepEqual(
    { ...full, drawn: Math.round(full.drawn) },
    {
      num: '100',
      color: 'rgb(77, 122, 42)',
      title: 'Extraction confidence 100%',
      drawn: Math.round(full.full),
      full: full.full,
    },
  );
  assert.equal(full.full.toFixed(3), (2 * Math.PI * 20).toFixed(3)); // radius (46 - 6) / 2
  const none = await ring('abc');
  assert.deepEqual([none.num, none.color, none.drawn], ['0', 'rgb(192, 57, 43)', 0]);
  assert.equal((await ring(0.75)).color, 'rgb(201, 151, 10)');

  const bar = async (value) => {
    await show(page, 'Confidence', { value });
    return page.evaluate(() => [
      document.querySelector('.conf-bar i').style.width,
      document.querySelector('.tiny').textContent,
    ]);
  };
  assert.deepEqual(await bar(0.846), ['85%', '85%']);
  // A confidence the service did not give reads as missing, not as 0 % or NaN %.
  for (const value of [undefined, null, '', 'abc']) assert.deepEqual(await bar(value), ['0%', '—'], String(value));

  const avatar = async (biz, size) => {
    await show(page, 'BizAvatar', { biz, size });
    return page.$eval('#root > div', (el) => {
      const cs = getComputedStyle(el);
      return [cs.backgroundColor, cs.color, cs.width, cs.fontSize, el.textContent];
    });
  };
  assert.deepEqual(await avatar({ short: '?', color: '#888' }), [
    'rgba(136, 136, 136, 0.133)',
    'rgb(136, 136, 136)',
    '30px',
    '12.6px',
    '?',
  ]);
  assert.deepEqual(await avatar({ short: 'KH', color: '#2f6f5e' }, 40), [
    'rgba(47, 111, 94, 0.133)',
    'rgb(47, 111, 94)',
    '40px',
    '16.8px',
    'KH',
  ]);
  // Colour syntax only: anything else (an address to load, more declarations) falls back.
  let loads = 0;
  const { url: beacon } = await h.serve((req, res) => {
    loads += 1;
    res.end();
  });
  const GREY = ['rgba(136, 136, 136, 0.133)', 'rgb(136, 136, 136)'];
  const colours = [
    ['#abc', ['rgba(170, 187, 204, 0.133)', 'rgb(170, 187, 204)']],
    [' rgb(12, 34, 56) ', ['rgba(12, 34, 56, 0.133)', 'rgb(12, 34, 56)']],
    [`url(${beacon}/avatar) #0`, GREY],
    [`#123456;background-image:url(${beacon}/x)`, GREY],
    ['rgb(300, 0, 0)', GREY],
    ['red', GREY],
    [undefined, GREY],
  ];
  for (const [color, want] of colours) {
    assert.deepEqual((await avatar({ short: 'X', color })).slice(0, 2), want, String(color));
  }
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(loads, 0, 'no colour loads an address');

  await page.evaluate(() => {
    window.tabs = [];
    mount(
      React.createElement(Tabs, {
        items: [
          { id: 'a', label: 'Inbox', count: 0 },
          { id: 'b', label: 'Review', count: 12 },
          { id: 'c', label: 'Settings', count: null },
          { id: 'd', label: 'Help' },
        ],
        active: 'b',
        onChange: (id) => window.tabs.push(id),
      }),
    );
  });
  assert.deepEqual(
    await page.$$eval('.tab', (els) => els.map((el) => [el.className, el.textContent])),
    [
      ['tab', 'Inbox0'],
      ['tab on', 'Review12'],
      ['tab', 'Settings'],
      ['tab', 'Help'],
    ],
  );
  await page.click('text=Settings');
  assert.deepEqual(await page.evaluate(() => window.tabs), ['c']);

  await show(page, 'Toasts', {
    toasts: [
      { id: 1, msg: 'Saved', kind: 'ok' },
      { id: 2, msg: 'Fetched', kind: 'info' },
      { id: 3, msg: 'Failed <b>x</b>', kind: 'bad' },
      { id: 4, msg: 'Plain' },
    ],
  });
  assert.deepEqual(
    await page.$$eval('.toast', (els) =>
      els.map((el) => [el.querySelector('.t-ic').className, el.textContent]),
    ),
    [
      ['t-ic ok', 'Saved'],
      ['t-ic info', 'Fetched'],
      ['t-ic bad', 'Failed <b>x</b>'],
      ['t-ic ok', 'Plain'],
    ],
  );
});

test('Drawer closes on the scrim, the close button and Escape while it is shown', async () => {
  const page = await openWidgets(h, { who: null });
  await page.evaluate(() => {
    window.closes = [];
    window.drawer = (props) =>
      mount(
        React.createElement(
          Drawer,
          { title: 'BZL/DN/5527', onClose: () => window.closes.push(Date.now()), ...props },
          React.createElement('p', null, 'body'),
        ),
      );
    window.drawer({ sub: 'Kestrel', footer: React.createElement('button', null, 'Approve') });
  });
  assert.equal(
    await page.$eval('aside', (el) => [el.getAttribute('role'), el.className].join(' ')),
    'dialog drawer',
  );
  assert.equal(await page.textContent('.dr-head'), 'BZL/DN/5527Kestrel');
  assert.equal(await page.textContent('.dr-foot'), 'Approve');
  await page.click('.scrim', { position: { x: 5, y: 5 } });
  await page.click('.icon-btn');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.closes.length), 3);

  await page.evaluate(() => window.drawer({ center: true }));
  assert.equal(await page.$eval('aside', (el) => el.className), 'drawer drawer-center');
  assert.equal(await page.$('.dr-foot'), null);
  assert.equal(await page.$('.dr-head .tiny'), null);
  await page.evaluate(() => mount(null));
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.closes.length), 3);

  // Two layers open: one Escape closes only the top one, the next the one under it.
  await page.evaluate(() => {
    function Two() {
      const [open, setOpen] = React.useState({ under: true, top: true });
      const layer = (name) =>
        open[name] &&
        React.createElement(Drawer, { key: name, title: name, onClose: () => setOpen((o) => ({ ...o, [name]: false })) });
      return React.createElement(React.Fragment, null, layer('under'), layer('top'));
    }
    mount(React.createElement(Two));
  });
  const titles = () => page.$$eval('aside .dr-head', (els) => els.map((el) => el.textContent));
  assert.deepEqual(await titles(), ['under', 'top']);
  await page.keyboard.press('Escape');
  assert.deepEqual(await titles(), ['under']);
  await page.keyboard.press('Escape');
  assert.deepEqual(await titles(), []);
});

test('EventHistory and DiffView', async () => {
  const page = await openWidgets(h, { who: null });
  const events = Array.from({ length: 10 }, (_, i) => ({
    id: 'e' + i,
    label: 'Event ' + i,
    actor: 'Murva AI',
    ts: '2026-01-19T05:30:00Z',
  }));
  await show(page, 'EventHistory', { events, max: 3, title: '' });
  assert.equal(await page.textContent('.section-title'), 'History');
  assert.deepEqual(await page.$$eval('.tl-t', (els) => els.map((el) => el.textContent)), [
    'Event 9',
    'Event 8',
    'Event 7',
  ]);

  await show(page, 'EventHistory', {
    title: 'Audit',
    events: [
      {
        id: 1,
        label: 'Moved',
        from: 'draft',
        to: 'pending_approval',
        actor: 'Sana',
        roleLabel: 'Murva admin',
        ts: 'bad',
        comment: 'not shown',
      },
      {
        id: 2,
        label: 'Kept',
        from: 'draft',
        to: 'draft',
        actor: 'Aditi',
        comment: 'not shown either',
      },
      {
        id: 3,
        label: 'Noted',
        actor: 'Aditi',
        comment: 'Use the marketplace ledger',
        diff: { via: 'x', lines: { from: null, to: 'abc' }, rate: 12, extra: { a: 1 } },
      },
    ],
  });
  assert.deepEqual(
    await page.$$eval('.tl-body', (els) =>
      els.map((el) => [...el.children].map((c) => c.textContent)),
    ),
    [
      // Without a time (or with one that does not parse) the line ends at the last text.
      ['Noted', 'Aditi', 'Lines: ∅→abcRate: 12Extra: {"a":1}', 'Use the marketplace ledger'],
      ['Kept', 'Aditi'],
      ['Moveddraft → pending_approval', 'Sana · Murva admin'],
    ],
  );
  assert.deepEqual(
    await page.$$eval('.tl-body *', (els) =>
      els.filter((el) => getComputedStyle(el).textDecorationLine === 'line-through').map((el) => el.textContent),
    ),
    ['∅'],
  );

  await show(page, 'DiffView', { diff: { via: 'gate', resolved: true, voucher: '8901' } });
  assert.equal(await page.innerHTML('#root'), '');
  for (const diff of [null, ['a'], 'text']) {
    await show(page, 'DiffView', { diff });
    assert.equal(await page.innerHTML('#root'), '', JSON.stringify(diff));
  }
  await show(page, 'EventHistory', { events: [] });
  assert.equal(await page.textContent('.card'), 'HistoryNo recorded events yet.');
  await show(page, 'EventHistory', {});
  assert.equal(await page.innerHTML('#root'), '');
});

test('NotificationSettings: a failed read offers a retry; switches send the new state', async () => {
  const items = [
    ...NOTIFICATIONS,
    { notif_type: 'digest', label: 'Weekly digest', enabled: true, allowed: false, locked: false },
  ];
  const seen = [];
  let reads = 0;
  let failPut = false;
  const page = await openWidgets(h, {
    handlers: {
      api_fetch(args, perform) {
        if (!args.url.endsWith('/api/notifications/me')) return perform();
        seen.push([args.method, args.body && JSON.parse(args.body)]);
        if (args.method === 'GET')
          return ++reads === 1 ? answer(503, { detail: 'down' }) : answer(200, { items });
        if (failPut) return answer(500, { detail: 'nope' });
        const body = JSON.parse(args.body);
        return answer(200, {
          items: items.map((it) =>
            it.notif_type === body.notif_type ? { ...it, enabled: body.enabled } : it,
          ),
        });
      },
    },
  });
  await show(page, 'NotificationSettings');
  await page.waitForSelector('text=Try again');
  assert.equal(await page.textContent('.empty .e-t'), "Couldn't load your notification settings.");
  await page.click('text=Try again');
  await page.waitForSelector('.biz-card');
  const rows = () =>
    page.$$eval('.biz-card', (els) =>
      els.map((el) => {
        const box = el.querySelector('input');
        return [
          el.textContent,
          box.checked,
          box.disabled,
          getComputedStyle(el.querySelector('.switch')).opacity,
        ];
      }),
    );
  assert.deepEqual(await rows(), [
    ['A credit note is ready to reviewEmail me when this happens', true, false, '1'],
    ['A credit note posted to TallyEmail me when this happens', false, false, '1'],
    ['A credit note was rejectedTurned off by your Murva administrator', true, true, '0.4'],
    ['Weekly digestEmail me when this happens', false, false, '1'],
  ]);
  assert.equal(await page.textContent('.ph-title'), 'Notifications');

  await page.click('.biz-card >> nth=1 >> .track');
  await page.waitForFunction(() => document.querySelectorAll('.biz-card input')[1].checked);
  failPut = true;
  await page.click('.biz-card >> nth=0 >> .track');
  await h.until(() => seen.length === 4, 15000);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal((await rows())[0][1], true);
  assert.deepEqual(seen, [
    ['GET', null],
    ['GET', null],
    ['PUT', { notif_type: 'cn_posted', enabled: true }],
    ['PUT', { notif_type: 'cn_review', enabled: false }],
  ]);
});

test('NotificationSettings with nothing to set for the role', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const page = await openWidgets(h, {
    handlers: {
      api_fetch: (args, perform) =>
        args.url.endsWith('/api/notifications/me')
          ? held.then(() => answer(200, { items: [] }))
          : perform(),
    },
  });
  await show(page, 'NotificationSettings');
  assert.equal(await page.textContent('.empty'), 'Loading…');
  release();
  await page.waitForSelector('.card');
  assert.equal(await page.textContent('.card'), 'No notification settings for your role.');
});

test('a right-to-left override in a service text turns nothing around beyond it', async () => {
  const page = await openWidgets(h, { who: null });
  const RLO = '\u202E';
  await show(page, 'EventHistory', {
    events: [{ id: 1, label: `Moved${RLO}`, from: `draft${RLO}`, to: 'done', actor: `Sana${RLO}`, roleLabel: 'Murva admin', ts: '2026-01-19T05:30:00Z' }],
  });
  assert.equal(await readsLtr(page, '.tl-meta', 'Murva admin'), true, 'the meta line after the actor');
  assert.equal(await readsLtr(page, '.tl-t', 'done'), true, 'the transition after the label');
  await show(page, 'TallyGateBanner', {
    presence: { bound: true, status: 'wrong_company', company_name: `Kestrel${RLO} Home` },
  });
  assert.equal(await readsLtr(page, '.tg-msg', 'generate a credit note'), true, 'the gate text after the company');
  await show(page, 'DiffView', { diff: { party: { from: `Cartwheel${RLO}`, to: 'Zeta Retail' } } });
  assert.equal(await readsLtr(page, '#root', 'Zeta Retail'), true, 'the new value after the old');
});

test('useLoad takes only the answer of a current read; reloads take each answer as it arrives', async () => {
  const page = await openWidgets(h, { who: null });
  const seen = await page.evaluate(async () => {
    const reads = [];
    const seen = [];
    let reload;
    // Each read waits until the test settles it; the probe writes down what it was handed.
    function Probe({ id, idle }) {
      reload = useLoad(
        () => (idle ? undefined : new Promise((resolve, reject) => reads.push({ id, resolve, reject }))),
        [id],
        { ok: (v) => seen.push(id + ' ok ' + v), failed: (e) => seen.push(id + ' failed ' + e.message) },
      );
      return null;
    }
    const turn = () => new Promise((r) => setTimeout(r, 0));
    const show = async (props) => {
      mount(props && React.createElement(Probe, props));
      await turn();
    };
    await show({ id: 'a' });
    await show({ id: 'b' });
    reads[0].resolve('late'); // for deps that are gone
    reads[1].reject(new Error('refused'));
    await turn();
    seen.push('-');
    const first = reload();
    const second = reload();
    reads[3].resolve('second');
    reads[2].resolve('first');
    await Promise.all([first, second]);
    seen.push('-');
    await show({ id: 'c' });
    await show(null);
    reads[4].resolve('after unmount');
    await turn();
    seen.push('-');
    await show({ id: 'd', idle: true });
    await reload();
    seen.push('reads ' + reads.length);
    return seen;
  });
  assert.deepEqual(seen, [
    'b failed refused',
    '-',
    'b ok second',
    'b ok first',
    '-',
    '-',
    'reads 5',
  ]);
});

test('documentRows: the business, status and time filters, the most escalated first', async () => {
  const page = await openWidgets(h, { who: null });
  // Ids of the rows, for [range, business, status]. A business id may be a number while the
  // select's value is text; a time that is missing counts as within, one that is no time not.
  const cases = [
    ['all', 'all', 'all', '5 3 1 2 4 6 7'],
    ['30d', 'all', 'all', '5 3 1 2 6'],
    ['7d', 'all', 'all', '5 1 6'],
    ['all', 'b1', 'all', '3 1 2'],
    ['all', '7', 'all', '5 4'],
    ['all', 'b9', 'all', ''],
    ['all', 'all', 'draft', '3 1 7'],
    ['30d', 'b1', 'draft', '3 1'],
  ];
  const got = await page.evaluate((rows) => {
    const ago = (days) => new Date(Date.now() - days * 86400000).toISOString();
    const docs = [
      { id: 1, biz: 'b1', status: 'draft', createdAt: ago(1) },
      { id: 2, biz: 'b1', status: 'received', createdAt: ago(20) },
      { id: 3, biz: 'b1', status: 'draft', createdAt: ago(20), escalationCount: 1 },
      { id: 4, biz: 7, status: 'received', createdAt: ago(40) },
      { id: 5, biz: 7, status: 'posted', createdAt: ago(2), escalationCount: 2 },
      { id: 6, biz: 'b2', status: 'posted' },
      { id: 7, biz: 'b2', status: 'draft', createdAt: 'not a time' },
    ];
    return rows.map(([range, biz, status]) =>
      documentRows(docs, range, biz, status)
        .map((d) => d.id)
        .join(' '),
    );
  }, cases);
  assert.deepEqual(
    got,
    cases.map((c) => c[3]),
  );
});
