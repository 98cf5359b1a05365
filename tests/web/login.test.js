'use strict';
// The sign-in and sign-up screen: what each failure says, what is sent, the sign-up rules, the
// superseded notice, and both Google roads (Google's script stubbed in the browser, the native
// stand-in's google_oauth in the desktop window).

const crypto = require('node:crypto');
const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');
const { requests, lastSeq, fault, signIn } = require('./data-helpers');
const { openApp, gisStub, visible, text } = require('./entry-helpers');

const h = useHarness();
afterEach(() => h.service.state.reset());

const TOO_MANY = 'Too many attempts — try again in a few minutes.';
const INVALID = 'Invalid email or password.';
const UNREACHABLE = "Couldn't reach Murva just now — check your connection and try again.";
const PROXY = "Your network's proxy asks for a password — sign in to the proxy, then try again.";
const CERTIFICATE =
  "The connection's security certificate was refused — the network may be intercepting secure connections; ask whoever runs it.";
// The end of the desktop's failure text per e-mail signed in with.
const NATIVE_CAUSES = {
  'offline@kestrelhome.example': '',
  'proxy@kestrelhome.example': ': proxy authentication required',
  'certificate@kestrelhome.example': ': certificate refused',
};
const NOT_AUTHORISED = 'This Google account isn’t authorised for Murva. Ask an admin to add it.';
const CLIENT_IDS = { google_client_id: 'web-client.apps.example', google_desktop_client_id: 'desktop-client.apps.example' };

const apiCalls = (page, suffix) =>
  page.native.calls.filter((c) => c.cmd === 'api_fetch' && c.args.url.endsWith(suffix));

async function submitSignIn(page, email, password) {
  await page.fill('input[type=email]', email);
  await page.fill('input[type=password]', password);
  await page.click('button[type=submit]');
  await visible(page, 'button[type=submit]:has-text("Sign in")');
}

test('sign-in failures are told apart; the e-mail is sent trimmed and the password as typed', async () => {
  const page = await openApp(h, {
    handlers: {
      api_fetch(args, perform) {
        const cause = NATIVE_CAUSES[JSON.parse(args.body || '{}').email];
        if (args.url.endsWith('/api/auth/login') && cause !== undefined) {
          throw 'error sending request for url (' + args.url + ')' + cause;
        }
        return perform();
      },
    },
  });
  await visible(page, 'input[type=email]');
  const cases = [
    // answer of the service, text shown
    [{ status: 429, detail: 'slow down' }, TOO_MANY],
    [{ status: 401, detail: 'invalid_credentials' }, INVALID],
    [{ status: 400, detail: 'email is required' }, INVALID],
    [{ status: 403, detail: 'account_disabled' }, INVALID],
    // Refusals too: the service answered, so it was reached.
    [{ status: 404, detail: 'no_such_account' }, INVALID],
    [{ status: 409, detail: 'account_locked' }, INVALID],
    [{ status: 422, detail: 'password too long' }, INVALID],
    [{ status: 500, body: 'oops', content_type: 'text/plain' }, UNREACHABLE],
    [{ status: 503, detail: 'maintenance' }, UNREACHABLE],
    // A proxy on the way that wants a password is no wrong password.
    [{ status: 407, body: '<html>Proxy Authentication Required</html>', content_type: 'text/html' }, PROXY],
    // An answer without a session stores nothing and says so.
    [{ status: 200, body: '{"name": "Aditi"}', content_type: 'application/json' }, "Murva's answer carried no session — please try again."],
  ];
  for (const [answer, shown] of cases) {
    fault(h, { method: 'POST', path: '/api/auth/login', times: 1, ...answer });
    await submitSignIn(page, 'finance@kestrelhome.example', 'whatever');
    assert.equal(await text(page, '[role=alert]'), shown, `status ${answer.status}`);
    assert.equal(await page.evaluate(() => localStorage.getItem('murva_token')), null);
  }
  // A request the bridge could not carry, and what the desktop says of why.
  for (const [email, shown] of [
    ['offline@kestrelhome.example', UNREACHABLE],
    ['proxy@kestrelhome.example', PROXY],
    ['certificate@kestrelhome.example', CERTIFICATE],
  ]) {
    await submitSignIn(page, email, 'whatever');
    assert.equal(await text(page, '[role=alert]'), shown, email);
  }
  // The real service refusing a wrong password.
  await submitSignIn(page, '  finance@kestrelhome.example  ', '  kestrel-finance-2026  ');
  assert.equal(await text(page, '[role=alert]'), INVALID);
  const last = JSON.parse(apiCalls(page, '/api/auth/login').at(-1).args.body);
  assert.deepEqual(last, { email: 'finance@kestrelhome.example', password: '  kestrel-finance-2026  ' });

  await page.fill('input[type=password]', 'kestrel-finance-2026');
  await page.click('button[type=submit]');
  await visible(page, '[data-workspace="FinanceApp"]');
  assert.ok(await page.evaluate(() => localStorage.getItem('murva_token')));
});

test('the sign-up button opens only for a valid e-mail, a 10-character password and its match', async () => {
  const page = await openApp(h, { native: false });
  await page.click('text=Create an account');
  const email = page.locator('input[type=email]');
  const password = page.locator('input[placeholder="At least 10 characters"]');
  const confirm = page.locator('input[placeholder="Re-enter password"]');
  const button = page.locator('button[type=submit]');
  const mismatch = page.locator("text=Passwords don't match.");
  const cases = [
    // e-mail, password, confirmation, valid, mismatch line
    ['owner@fresh.example', '123456789', '123456789', false, false],
    ['owner@fresh', '1234567890', '1234567890', false, false],
    ['owner fresh@x.example', '1234567890', '1234567890', false, false],
    ['owner@fresh.example', '1234567890', '', false, false],
    ['owner@fresh.example', '1234567890', '1234567891', false, true],
    ['  owner@fresh.example  ', '1234567890', '1234567890', true, false],
    ['owner@fresh.example', ' 23456789 ', ' 23456789 ', true, false],
  ];
  const since = lastSeq(h);
  for (const [e, p, c, valid, showsMismatch] of cases) {
    await email.fill(e);
    await password.fill(p);
    await confirm.fill(c);
    const label = JSON.stringify([e, p, c]);
    assert.equal(await button.isDisabled(), !valid, label);
    // As drawn once the button's fade has ended.
    const opacity = await button.evaluate(async (b) => {
      await Promise.all(b.getAnimations().map((a) => a.finished));
      return getComputedStyle(b).opacity;
    });
    assert.equal(opacity, valid ? '1' : '0.55', label);
    assert.equal(await mismatch.count(), showsMismatch ? 1 : 0, label);
    if (!valid) await confirm.press('Enter');
  }
  await page.waitForTimeout(200);
  assert.deepEqual(requests(h, { since, path: '/api/auth/signup' }), [], 'Enter sends nothing while invalid');

  // A refusal shows the service's own words; the fields stay as typed.
  await email.fill('  finance@kestrelhome.example ');
  await confirm.press('Enter');
  await visible(page, '[role=alert]');
  assert.equal(await text(page, '[role=alert]'), 'An account with this email already exists.');
  const sent = requests(h, { since, path: '/api/auth/signup' }).filter((r) => r.method !== 'OPTIONS');
  assert.equal(sent.length, 1);
  assert.equal(JSON.parse(sent[0].body).email, 'finance@kestrelhome.example');

  // A structured refusal shows its message, never its bare code.
  for (const [detail, shown] of [
    [{ code: 'email_taken', message: 'That address already has an account.' }, 'That address already has an account.'],
    [{ code: 'email_taken' }, 'Could not create your account.'],
  ]) {
    fault(h, { method: 'POST', path: '/api/auth/signup', status: 409, detail, times: 1 });
    await confirm.press('Enter');
    await page.waitForFunction((t) => (document.querySelector('[role=alert]') || {}).innerText === t, shown);
  }

  // Switching modes clears the failure and the fields.
  await page.click('a:has-text("Sign in")');
  assert.equal(await page.locator('[role=alert]').count(), 0);
  await page.click('text=Create an account');
  assert.equal(await email.inputValue(), '');
  assert.equal(await page.locator('[role=alert]').count(), 0);
});

test('a sign-out by a newer sign-in elsewhere shows its notice once', async () => {
  const stale = await signIn(h, 'finance');
  await signIn(h, 'finance'); // the same account signs in on another device
  const page = await openApp(h, { native: false, storage: { murva_token: stale } });
  const notice = 'text=You were signed out because your account was signed in on another device.';
  await visible(page, notice);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('murva_signout')), null);
  await page.reload();
  await visible(page, 'button[type=submit]:has-text("Sign in")');
  assert.equal(await page.locator(notice).count(), 0);
});

test('the Google section follows the client id of the road the page is on', async () => {
  const cases = [
    // desktop window, configured ids, Google section shown
    [true, { google_desktop_client_id: 'd' }, true],
    [true, { google_client_id: 'w' }, false],
    [false, { google_client_id: 'w' }, true],
    [false, { google_desktop_client_id: 'd' }, false],
  ];
  for (const [native, config, shown] of cases) {
    await h.service.state.reset({ config });
    const page = await openApp(h, { native, google: gisStub() });
    await visible(page, 'button[type=submit]');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('text=or sign in with').count(), shown ? 1 : 0, JSON.stringify([native, config]));
    await h.closePages();
  }
});

// What Google's consent screen hands the desktop's loopback listener, as the stand-in's
// google_oauth answers it.
async function desktopGrant(h, email) {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const redirect = 'http://127.0.0.1:53682/';
  const res = await fetch(h.service.url + '/__dev/google-codes', {
    method: 'POST',
    body: JSON.stringify({
      email,
      code_challenge: crypto.createHash('sha256').update(verifier).digest('base64url'),
      redirect_uri: redirect,
    }),
  });
  const { code } = await res.json();
  return { code, code_verifier: verifier, redirect_uri: redirect };
}

test('desktop Google: one sign-in at a time through google_oauth, then the exchanged ID token', async () => {
  await h.service.state.reset({ config: CLIENT_IDS });
  let release;
  const page = await openApp(h, {
    handlers: { google_oauth: () => new Promise((resolve) => (release = resolve)) },
  });
  const button = page.locator('button:has-text("Continue with Google")');
  await button.waitFor();
  await button.dblclick();
  await visible(page, 'button:has-text("Opening your browser…")');
  assert.ok(await page.locator('button:has-text("Opening your browser…")').isDisabled());
  await page.native.flush();
  const oauth = page.native.calls.filter((c) => c.cmd === 'google_oauth');
  assert.equal(oauth.length, 1);
  assert.deepEqual(oauth[0].args, { clientId: 'desktop-client.apps.example', scopes: 'openid email profile' });
  release(await desktopGrant(h, 'ops@kestrelhome.example'));
  await visible(page, '.ph-title:has-text("Debit notes")');
  const google = JSON.parse(apiCalls(page, '/api/auth/google')[0].args.body);
  assert.deepEqual(Object.keys(google), ['credential']);
});

test('desktop Google failures: under the button before a credential, in the form after', async () => {
  await h.service.state.reset({ config: CLIENT_IDS });
  let answer;
  const page = await openApp(h, { handlers: { google_oauth: () => answer() } });
  const button = page.locator('button:has-text("Continue with Google")');
  await button.waitFor();
  const under = page.locator('button:has-text("Continue with Google") + div');
  const cases = [
    // what google_oauth does, text under the button, text in the form's notice
    [() => Promise.reject('the browser was closed'), 'Google sign-in failed.', null],
    [async () => ({ code: 'made-up', code_verifier: 'x'.repeat(43), redirect_uri: 'http://127.0.0.1:1/' }), 'invalid_grant', null],
    [() => desktopGrant(h, 'stranger@elsewhere.example'), null, NOT_AUTHORISED],
  ];
  for (const [oauth, below, notice] of cases) {
    answer = oauth;
    await button.click();
    await button.waitFor();
    await page.waitForTimeout(200);
    assert.equal(await under.count() ? await under.innerText() : null, below);
    assert.equal(await page.locator('[role=alert]').count() ? await text(page, '[role=alert]') : null, notice);
  }
});

test('browser Google: the button waits for Google’s script, then signs in with its credential', async () => {
  await h.service.state.reset({ config: CLIENT_IDS });
  const credential = async (email) =>
    (await (await fetch(h.service.url + '/__dev/google-credential', { method: 'POST', body: JSON.stringify({ email }) })).json())
      .credential;
  // Late but within about 6 s of checks: the button appears.
  let page = await openApp(h, { native: false, clock: true, google: gisStub({ credential: await credential('stranger@elsewhere.example'), arrive: false }) });
  await visible(page, 'text=or sign in with');
  await page.advance(5800);
  await page.evaluate(() => window.__gisArrive());
  await page.advance(200);
  await visible(page, '#gis-button');
  const gis = await page.evaluate(() => ({ client: window.__gis.initialized.map((c) => c.client_id), options: window.__gis.rendered }));
  assert.deepEqual(gis, {
    client: ['web-client.apps.example'],
    options: [{ theme: 'outline', size: 'large', width: 300, text: 'continue_with' }],
  });
  // A refused credential, a service in trouble, then one the service accepts.
  await page.click('#gis-button');
  await visible(page, '[role=alert]');
  assert.equal(await text(page, '[role=alert]'), NOT_AUTHORISED);
  fault(h, { method: 'POST', path: '/api/auth/google', status: 502, body: '', times: 1 });
  await page.click('#gis-button');
  await page.waitForFunction((t) => document.querySelector('[role=alert]').innerText === t, UNREACHABLE);
  const good = await credential('finance@kestrelhome.example');
  await page.evaluate((c) => (window.__gisCredential = c), good);
  await page.click('#gis-button');
  await visible(page, '[data-workspace="FinanceApp"]');
  await h.closePages();

  // Past the 61st check the container stays empty, even when the script arrives later.
  page = await openApp(h, { native: false, clock: true, google: gisStub({ arrive: false }) });
  await visible(page, 'text=or sign in with');
  await page.advance(6200);
  await page.evaluate(() => window.__gisArrive());
  await page.advance(1000);
  assert.equal(await page.locator('#gis-button').count(), 0);
});

test('the service accepts only the Google answers it issued, for its client ids, in time', async () => {
  await h.service.state.reset({ config: CLIENT_IDS });
  const post = async (path, body) => {
    const res = await fetch(h.service.url + path, { method: 'POST', body: JSON.stringify(body) });
    return { status: res.status, body: await res.json() };
  };
  const credential = async (claims) => (await post('/__dev/google-credential', claims)).body.credential;
  const signInWith = async (c) => (await post('/api/auth/google', { credential: c })).status;
  const good = await credential({ email: 'finance@kestrelhome.example' });
  const cases = [
    // credential, status
    [good, 200],
    [await credential({ email: 'finance@kestrelhome.example', aud: 'desktop-client.apps.example' }), 200],
    [await credential({ email: 'finance@kestrelhome.example', aud: 'someone-else' }), 401],
    [await credential({ email: 'finance@kestrelhome.example', exp_in_s: -5 }), 401],
    [await credential({ email: 'finance@kestrelhome.example', email_verified: false }), 403],
    [await credential({ email: 'stranger@elsewhere.example' }), 403],
    // The signature's first character: all six of its bits are the signature's (the last
    // characters' low bits may be padding, which a decoder ignores).
    [good.replace(/\.([^.])([^.]*)$/, (_, first, rest) => '.' + (first === 'A' ? 'B' : 'A') + rest), 401],
    ['not.a.token', 401],
  ];
  for (const [c, status] of cases) assert.equal(await signInWith(c), status, c);

  const grant = await desktopGrant(h, 'ops@kestrelhome.example');
  const exchange = (g) => post('/api/auth/google/exchange', g);
  assert.equal((await exchange({ ...grant, code_verifier: 'y'.repeat(43) })).status, 400, 'another verifier');
  const second = await desktopGrant(h, 'ops@kestrelhome.example');
  assert.equal((await exchange({ ...second, redirect_uri: 'http://127.0.0.1:9/' })).status, 400, 'another redirect');
  const third = await desktopGrant(h, 'ops@kestrelhome.example');
  const tokens = await exchange(third);
  assert.equal(tokens.status, 200);
  assert.deepEqual(Object.keys(tokens.body).sort(), ['access_token', 'expires_in', 'id_token', 'scope', 'token_type']);
  assert.equal(await signInWith(tokens.body.id_token), 200);
  assert.equal((await exchange(third)).status, 400, 'a code works once');
});

test('ten wrong passwords hold the e-mail off: the page says so, even for the right one', async () => {
  const page = await openApp(h);
  await visible(page, 'input[type=email]');
  for (let i = 0; i < 10; i++) {
    await submitSignIn(page, 'finance@kestrelhome.example', `wrong-${i}`);
    assert.equal(await text(page, '[role=alert]'), INVALID, `attempt ${i + 1}`);
  }
  await submitSignIn(page, 'finance@kestrelhome.example', 'kestrel-finance-2026');
  assert.equal(await text(page, '[role=alert]'), TOO_MANY);
  assert.equal(await page.evaluate(() => localStorage.getItem('murva_token')), null);
});
