'use strict';
// The widget tests' page: the real data and ui modules over the web root with a small module
// app of the tests' own (fixtures/ui-gallery) that offers `mount(element)` and `PreviewHost`.

const { request, DEMO } = require('../dev/service-helpers');

// Three notification types in every state a switch can be in.
const NOTIFICATIONS = [
  {
    notif_type: 'cn_review',
    label: 'A credit note is ready to review',
    enabled: true,
    allowed: true,
    locked: false,
  },
  {
    notif_type: 'cn_posted',
    label: 'A credit note posted to Tally',
    enabled: false,
    allowed: true,
    locked: false,
  },
  {
    notif_type: 'cn_rejected',
    label: 'A credit note was rejected',
    enabled: true,
    allowed: true,
    locked: true,
  },
];

async function signIn(h, who = 'finance') {
  const [email, password] = DEMO[who];
  const r = await request(h.service.url, 'POST', '/api/auth/login', { body: { email, password } });
  if (r.status !== 200) throw new Error(`sign-in ${who}: ${r.status}`);
  return r.body.token;
}

// options: as h.open, plus `who` (signs in first; null for no session). page.token is the
// session's token (a second sign-in of the same user would replace it).
async function openWidgets(h, { who = 'finance', ...options } = {}) {
  const token = who ? await signIn(h, who) : null;
  const storage = token ? { murva_token: token, ...options.storage } : options.storage;
  const page = await h.open({ modules: 'ui-gallery', ...options, storage });
  page.token = token;
  try {
    await h.until(() => page.evaluate(() => typeof window.mount === 'function'), 30000);
  } catch (e) {
    const said = [
      ...page.errors.map(String),
      ...page.logs.filter((l) => l.type === 'error').map((l) => l.text),
    ];
    throw new Error(`the widget page did not start: ${said.join(' | ') || e.message}`);
  }
  return page;
}

// Renders React.createElement(window[name], props) as the page's only content.
function show(page, name, props = {}) {
  return page.evaluate(([n, p]) => mount(React.createElement(window[n], p)), [name, props]);
}

// The service's log of the client's requests to a path (no query), in order.
function requestsTo(h, method, path) {
  return h.service.state.requests
    .filter((r) => r.method === method && r.path.split('?')[0] === path)
    .map((r) => (r.body === '' ? null : JSON.parse(r.body)));
}

// An ApiResponse as the native side answers, for scripted api_fetch handlers.
function answer(status, body) {
  return {
    status,
    headers: { 'content-type': 'application/json' },
    body_b64: Buffer.from(JSON.stringify(body)).toString('base64'),
  };
}

module.exports = { signIn, openWidgets, show, requestsTo, answer, NOTIFICATIONS };
