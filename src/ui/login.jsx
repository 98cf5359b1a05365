// Module login: the one screen for everybody who is not signed in. Sign-in, self-service sign-up
// and Google; the account's role decides what follows, so there is no persona picker here.
(function () {
  'use strict';

  const { useState, useEffect, useRef } = React;

  const SIGNUP_EMAIL = /^\S+@\S+\.\S+$/;
  const MIN_PASSWORD = 10;

  const TOO_MANY = 'Too many attempts — try again in a few minutes.';
  const UNREACHABLE = "Couldn't reach Murva just now — check your connection and try again.";
  const NOT_AUTHORISED = 'This Google account isn’t authorised for Murva. Ask an admin to add it.';

  // A refused sign-in (wrong credentials, unknown account) is worded apart from a service that
  // could not answer (no answer at all, or a server failure), so nobody is told their password
  // is wrong while the service is down, nor that the service is down when it refused.
  function signInFailure(e, refused) {
    if (e && e.code === 'no_session') return e.message;
    const status = e && e.status;
    // The connection's own cause (a proxy that wants a password, a refused certificate) is
    // worded by the request helper.
    if (e && (e.transport || status === 407)) return e.message;
    if (status === 429) return TOO_MANY;
    if (typeof status !== 'number' || status >= 500) return UNREACHABLE;
    return refused;
  }

  const textMessage = (e) => (e && typeof e.message === 'string' ? e.message : '');

  // A sign-up failure for the form: the service's words, never a bare machine code of a
  // structured detail.
  function signupFailure(e) {
    const fallback = 'Could not create your account.';
    if (e && e.detail !== null && typeof e.detail === 'object') {
      return typeof e.detail.message === 'string' && e.detail.message ? e.detail.message : fallback;
    }
    return textMessage(e) || fallback;
  }

  function Field({ label, hint, ...input }) {
    return (
      <label className="block mt12">
        <span className="field-label block">{label}</span>
        <input className="input w100" {...input} />
        {hint ? <div className="tiny mt4">{hint}</div> : null}
      </label>
    );
  }

  function FailureNotice({ err }) {
    if (!err) return null;
    return (
      <div className="hint login-notice" role="alert">
        <Ic.x />
        <span>{err}</span>
      </div>
    );
  }

  function SignInForm({ onLogin, err, setErr }) {
    const [email, setEmail] = useState('');
    const [password, setPassword] = useState('');
    const [signIn, signingIn] = useGuardedAction(async () => {
      setErr('');
      try {
        await onLogin(email.trim(), password);
      } catch (failure) {
        setErr(signInFailure(failure, 'Invalid email or password.'));
      }
    });
    const busy = signingIn();

    function submit(e) {
      e.preventDefault();
      signIn();
    }

    return (
      <form onSubmit={submit}>
        <Field
          label="Email"
          type="email"
          autoFocus
          placeholder="you@yourcompany.com"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <Field
          label="Password"
          type="password"
          placeholder="••••••••"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <FailureNotice err={err} />
        <button type="submit" className="btn btn-primary btn-lg login-submit" disabled={busy}>
          {busy ? 'Signing in…' : 'Sign in'}
        </button>
        <div className="tiny login-foot">
          Forgot your password? Ask your organisation owner (or Murva admin) to reset it.
        </div>
      </form>
    );
  }

  // Why Create account is not offered yet, once something has been typed: the first missing
  // piece in the order of the fields ('' when none, or when the mismatch line says it).
  function signupMissing(email, password, confirm) {
    if (email === '' && password === '' && confirm === '') return '';
    if (!SIGNUP_EMAIL.test(email.trim())) return 'Enter your full work email, like name@company.com.';
    if (password.length < MIN_PASSWORD) {
      return 'The password needs at least ' + MIN_PASSWORD + ' characters (' + password.length + ' so far).';
    }
    if (confirm === '') return 'Re-enter the password to confirm it.';
    return '';
  }

  function SignUpForm({ onSignup, err, setErr }) {
    const [email, setEmail] = useState('');
    const [password, setPassword] = useState('');
    const [confirm, setConfirm] = useState('');

    const valid =
      SIGNUP_EMAIL.test(email.trim()) &&
      password.length >= MIN_PASSWORD &&
      confirm !== '' &&
      confirm === password;

    const [signUp, signingUp] = useGuardedAction(async () => {
      setErr('');
      try {
        await onSignup({ email: email.trim(), password });
      } catch (failure) {
        setErr(signupFailure(failure));
      }
    });
    const busy = signingUp();
    const missing = valid ? '' : signupMissing(email, password, confirm);

    function submit(e) {
      e.preventDefault();
      if (valid) signUp();
    }

    return (
      <form onSubmit={submit}>
        <Field
          label="Work email"
          type="email"
          autoFocus
          placeholder="you@yourcompany.com"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <Field
          label="Password"
          type="password"
          placeholder="At least 10 characters"
          hint="At least 10 characters. You'll be the finance owner of this organisation."
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <Field
          label="Confirm password"
          type="password"
          placeholder="Re-enter password"
          value={confirm}
          onChange={(e) => setConfirm(e.target.value)}
        />
        {confirm !== '' && confirm !== password ? (
          <div className="login-mismatch">Passwords don't match.</div>
        ) : null}
        <FailureNotice err={err} />
        <button
          type="submit"
          className={'btn btn-primary btn-lg login-submit signup-submit' + (valid ? '' : ' signup-submit-unready')}
          disabled={busy || !valid}
          aria-describedby={missing ? 'signup-missing' : undefined}
        >
          {busy ? 'Creating your account…' : 'Create account'}
        </button>
        {missing ? (
          <div id="signup-missing" className="tiny signup-missing" data-missing>{missing}</div>
        ) : null}
      </form>
    );
  }

  const GIS_CHECK_MS = 100;
  const GIS_MAX_CHECKS = 61;

  function DesktopGoogleButton({ onCredential }) {
    const [failure, setFailure] = useState('');
    // The sign-in holds the user's browser and a loopback listener, so only one may run.
    const [start, starting] = useGuardedAction(async () => {
      setFailure('');
      try {
        const answer = await desktopGoogleOAuth('openid email profile');
        await onCredential(answer && answer.id_token);
      } catch (e) {
        setFailure(textMessage(e) || 'Google sign-in failed.');
      }
    });
    const busy = starting();

    return (
      <div className="login-google">
        <button
          type="button"
          className="btn btn-lg login-google-btn"
          disabled={busy}
          onClick={() => start()}
        >
          {busy ? 'Opening your browser…' : 'Continue with Google'}
        </button>
        {failure ? <div className="login-google-failure">{failure}</div> : null}
      </div>
    );
  }

  function BrowserGoogleButton({ clientId, onCredential }) {
    const container = useRef(null);
    const handler = useRef(onCredential);
    handler.current = onCredential;

    // Google's script loads asynchronously and may never arrive (blocked, offline).
    useEffect(() => {
      if (!clientId) return undefined;
      let checks = 0;
      let timer = null;
      const check = () => {
        const id = window.google && window.google.accounts && window.google.accounts.id;
        if (id) {
          clearInterval(timer);
          id.initialize({
            client_id: clientId,
            callback: (answer) => handler.current(answer && answer.credential),
          });
          id.renderButton(container.current, {
            theme: 'outline',
            size: 'large',
            width: 300,
            text: 'continue_with',
          });
          return true;
        }
        checks += 1;
        if (checks >= GIS_MAX_CHECKS) clearInterval(timer);
        return false;
      };
      if (!check()) timer = setInterval(check, GIS_CHECK_MS);
      return () => clearInterval(timer);
    }, [clientId]);

    return <div ref={container} className="login-google-slot" />;
  }

  function GoogleButton({ clientId, onCredential }) {
    return isDesktopApp() ? (
      <DesktopGoogleButton onCredential={onCredential} />
    ) : (
      <BrowserGoogleButton clientId={clientId} onCredential={onCredential} />
    );
  }

  // Why the last session ended, when the service ended it: 'superseded', 'ended' or null.
  function readSignout() {
    const why = sessionStorage.getItem('murva_signout');
    sessionStorage.removeItem('murva_signout');
    return why === 'superseded' || why === 'ended' ? why : null;
  }

  function LoginScreen({ onLogin, onGoogleLogin, onSignup }) {
    const [mode, setMode] = useState('login');
    const [err, setErr] = useState('');
    const [googleClientId, setGoogleClientId] = useState('');
    const [googleOn, setGoogleOn] = useState(false);
    const [signout] = useState(readSignout);

    useEffect(() => {
      let alive = true;
      const desktop = isDesktopApp();
      api.get('/api/auth/config').then(
        (config) => {
          if (!alive) return;
          const web = (config && config.google_client_id) || '';
          const native = (config && config.google_desktop_client_id) || '';
          setGoogleClientId(web);
          setGoogleOn(desktop ? native !== '' : web !== '');
        },
        () => {},
      );
      return () => {
        alive = false;
      };
    }, []);

    async function onGoogleCredential(credential) {
      setErr('');
      try {
        await onGoogleLogin(credential);
      } catch (e) {
        setErr(signInFailure(e, NOT_AUTHORISED));
      }
    }

    function switchTo(next) {
      return (e) => {
        e.preventDefault();
        setMode(next);
        setErr('');
      };
    }

    const signup = mode === 'signup';
    return (
      <div className="login-page">
        <div className="login-col">
          <div className="login-brand">
            <div className="login-mark">Murva AI</div>
            <div className="tiny mt4">Murva AI books it.</div>
          </div>
          {signout === 'superseded' ? (
            <div className="hint mb16">
              <Ic.shield />
              <span>
                You were signed out because your account was signed in on another device. Only one
                active session is allowed at a time.
              </span>
            </div>
          ) : null}
          {signout === 'ended' ? (
            <div className="hint mb16" role="status">
              <Ic.shield />
              <span>{SESSION_ENDED_TEXT}</span>
            </div>
          ) : null}
          <div className="card card-pad">
            <div className="section-title">{signup ? 'Create your account' : 'Sign in'}</div>
            <div className="tiny">
              {signup
                ? "Just your email and a password — you'll connect your company from Tally next."
                : 'Welcome back — sign in to your account.'}
            </div>
            {signup ? (
              <SignUpForm key="signup" onSignup={onSignup} err={err} setErr={setErr} />
            ) : (
              <SignInForm key="login" onLogin={onLogin} err={err} setErr={setErr} />
            )}
            {googleOn ? (
              <div className="login-switch">
                <div className="row gap10 mb16">
                  <div className="rule-line" />
                  <span className="tiny">{signup ? 'or sign up with' : 'or sign in with'}</span>
                  <div className="rule-line" />
                </div>
                <GoogleButton clientId={googleClientId} onCredential={onGoogleCredential} />
              </div>
            ) : null}
            <div className="tiny login-legal">
              {signup ? 'Already have an account?' : 'New to Murva?'}{' '}
              <a href="#" className="login-link" onClick={switchTo(signup ? 'login' : 'signup')}>
                {signup ? 'Sign in' : 'Create an account'}
              </a>
            </div>
          </div>
        </div>
      </div>
    );
  }

  Object.assign(window, { LoginScreen, Field });
})();
