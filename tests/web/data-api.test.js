'use strict';
// Module data's status model, its service helper (errors, the revoked session, media
// addresses), the desktop Google sign-in and the auth hook, in a plain browser page and in
// the desktop window through the native stand-in.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness');
const { tokenTag } = require('../../dev/service/state');
const {
  openData,
  pageUntil,
  signIn,
  requests,
  lastSeq,
  fault,
  jsonFault,
  startPatient,
} = require('./data-helpers');

let h;

before(async () => {
  h = await startPatient(startHarness);
});
afterEach(async () => {
  await h.closePages();
  await h.service.state.reset();
});
after(() => h.close());

// Runs `fn(arg)` in the page; a rejection comes back as {message, status, detail, isError}.
const call = (page, fn, arg) =>
  page.evaluate(
    ([src, a]) =>
      new Function('arg', `return (${src})(arg);`)(a).then(
        (value) => ({ value }),
        (e) => ({
          isError: e instanceof Error,
          message: e && e.message,
          status: e && e.status,
          detail: e && e.detail,
        }),
      ),
    [fn.toString(), arg],
  );

test('module data publishes exactly its public names, the status table and the steps', async () => {
  const page = await openData(h, { clock: false });
  const got = await page.evaluate(() => ({
    names: [
      'STATUS',
      'STEPS',
      'fmtINR',
      'api',
      'isDesktopApp',
      'desktopGoogleOAuth',
      'useAuth',
      'useStore',
    ].filter((n) => n in window),
    helpers: ['req', 'enc', 'asError', 'wrapped', 'readDetail', 'TOKEN_KEY'].filter(
      (n) => n in window,
    ),
    keys: Object.keys(STATUS),
    spinning: Object.keys(STATUS).filter((k) => STATUS[k].spin === true),
    noSpinKey: Object.values(STATUS)
      .filter((s) => !s.spin)
      .every((s) => !('spin' in s)),
    draft: STATUS.draft,
    steps: STEPS,
    apiMembers: Object.keys(api).sort(),
  }));
  assert.equal(got.names.length, 8);
  assert.deepEqual(got.helpers, [], 'private helpers stay off the shared scope');
  assert.deepEqual(got.keys, [
    'received',
    'validating',
    'validation_failed',
    'validated',
    'cn_drafted',
    'closed',
    'draft',
    'pending_approval',
    'in_exception',
    'approved',
    'irn_pending',
    'irn_generated',
    'irn_failed',
    'posting',
    'posted',
    'post_failed',
    'verified_in_tally',
    'missing_in_tally',
    'drifted',
    'cancelled',
    'duplicate',
  ]);
  assert.deepEqual(got.spinning, ['validating', 'irn_pending', 'posting']);
  assert.ok(got.noSpinKey);
  assert.deepEqual(got.draft, {
    label: 'Murva Review',
    tone: 'amber',
    step: 3,
    blurb: 'Draft composed on Tally actuals — awaiting Murva admin review (G1)',
  });
  assert.deepEqual(got.steps, [
    'Fetch',
    'CN Drafted',
    'Murva Review',
    'Notify Finance',
    'Finance Review',
    'Post to Tally',
    'Confirm',
  ]);
  assert.deepEqual(got.apiMembers, ['del', 'get', 'mediaUrl', 'patch', 'post', 'put', 'req']);
});

test('apiPath keeps each value one segment; the status groups name known statuses only', async () => {
  const page = await openData(h, { clock: false });
  const got = await page.evaluate(() => ({
    paths: [
      apiPath('/api/credit-notes/', 1008, '/approve'),
      apiPath('/api/businesses/', 'b/1?x=2#y', '/recipients/', 'r 1'),
      apiPath('/api/exceptions/', '%41'),
      apiPath('/api/overview'),
    ],
    unknown: Object.entries(STATUS_GROUPS).flatMap(([group, list]) =>
      list.filter((s) => !(s in STATUS)).map((s) => group + ':' + s),
    ),
    frozen: Object.isFrozen(STATUS_GROUPS),
  }));
  assert.deepEqual(got.paths, [
    '/api/credit-notes/1008/approve',
    '/api/businesses/b%2F1%3Fx%3D2%23y/recipients/r%201',
    '/api/exceptions/%2541',
    '/api/overview',
  ]);
  assert.deepEqual(got.unknown, []);
  assert.ok(got.frozen);
});

test('fmtINR: Indian grouping, one or two fraction digits only when there is a fraction', async () => {
  const page = await openData(h, { clock: false });
  const cases = [
    [1234567, '₹12,34,567'],
    [1234.5, '₹1,234.5'],
    [1234.567, '₹1,234.57'],
    [1234.001, '₹1,234.0'],
    [0.5, '₹0.5'],
    [0, '₹0'],
    [null, '₹0'],
    [undefined, '₹0'],
    ['', '₹0'],
    [-1234.5, '₹-1,234.5'],
    [-250000, '₹-2,50,000'],
    ['98765.4', '₹98,765.4'],
    [100000000, '₹10,00,00,000'],
    // There, but no number: shown as missing.
    ['abc', '—'],
    ['12 lakh', '—'],
    [NaN, '—'],
    [{}, '—'],
  ];
  const got = await page.evaluate(
    (inputs) => inputs.map((n) => fmtINR(n)),
    cases.map((c) => c[0]),
  );
  assert.deepEqual(
    got,
    cases.map((c) => c[1]),
  );
});

test('api: answers and failures become results and readable errors', async () => {
  for (const native of [true, false]) {
    const page = await openData(h, { who: 'finance', native, clock: false });
    const label = native ? 'desktop' : 'browser';
    fault(h, { path: '/api/empty', status: 200, body: '', content_type: 'application/json' });
    fault(h, {
      path: '/api/documents',
      status: 500,
      body: '<h1>Bad gateway</h1>',
      content_type: 'text/html',
    });
    fault(
      h,
      jsonFault(
        '/api/dup',
        { detail: { code: 'duplicate_dn', message: 'Already uploaded on 3 Jan' } },
        { status: 409 },
      ),
    );
    fault(h, jsonFault('/api/coded', { detail: { code: 'connector_offline' } }, { status: 409 }));
    fault(h, jsonFault('/api/texty', { detail: 'Document 409 is not ready' }, { status: 422 }));
    // A front server's refusal, whatever the detail it carries.
    fault(h, { path: '/api/too-big', status: 413, body: '<h1>Too large</h1>', content_type: 'text/html' });
    fault(h, {
      path: '/api/plain',
      status: 200,
      body: '{"not":"read"}',
      content_type: 'text/plain',
    });
    const cases = [
      ['/api/empty', { value: null }],
      ['/api/plain', { value: null }],
      [
        '/api/documents?page_size=100',
        {
          isError: true,
          status: 500,
          message: 'GET /api/documents?page_size=100 -> 500',
          detail: undefined,
        },
      ],
      [
        '/api/dup',
        {
          isError: true,
          status: 409,
          message: 'Already uploaded on 3 Jan',
          detail: { code: 'duplicate_dn', message: 'Already uploaded on 3 Jan' },
        },
      ],
      [
        '/api/coded',
        {
          isError: true,
          status: 409,
          message: 'connector_offline',
          detail: { code: 'connector_offline' },
        },
      ],
      [
        '/api/texty',
        {
          isError: true,
          status: 422,
          message: 'Document 409 is not ready',
          detail: 'Document 409 is not ready',
        },
      ],
      [
        '/api/nothing-here',
        { isError: true, status: 404, message: 'Not found', detail: 'Not found' },
      ],
      [
        '/api/too-big',
        {
          isError: true,
          status: 413,
          message: 'That is too large for Murva to accept — try a smaller file.',
          detail: undefined,
        },
      ],
    ];
    for (const [path, want] of cases) {
      assert.deepEqual(await call(page, (p) => api.get(p), path), want, `${label} ${path}`);
    }
    await h.closePages();
  }
});

test('api: bodies, headers and a native failure as an Error', async () => {
  const page = await openData(h, { who: 'finance', clock: false });
  const since = lastSeq(h);
  await call(page, () => api.post('/api/echo-none'));
  await call(page, () => api.post('/api/echo-null', null));
  await call(page, () => api.patch('/api/echo-obj', { a: [1, 'x'] }));
  const sent = requests(h, { since });
  assert.deepEqual(
    sent.map((r) => [r.method, r.path, r.body, r.headers['content-type'], r.headers.authorization]),
    [
      ['POST', '/api/echo-none', '', 'application/json', `Bearer ${tokenTag(page.token)}`],
      ['POST', '/api/echo-null', 'null', 'application/json', `Bearer ${tokenTag(page.token)}`],
      ['PATCH', '/api/echo-obj', '{"a":[1,"x"]}', 'application/json', `Bearer ${tokenTag(page.token)}`],
    ],
  );
  // The user reads plain words for the connection's failure, and its own cause where the
  // desktop's text names one; no address, no library wording.
  const failures = [
    [
      'error sending request for url (https://service.invalid/api/me)',
      "Couldn't reach Murva just now — check your connection and try again.",
    ],
    [
      'error sending request for url (https://service.invalid/api/me): proxy authentication required',
      "Your network's proxy asks for a password — sign in to the proxy, then try again.",
    ],
    [
      'error sending request for url (https://service.invalid/api/me): certificate refused',
      "The connection's security certificate was refused — the network may be intercepting secure connections; ask whoever runs it.",
    ],
  ];
  for (const [native, message] of failures) {
    page.native.handle('api_fetch', () => {
      throw native;
    });
    assert.deepEqual(
      await call(page, () => api.get('/api/me')),
      { isError: true, message, status: undefined, detail: undefined },
      native,
    );
  }
  // Through a plain-HTTP proxy its refusal reaches the page as an answer (a browser takes it
  // for a failed fetch, above).
  page.native.handle('api_fetch', () => ({ status: 407, headers: {}, body_b64: '' }));
  assert.deepEqual(await call(page, () => api.get('/api/me')), {
    isError: true,
    message: "Your network's proxy asks for a password — sign in to the proxy, then try again.",
    status: 407,
    detail: undefined,
  });
});

test('three 401s at once remove the token and end the session in place, without a reload', async () => {
  const page = await openData(h, { who: 'finance', clock: false });
  let loads = 0;
  page.on('load', () => (loads += 1));
  // The page holds the signed-in user as the entry screen does; it goes once the session ends.
  await page.evaluate(() => {
    window.__users = [];
    function Probe() {
      const { user, ready } = useAuth();
      window.__users.push(ready ? (user ? user.email : null) : 'restoring');
      return null;
    }
    ReactDOM.createRoot(document.body.appendChild(document.createElement('div'))).render(
      React.createElement(Probe),
    );
  });
  await pageUntil(page, () => window.__users.includes('finance@kestrelhome.example'));
  // A second sign-in supersedes the page's, so its token now answers 401.
  await signIn(h, 'finance');
  await page.evaluate(() => {
    for (const p of ['/api/me', '/api/businesses', '/api/documents']) api.get(p).catch(() => {});
  });
  await pageUntil(page, () => localStorage.getItem('murva_token') === null);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  const after = await page.evaluate(() => ({
    signout: sessionStorage.getItem('murva_signout'),
    last: window.__users[window.__users.length - 1],
  }));
  assert.deepEqual(after, { signout: 'superseded', last: null });
  assert.equal(loads, 0);
});

test('a 401 from sign-in or from a call without a token neither signs out nor reloads', async () => {
  const page = await openData(h, { storage: { murva_token: 'kept-token' }, clock: false });
  let loads = 0;
  page.on('load', () => (loads += 1));
  const wrong = await call(page, () =>
    api.post('/api/auth/login', { email: 'finance@kestrelhome.example', password: 'not it' }),
  );
  assert.deepEqual(wrong, {
    isError: true,
    status: 401,
    message: 'invalid_credentials',
    detail: 'invalid_credentials',
  });
  await page.evaluate(() => localStorage.removeItem('murva_token'));
  const anon = await call(page, () => api.get('/api/me'));
  assert.equal(anon.status, 401);
  await page.evaluate(() => localStorage.setItem('murva_token', 'kept-token'));
  assert.equal(loads, 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('murva_token')), 'kept-token');
});

test('mediaUrl: a local copy of a service document in both modes; never a token in an address', async () => {
  for (const native of [false, true]) {
    const page = await openData(h, { who: 'finance', native, clock: false });
    const since = lastSeq(h);
    const got = await page.evaluate(async () => {
      const { url, inert } = await api.mediaUrl('/api/documents/1001/pdf');
      const res = await fetch(url);
      return { url, inert, type: res.headers.get('content-type'), head: (await res.text()).slice(0, 8) };
    });
    const { url, ...shown } = got;
    assert.match(url, /^blob:/);
    assert.deepEqual(shown, { inert: true, type: 'application/pdf', head: '%PDF-1.4' });
    const [asked] = requests(h, { since, path: '/api/documents/1001/pdf' }).filter((r) => r.method === 'GET');
    assert.deepEqual([asked.path, asked.headers.authorization], ['/api/documents/1001/pdf', `Bearer ${tokenTag(page.token)}`]);
    // The facsimile is HTML: shown, but only without scripts.
    assert.equal(await page.evaluate(() => api.mediaUrl('/static/sample-debit-note.html').then((m) => m.inert)), false);
    // Anything but a path of the service is no document: nothing is fetched.
    const before = lastSeq(h);
    const refused = await page.evaluate((list) =>
      Promise.all(list.map((p) => api.mediaUrl(p).then(() => 'shown', (e) => e.message))),
      ['javascript:alert(localStorage.murva_token)', 'https://files.example/x.pdf', '//files.example/x.pdf',
        '/\\files.example/x.pdf', '/\t/files.example/x.pdf', '', null],
    );
    assert.deepEqual(refused, Array(7).fill('document unavailable'));
    assert.deepEqual(requests(h, { since: before }).map((r) => r.path), []);
    assert.deepEqual(page.blocked.filter((u) => u.includes('files.example')), []);
    await h.closePages();
  }
});

test('desktopGoogleOAuth: null in a browser; in the window the client id is kept once read', async () => {
  const browser = await openData(h, { native: false, clock: false });
  const since = lastSeq(h);
  assert.deepEqual(await call(browser, () => desktopGoogleOAuth('openid email profile')), {
    value: null,
  });
  assert.deepEqual(requests(h, { since }), []);

  const desktop = await openData(h, {
    clock: false,
    handlers: {
      google_oauth: (args) => ({
        code: `code-for-${args.clientId}`,
        code_verifier: 'v'.repeat(43),
        redirect_uri: 'http://127.0.0.1:5555/',
      }),
    },
  });
  const notConfigured = {
    isError: true,
    status: undefined,
    detail: undefined,
    message: "Desktop Google sign-in isn't configured.",
  };
  fault(h, {
    path: '/api/auth/config',
    status: 503,
    body: 'down',
    content_type: 'text/plain',
    times: 1,
  });
  assert.deepEqual(
    await call(desktop, () => desktopGoogleOAuth('openid email profile')),
    notConfigured,
  );
  // Configured, but answered without an id: still off, and asked again next time.
  assert.deepEqual(
    await call(desktop, () => desktopGoogleOAuth('openid email profile')),
    notConfigured,
  );
  h.service.state.config.google_desktop_client_id = 'desk-123.apps';
  fault(
    h,
    jsonFault(
      '/api/auth/google/exchange',
      { id_token: 'idt', access_token: 'at', expires_in: 3599 },
      { times: 2 },
    ),
  );
  const since2 = lastSeq(h);
  assert.deepEqual(await call(desktop, () => desktopGoogleOAuth('openid email profile')), {
    value: { id_token: 'idt', access_token: 'at', expires_in: 3599 },
  });
  await call(desktop, () =>
    desktopGoogleOAuth('openid email https://www.googleapis.com/auth/drive.readonly'),
  );
  const sent = requests(h, { since: since2 }).map((r) => [r.path, r.body]);
  assert.deepEqual(sent, [
    ['/api/auth/config', ''],
    [
      '/api/auth/google/exchange',
      JSON.stringify({
        code: 'code-for-desk-123.apps',
        code_verifier: 'v'.repeat(43),
        redirect_uri: 'http://127.0.0.1:5555/',
      }),
    ],
    [
      '/api/auth/google/exchange',
      JSON.stringify({
        code: 'code-for-desk-123.apps',
        code_verifier: 'v'.repeat(43),
        redirect_uri: 'http://127.0.0.1:5555/',
      }),
    ],
  ]);
  const oauth = desktop.native.calls.filter((c) => c.cmd === 'google_oauth').map((c) => c.args);
  assert.deepEqual(oauth.slice(-2), [
    { clientId: 'desk-123.apps', scopes: 'openid email profile' },
    {
      clientId: 'desk-123.apps',
      scopes: 'openid email https://www.googleapis.com/auth/drive.readonly',
    },
  ]);
  // The command's own failure text reaches the caller as it came.
  desktop.native.handle('google_oauth', () => {
    throw 'Sign-in timed out';
  });
  assert.equal(
    await desktop.evaluate(() =>
      desktopGoogleOAuth('openid').catch((e) => (typeof e === 'string' ? e : 'not a text')),
    ),
    'Sign-in timed out',
  );
});

// Mounts a component holding useAuth on window.__auth.
async function mountAuth(page) {
  await page.evaluate(() => {
    const el = document.createElement('div');
    document.body.appendChild(el);
    function AuthProbe() {
      window.__auth = useAuth();
      return null;
    }
    ReactDOM.createRoot(el).render(React.createElement(AuthProbe));
  });
}

// (React renders the probe in a task of its own: until then there is no state to read.)
const authState = (page) =>
  page.evaluate(() => ({
    ready: Boolean(window.__auth && window.__auth.ready),
    user: window.__auth ? window.__auth.user : undefined,
    token: localStorage.getItem('murva_token'),
  }));

test('useAuth restores a stored session; a refusal ends it, only a passing failure keeps it', async () => {
  const aditi = {
    id: 'u-aditi',
    name: 'Aditi Rao',
    role: 'finance',
    email: 'finance@kestrelhome.example',
    business_id: 'b-kestrel',
  };
  const restored = await openData(h, { who: 'finance', clock: false });
  await mountAuth(restored);
  await h.until(async () => (await authState(restored)).ready);
  assert.deepEqual(await authState(restored), {
    ready: true,
    user: {
      ...aditi,
      company_name: 'Kestrel Home Goods Pvt Ltd',
      business_name: 'Kestrel Home Goods Pvt Ltd',
    },
    token: restored.token,
  });

  // Any other refusal than a passing one: the token goes and the sign-in shows, never a
  // "Loading…" for ever.
  for (const status of [400, 403, 404, 410, 422]) {
    fault(h, { method: 'GET', path: '/api/me', status, detail: 'refused', times: 1 });
    const refused = await openData(h, { who: 'finance', clock: false });
    await mountAuth(refused);
    await h.until(async () => (await authState(refused)).ready);
    assert.deepEqual(await authState(refused), { ready: true, user: null, token: null }, String(status));
    await h.closePages();
  }

  // Too many requests: the session waits and is checked again.
  fault(h, { method: 'GET', path: '/api/me', status: 429, detail: 'slow_down', times: 1 });
  const throttled = await openData(h, { who: 'finance' });
  await mountAuth(throttled);
  await h.until(async () => {
    await throttled.clock.runFor(1000);
    return (await authState(throttled)).ready;
  });
  const after = await authState(throttled);
  assert.deepEqual([after.user && after.user.id, after.token], ['u-aditi', throttled.token]);
  await h.closePages();

  // Service down, then a network failure from the window: the token stays and the check is
  // tried again until it gets an answer.
  fault(h, { method: 'GET', path: '/api/me', status: 503, detail: 'maintenance', times: 1 });
  const page = await openData(h, { who: 'finance' });
  let failures = 1;
  page.native.handle('api_fetch', (args, perform) => {
    if (args.url.endsWith('/api/me') && failures-- > 0) throw 'error sending request for url (x)';
    return perform();
  });
  await mountAuth(page);
  await h.until(() => page.native.calls.some((c) => c.cmd === 'api_fetch' && c.error));
  assert.deepEqual(await authState(page), { ready: false, user: null, token: page.token });
  await h.until(async () => {
    await page.clock.runFor(1000);
    return (await authState(page)).ready;
  });
  assert.deepEqual(await authState(page), {
    ready: true,
    user: {
      ...aditi,
      company_name: 'Kestrel Home Goods Pvt Ltd',
      business_name: 'Kestrel Home Goods Pvt Ltd',
    },
    token: page.token,
  });
  const tries = page.native.calls.filter(
    (c) => c.cmd === 'api_fetch' && c.args.url.endsWith('/api/me'),
  );
  assert.deepEqual(
    tries.map((c) => c.error || c.result.status),
    ['error sending request for url (x)', 503, 200],
  );
});

test('useAuth signs in, signs up and out, and a failed sign-in keeps the detail', async () => {
  const page = await openData(h, { clock: false });
  await mountAuth(page);
  await h.until(async () => (await authState(page)).ready);
  const wrong = await call(page, () => window.__auth.login('finance@kestrelhome.example', 'nope'));
  assert.equal(wrong.message, 'invalid_credentials');
  const answer = await call(page, () =>
    window.__auth.login('finance@kestrelhome.example', 'kestrel-finance-2026'),
  );
  assert.equal(typeof answer.value.token, 'string');
  await h.until(async () => (await authState(page)).user);
  assert.deepEqual(await authState(page), {
    ready: true,
    user: {
      id: 'u-aditi',
      name: 'Aditi Rao',
      role: 'finance',
      email: 'finance@kestrelhome.example',
      business_id: 'b-kestrel',
    },
    token: answer.value.token,
  });
  await page.evaluate(() => window.__auth.logout());
  await h.until(async () => (await authState(page)).user === null);
  assert.equal((await authState(page)).token, null);
  const since = lastSeq(h);
  const made = await call(page, () =>
    window.__auth.signup({ email: 'new.owner@lotus.example', password: 'long-enough-pass' }),
  );
  assert.equal(made.value.role, 'finance');
  assert.equal(await page.evaluate(() => localStorage.getItem('murva_token')), made.value.token);
  assert.deepEqual(
    requests(h, { since }).map((r) => r.path),
    ['/api/auth/signup'],
  );
});

test('a sign-in answer without a token stores nothing; signing out ends the token at the service', async () => {
  const page = await openData(h, { clock: false });
  await mountAuth(page);
  await h.until(async () => (await authState(page)).ready);
  for (const body of ['{}', '{"token": ""}', '{"id": "u-aditi", "token": null}']) {
    fault(h, { method: 'POST', path: '/api/auth/login', status: 200, body, content_type: 'application/json', times: 1 });
    const failed = await call(page, () => window.__auth.login('finance@kestrelhome.example', 'kestrel-finance-2026'));
    assert.equal(failed.message, "Murva's answer carried no session — please try again.", body);
    assert.deepEqual(await authState(page), { ready: true, user: null, token: null }, body);
  }
  const answer = await call(page, () => window.__auth.login('finance@kestrelhome.example', 'kestrel-finance-2026'));
  const token = answer.value.token;
  await page.evaluate(() => window.__auth.logout());
  await h.until(() => requests(h, { path: '/api/auth/logout' }).length === 1);
  const [out] = requests(h, { path: '/api/auth/logout' });
  assert.equal(out.headers.authorization, `Bearer ${tokenTag(token)}`);
  await h.until(() => !h.service.state.sessions.has(token));
  assert.equal((await authState(page)).token, null);
});

test('a refused Google code exchange never signs the user out of Murva', async () => {
  h.service.state.config.google_desktop_client_id = 'desk-123.apps';
  const page = await openData(h, {
    who: 'finance',
    clock: false,
    handlers: {
      google_oauth: () => ({ code: 'c', code_verifier: 'v'.repeat(43), redirect_uri: 'http://127.0.0.1:5555/' }),
    },
  });
  let loads = 0;
  page.on('load', () => (loads += 1));
  fault(h, { method: 'POST', path: '/api/auth/google/exchange', status: 401, detail: 'invalid_grant', times: 1 });
  const refused = await call(page, () => desktopGoogleOAuth('openid email https://www.googleapis.com/auth/drive.readonly'));
  assert.deepEqual([refused.status, refused.message], [401, 'invalid_grant']);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(loads, 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('murva_token')), page.token);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('murva_signout')), null);
});
