// Module app, the last to load: decides what the window shows (an approval link's page, the
// session check, sign-in, a finance user's company onboarding, or the role's workspace) and
// mounts the client.
(function () {
  'use strict';

  const { useState, useEffect, useRef } = React;

  // Workspaces are looked up when drawn: each lives in a module of its own.
  const WORKSPACES = {
    brand_ops: 'BrandOpsApp',
    finance: 'FinanceApp',
    bexta: 'BextaApp',
    admin: 'AdminApp',
  };

  const hasWorkspace = (role) => Object.prototype.hasOwnProperty.call(WORKSPACES, role);

  function WorkspaceMissing({ store }) {
    return (
      <div className="app">
        <AppHeader sub={roleLabel(store.user.role)} store={store} />
        <main className="main">
          <div className="container">
            <div className="empty">
              <div className="e-t">This workspace isn't available in this version of Murva.</div>
            </div>
          </div>
        </main>
      </div>
    );
  }

  function viewForRole(role) {
    const name = WORKSPACES[role];
    if (!name) return null;
    return typeof window[name] === 'function' ? window[name] : WorkspaceMissing;
  }

  // ---- Plain full-height screens ------------------------------------------------------------

  function FullPage({ children }) {
    return (
      <div className="full-page">{children}</div>
    );
  }

  // Until the stored session is confirmed; while the service cannot be reached it says so (the
  // check goes on).
  function Loading() {
    const reachable = useLinkState() === 'ok';
    return (
      <FullPage>
        <main className="text2" role="status">
          {reachable ? 'Loading…' : UNREACHABLE_TEXT}
        </main>
      </FullPage>
    );
  }

  function UnreachableBanner() {
    return (
      <div className="hint link-banner" role="alert">
        <Ic.plug />
        <span>{UNREACHABLE_TEXT}</span>
      </div>
    );
  }

  // A role the client does not know opens nothing: which data it may see is the service's
  // decision, and no console is offered on a guess.
  function NoWorkspace({ user, logout }) {
    return (
      <FullPage>
        <div className="card card-pad nows-card">
          <div className="section-title">No workspace</div>
          <div className="semi">There is no workspace in Murva for this account.</div>
          <div className="tiny mt8">
            {user.email ? user.email + ' — ' : ''}ask your Murva administrator to check your account's role.
          </div>
          <button type="button" className="btn mt20" onClick={logout}>
            Log out
          </button>
        </div>
      </FullPage>
    );
  }

  // ---- Company onboarding -------------------------------------------------------------------

  const GST_STATES = {
    '01': 'Jammu & Kashmir',
    '02': 'Himachal Pradesh',
    '03': 'Punjab',
    '04': 'Chandigarh',
    '05': 'Uttarakhand',
    '06': 'Haryana',
    '07': 'Delhi',
    '08': 'Rajasthan',
    '09': 'Uttar Pradesh',
    '10': 'Bihar',
    '11': 'Sikkim',
    '12': 'Arunachal Pradesh',
    '13': 'Nagaland',
    '14': 'Manipur',
    '15': 'Mizoram',
    '16': 'Tripura',
    '17': 'Meghalaya',
    '18': 'Assam',
    '19': 'West Bengal',
    '20': 'Jharkhand',
    '21': 'Odisha',
    '22': 'Chhattisgarh',
    '23': 'Madhya Pradesh',
    '24': 'Gujarat',
    '26': 'Dadra & Nagar Haveli and Daman & Diu',
    '27': 'Maharashtra',
    '29': 'Karnataka',
    '30': 'Goa',
    '31': 'Lakshadweep',
    '32': 'Kerala',
    '33': 'Tamil Nadu',
    '34': 'Puducherry',
    '35': 'Andaman & Nicobar',
    '36': 'Telangana',
    '37': 'Andhra Pradesh',
    '38': 'Ladakh',
    '97': 'Other Territory',
  };

  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  function stateFromGstin(gstin) {
    const code = String(gstin || '').trim().slice(0, 2);
    if (Object.prototype.hasOwnProperty.call(GST_STATES, code)) return GST_STATES[code];
    return code ? 'State code ' + code : '';
  }

  function fmtBooks(text) {
    const t = String(text || '').trim();
    const m = /^(\d{4})(\d{2})(\d{2})$/.exec(t);
    if (!m) return t;
    const month = Number(m[2]);
    const name = month >= 1 && month <= 12 ? MONTHS[month - 1] : m[2];
    return Number(m[3]) + ' ' + name + ' ' + m[1];
  }

  // Texts of a company-list failure that mean TallyPrime is closed or unreachable, as opposed to
  // a passing failure (a time-out, a read error) that should not empty the list on screen.
  const CLOSED = [
    'not reachable',
    'not running',
    'tallyprime',
    'tally prime',
    'refused',
    'is not open',
    'no connection',
  ];

  function tallyClosed(rejection) {
    const message = rejection && typeof rejection.message === 'string' ? rejection.message : rejection;
    const text = String(message).toLowerCase();
    return CLOSED.some((part) => text.indexOf(part) !== -1);
  }

  const COMPANY_POLL_MS = 4000;

  function ReadOnlyRow({ label, value }) {
    return (
      <div className="ro-row">
        <div className="tiny ro-label">{label}</div>
        <div className="ro-value">{value}</div>
      </div>
    );
  }

  // The companies open in TallyPrime, asked for while the pick is shown. One call at a time:
  // each may wait on TallyPrime for many seconds, and a second caller gets the call in flight.
  function useTallyCompanies(polling) {
    const [companies, setCompanies] = useState(null);
    const inFlight = useRef(null);
    const alive = useRef(true);

    useEffect(
      () => () => {
        alive.current = false;
      },
      [],
    );

    function loadCompanies() {
      if (!isDesktopApp()) {
        setCompanies([]);
        return Promise.resolve();
      }
      if (inFlight.current) return inFlight.current;
      inFlight.current = (async () => {
        try {
          const list = await window.__NATIVE__.core.invoke('tally_companies_json');
          if (alive.current) setCompanies(Array.isArray(list) ? list : []);
        } catch (e) {
          if (alive.current) setCompanies((prev) => (tallyClosed(e) || prev === null ? [] : prev));
        } finally {
          inFlight.current = null;
        }
      })();
      return inFlight.current;
    }

    // Refresh says it is looking until TallyPrime has answered, also when a poll was already asking.
    const [refresh, refreshBusy] = useGuardedAction(loadCompanies);

    useEffect(() => {
      if (!polling) return undefined;
      loadCompanies();
      const timer = setInterval(loadCompanies, COMPANY_POLL_MS);
      return () => clearInterval(timer);
    }, [polling]);

    return { companies, refresh, refreshing: refreshBusy(), alive };
  }

  function RefreshCompanies({ tally }) {
    return (
      <button type="button" className="btn btn-ghost mt16" disabled={tally.refreshing} onClick={() => tally.refresh()}>
        {tally.refreshing ? 'Checking…' : 'Refresh'}
      </button>
    );
  }

  // In a plain browser there is no TallyPrime to ask.
  function SetupInDesktop({ onDone }) {
    return (
      <div>
        <div className="section-title">Finish setup in the desktop app</div>
        <div className="tiny">
          Murva connects to TallyPrime on your computer to find your company. Open the Murva desktop app on the PC
          where Tally runs to pick your company and sync your books.
        </div>
        <button type="button" className="btn btn-ghost btn-lg mt16" onClick={onDone}>
          Continue
        </button>
      </div>
    );
  }

  function ConfirmCompany({ picked, gstin, setGstin, err, busy, onConfirm, onBack }) {
    const books = String(picked.books_from || '').trim();
    return (
      <div>
        <div className="section-title">Confirm your company</div>
        <div className="tiny">Read from Tally. Review before we sync your books.</div>
        <ReadOnlyRow label="Company" value={picked.name} />
        <Field
          label="GSTIN"
          value={gstin}
          placeholder="27AAAAA0000A1Z5"
          hint={gstin !== '' ? 'State · ' + stateFromGstin(gstin) : 'State is derived from the GSTIN automatically.'}
          onChange={(e) => setGstin(e.target.value.toUpperCase())}
        />
        {books ? <ReadOnlyRow label="Books from" value={fmtBooks(books)} /> : null}
        {err ? (
          <div role="alert" className="ob-error">
            {err}
          </div>
        ) : null}
        <div className="row gap10 mt20">
          <button type="button" className="btn btn-primary btn-lg ob-next" disabled={busy} onClick={onConfirm}>
            {busy ? 'Connecting…' : 'Confirm & continue'}
          </button>
          <button type="button" className="btn btn-ghost btn-lg" disabled={busy} onClick={onBack}>
            Go back
          </button>
        </div>
        <WaitingNote busy={busy} />
      </div>
    );
  }

  function WaitingForTally({ tally }) {
    return (
      <div>
        <div className="section-title">Open your company in Tally</div>
        <div className="tiny">
          Murva is waiting for TallyPrime. Open TallyPrime and load your company — this list fills in automatically.
        </div>
        <RefreshCompanies tally={tally} />
      </div>
    );
  }

  function PickCompany({ tally, onChoose }) {
    return (
      <div>
        <div className="section-title">Pick your company</div>
        <div className="tiny">These companies are open in TallyPrime. Choose the one Murva should keep in sync.</div>
        <div className="stack gap8 mt16">
          {tally.companies.map((c, i) => (
            <button key={(c.guid || '') + '|' + i} type="button" className="card ob-choice" onClick={() => onChoose(c)}>
              <div className="bold">{c.name}</div>
              <div className="tiny">
                {c.gstin || 'No GSTIN in Tally'}
                {c.books_from ? ' · books from ' + fmtBooks(c.books_from) : ''}
              </div>
            </button>
          ))}
        </div>
        <RefreshCompanies tally={tally} />
      </div>
    );
  }

  function Onboarding({ onDone, logout }) {
    const [step, setStep] = useState('pick');
    const [picked, setPicked] = useState(null);
    const [gstin, setGstin] = useState('');
    const [err, setErr] = useState('');
    const desktop = isDesktopApp();
    const tally = useTallyCompanies(step === 'pick' && desktop);

    function choose(company) {
      setPicked(company);
      setGstin(company.gstin || '');
      setErr('');
      setStep('confirm');
    }

    const [confirm, confirming] = useGuardedAction(async () => {
      if (!picked) return;
      setErr('');
      try {
        await api.post('/api/desktop/pick', {
          name: picked.name,
          guid: picked.guid || '',
          gstin: gstin.trim(),
          books_from: picked.books_from || '',
        });
      } catch (e) {
        if (!tally.alive.current) return;
        setErr((e && typeof e.message === 'string' && e.message) || "Couldn't connect this company — try again.");
        return;
      }
      onDone();
    });
    const busy = confirming();

    let content;
    if (!desktop) content = <SetupInDesktop onDone={onDone} />;
    else if (step === 'confirm' && picked) {
      content = (
        <ConfirmCompany
          picked={picked}
          gstin={gstin}
          setGstin={setGstin}
          err={err}
          busy={busy}
          onConfirm={() => confirm()}
          onBack={() => {
            setStep('pick');
            setPicked(null);
          }}
        />
      );
    } else if (tally.companies === null) content = <div className="tiny">Finding TallyPrime on this PC…</div>;
    else if (tally.companies.length === 0) content = <WaitingForTally tally={tally} />;
    else content = <PickCompany tally={tally} onChoose={choose} />;

    return (
      <FullPage>
        <div className="ob-col">
          <div className="ob-mark">Murva AI</div>
          <div className="card card-pad">{content}</div>
          <div className="tiny ob-foot">
            <a
              href="#"
              className="text2"
              onClick={(e) => {
                e.preventDefault();
                logout();
              }}
            >
              Log out
            </a>
          </div>
        </div>
      </FullPage>
    );
  }

  // ---- Signed-in shell and router -----------------------------------------------------------

  function AuthedApp({ user, logout }) {
    const store = useStore();
    store.user = user;
    store.logout = logout;
    const View = viewForRole(user.role);
    return (
      <div className="stage">
        {store.reachable ? null : <UnreachableBanner />}
        <View store={store} />
        <Toasts toasts={store.toasts} />
      </div>
    );
  }

  // Onboarding marks belong to one account: a sign-up's onboarding, or an awaiting pick, must
  // never carry over to the next user of the same window.
  const userKey = (u) => (u ? String(u.id !== undefined && u.id !== null ? u.id : u.email) : null);

  function Root() {
    const { user, ready, login, googleLogin, signup, logout } = useAuth();
    const [onboardingFor, setOnboardingFor] = useState(null);
    const [pickFor, setPickFor] = useState(null);

    useEffect(() => {
      if (!user || user.role !== 'finance') {
        setPickFor(null);
        return undefined;
      }
      let current = true;
      api.get('/api/desktop/presence').then(
        (presence) => {
          if (current && presence && presence.status === 'awaiting_pick') setPickFor(userKey(user));
        },
        () => {},
      );
      return () => {
        current = false;
      };
    }, [user]);

    async function onSignup(payload) {
      const answer = await signup(payload);
      setOnboardingFor(userKey(answer));
      return answer;
    }

    if (!ready) return <Loading />;
    if (!user) return <LoginScreen onLogin={login} onGoogleLogin={googleLogin} onSignup={onSignup} />;
    const key = userKey(user);
    if (user.role === 'finance' && (onboardingFor === key || pickFor === key)) {
      return (
        <Onboarding
          onDone={() => {
            setOnboardingFor(null);
            setPickFor(null);
          }}
          logout={logout}
        />
      );
    }
    if (!hasWorkspace(user.role)) return <NoWorkspace user={user} logout={logout} />;
    return <AuthedApp user={user} logout={logout} />;
  }

  const token = new URLSearchParams(window.location.search).get('token');
  // Rendered within this script rather than in a task of its own, so that no frame of the
  // start screen is drawn before it (without GPU compositing a frame costs tens of ms).
  const root = ReactDOM.createRoot(document.getElementById('root'));
  ReactDOM.flushSync(() => root.render(token ? <ApprovalLanding token={token} /> : <Root />));
})();
