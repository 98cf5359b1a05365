// Module data: the status model, the one helper every screen calls the service with, the
// sign-in hook, and the shared store with its polls and workflow actions. Everything private
// stays inside this closure; only the public names are put on the page's global object, which
// the later modules share.
(function () {
  'use strict';

  const { useState, useEffect, useRef, useCallback, useMemo } = React;

  const TOKEN_KEY = 'murva_token';

  // ---- Status model -------------------------------------------------------------------------

  const STATUS = {
    received: {
      label: 'Received',
      tone: 'gray',
      step: 1,
      blurb: 'Debit note parsed — ready to validate & generate a credit note',
    },
    validating: {
      label: 'Validating…',
      tone: 'blue',
      step: 1,
      spin: true,
      blurb: 'Checking the debit note against the Tally mirror',
    },
    validation_failed: {
      label: 'Validation Failed',
      tone: 'amber',
      step: 1,
      blurb:
        'A blocking check failed — flagged to the Murva exceptions tab; resolving it retries automatically',
    },
    validated: {
      label: 'Validated',
      tone: 'gray',
      step: 1,
      blurb: 'Passed validation — ready for credit-note drafting',
    },
    cn_drafted: {
      label: 'CN Drafted',
      tone: 'blue',
      step: 2,
      blurb: 'Credit note drafted from the debit note',
    },
    closed: {
      label: 'Closed',
      tone: 'green',
      step: 7,
      blurb: 'Credit note posted & verified — pipeline complete',
    },
    draft: {
      label: 'Murva Review',
      tone: 'amber',
      step: 3,
      blurb: 'Draft composed on Tally actuals — awaiting Murva admin review (G1)',
    },
    pending_approval: {
      label: 'Pending Review',
      tone: 'amber',
      step: 4,
      blurb: 'Awaiting finance team approval',
    },
    in_exception: {
      label: 'In Exception',
      tone: 'amber',
      step: 4,
      blurb:
        'Held in the finance Exceptions tab — being reworked from feedback (out of the review queue)',
    },
    approved: {
      label: 'Approved',
      tone: 'teal',
      step: 5,
      blurb: 'Approved by finance — queued for e-invoice + Tally',
    },
    irn_pending: {
      label: 'IRN Pending…',
      tone: 'blue',
      step: 5,
      spin: true,
      blurb: 'Requesting the e-invoice IRN',
    },
    irn_generated: {
      label: 'IRN Generated',
      tone: 'teal',
      step: 5,
      blurb: 'IRN received — queued for Tally',
    },
    irn_failed: {
      label: 'IRN Failed',
      tone: 'red',
      step: 5,
      blurb: 'E-invoice IRN request failed',
    },
    posting: {
      label: 'Posting…',
      tone: 'blue',
      step: 6,
      spin: true,
      blurb: 'Writing the voucher into Tally',
    },
    posted: { label: 'Posted', tone: 'teal', step: 6, blurb: 'Voucher created in Tally' },
    post_failed: {
      label: 'Post Failed',
      tone: 'red',
      step: 6,
      blurb: 'Tally rejected the voucher — flagged to exceptions',
    },
    verified_in_tally: {
      label: 'Verified',
      tone: 'green',
      step: 7,
      blurb: 'Seen again on a later sync — round-trip closed',
    },
    missing_in_tally: {
      label: 'Missing in Tally',
      tone: 'red',
      step: 7,
      blurb: "Phantom: we posted it but a later sync can't find it",
    },
    drifted: {
      label: 'Drifted',
      tone: 'amber',
      step: 7,
      blurb: 'Found in Tally but fields no longer match ours',
    },
    cancelled: { label: 'Cancelled', tone: 'red', step: 5, blurb: 'Rejected / cancelled' },
    duplicate: {
      label: 'Duplicate',
      tone: 'gray',
      step: 1,
      blurb:
        'This debit note was already uploaded — its credit note is tracked on the original entry',
    },
  };

  const STEPS = [
    'Fetch',
    'CN Drafted',
    'Murva Review',
    'Notify Finance',
    'Finance Review',
    'Post to Tally',
    'Confirm',
  ];

  // The stages screens count and list by. In flight: approved, on its way into Tally.
  const IN_FLIGHT = ['approved', 'irn_pending', 'irn_generated', 'irn_failed', 'posting', 'posted', 'post_failed'];
  const STATUS_GROUPS = Object.freeze({
    // Waiting at the operator's verify gate.
    gate: ['received', 'validated', 'validation_failed'],
    // Composed, before or at the finance review.
    review: ['draft', 'pending_approval'],
    flight: IN_FLIGHT,
    confirmed: ['verified_in_tally', 'closed'],
    done: ['verified_in_tally', 'closed', 'cancelled'],
    // What the partner counts as still moving: a failed validation waits on a fix, not on the
    // pipeline.
    pipeline: ['received', 'validated', 'draft', 'pending_approval', ...IN_FLIGHT],
    // What finance has decided on.
    reviewed: [...IN_FLIGHT, 'verified_in_tally', 'cancelled'],
    // Written into Tally.
    written: ['posted', 'verified_in_tally'],
    // The review screen's end states, and the states in which it waits on Tally alone.
    finished: ['verified_in_tally', 'cancelled'],
    acting: ['approved', 'irn_pending', 'irn_generated', 'posting', 'posted'],
  });

  // Made on first use and kept: a number's toLocaleString builds a new formatter on every call,
  // which a table of amounts pays once per row.
  const inrFormats = [null, null];

  function fmtINR(n) {
    // A value that is there but is no number is shown as missing, never as "₹NaN".
    if (!(n === undefined || n === null || n === '') && !Number.isFinite(Number(n))) return '—';
    // The fraction test is on n itself, so a numeric text with a fraction shows one too.
    const fraction = n % 1 !== 0 && !Number.isNaN(n % 1) ? 1 : 0;
    inrFormats[fraction] ||= new Intl.NumberFormat('en-IN', {
      minimumFractionDigits: fraction,
      maximumFractionDigits: 2,
    });
    return '₹' + inrFormats[fraction].format(Number(n || 0));
  }

  // ---- Service helper -----------------------------------------------------------------------

  const enc = (value) => encodeURIComponent(String(value));
  // A service path from its fixed texts and the values between them, each value one encoded
  // segment (an id may hold "/", "?" or "#"): apiPath('/api/credit-notes/', id, '/approve').
  // No tagged template: the compiled modules would share its strings' cache, a page global.
  const apiPath = (...parts) =>
    parts.map((part, i) => (i % 2 === 0 ? part : enc(part))).join('');
  const storedToken = () => localStorage.getItem(TOKEN_KEY) || null;
  const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // The desktop bridge rejects with a bare text; callers read `message` for toasts and codes.
  function asError(e) {
    if (e instanceof Error) return e;
    return new Error(typeof e === 'string' ? e : String(e));
  }

  const messageOf = (e) => (e && typeof e.message === 'string' ? e.message : '');

  // ---- What a user reads when a request fails --------------------------------------------

  const UNREACHABLE =
    "Murva can't be reached right now — your work is kept; we keep trying.";
  const TRANSPORT_TEXT = "Couldn't reach Murva just now — check your connection and try again.";
  const PROXY_TEXT =
    "Your network's proxy asks for a password — sign in to the proxy, then try again.";
  const CERTIFICATE_TEXT =
    "The connection's security certificate was refused — the network may be intercepting secure connections; ask whoever runs it.";
  const TOO_LARGE_TEXT = 'That is too large for Murva to accept — try a smaller file.';
  const SESSION_ENDED_TEXT = 'Your session ended — sign in again to carry on.';
  const WAITING_TEXT = 'Still waiting for Murva — this is kept and goes through once it answers.';

  // The desktop's request commands name these two causes at the end of their failure text;
  // a browser's fetch says only that it failed.
  const PROXY_REFUSAL = /: proxy authentication required$/;
  const CERTIFICATE_REFUSAL = /: certificate refused$/;

  // A request that never got an answer: the user reads plain words (the client's own text
  // names an address and the library's stage); the error keeps the original as its cause.
  function transportError(e) {
    const native = messageOf(asError(e));
    const err = new Error(
      PROXY_REFUSAL.test(native)
        ? PROXY_TEXT
        : CERTIFICATE_REFUSAL.test(native)
          ? CERTIFICATE_TEXT
          : TRANSPORT_TEXT,
    );
    err.transport = true;
    err.cause = native;
    return err;
  }

  // Statuses that a server in front of the service may answer with, whatever the request.
  const FRONT_TEXTS = { 407: PROXY_TEXT, 413: TOO_LARGE_TEXT };

  // The plain words of a failure that is no refusal of the service's: the connection's, or a
  // front server's; undefined for anything else, which the screen words itself.
  const plainFailure = (e) =>
    Boolean(e) && (e.transport || FRONT_TEXTS[e.status]) ? e.message : undefined;

  // A refusal for the screen, with the plain words of the failure where it has them.
  function withPlain(result, e) {
    const message = plainFailure(e);
    return message ? { ...result, message } : result;
  }

  // Whether the service can be reached, as the last request found it: 'ok' (an answer came),
  // 'down' (the request failed without one) or 'hung' (a poll gave up waiting for one).
  const link = { state: 'ok', listeners: new Set() };

  function setLink(state) {
    if (link.state === state) return;
    link.state = state;
    for (const listener of link.listeners) listener(state);
  }

  function useLinkState() {
    const [state, setState] = useState(link.state);
    useEffect(() => {
      link.listeners.add(setState);
      setState(link.state);
      return () => link.listeners.delete(setState);
    }, []);
    return state;
  }

  // Answers of a server in front of the service while the service itself is away (restarting,
  // overloaded): they say no more about the service than no answer at all does.
  const GATEWAY = new Set([502, 503, 504]);
  // Failures without a word from the service itself, back to back, and the paths they were
  // for. One endpoint failing among working ones never makes such a run of two paths: the
  // working ones answer in between.
  const gone = { paths: new Set(), heard: false };

  // Whether the service counts as away after one more failure without its word: a run of them
  // over two paths or more, or the first one before it has ever answered on this page.
  function noteGone(path) {
    gone.paths.add(String(path).split('?')[0]);
    return gone.paths.size >= 2 || !gone.heard;
  }

  // A request to the service (through the fetch shim in the window) that notes whether the
  // service could be reached. While the service counts as away, a gateway answer fails as no
  // answer does; otherwise it is the request's own failure.
  async function serviceFetch(path, init) {
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      noteGone(path);
      setLink('down');
      throw transportError(e);
    }
    if (GATEWAY.has(res.status)) {
      if (noteGone(path)) {
        setLink('down');
        const err = transportError(new Error(path + ' -> ' + res.status));
        err.status = res.status;
        throw err;
      }
      return res;
    }
    gone.paths.clear();
    gone.heard = true;
    setLink('ok');
    return res;
  }

  // `promise`, or `fallback` once `ms` have passed without it settling. What is given up on is
  // not cancelled (the desktop's request commands cannot be): its answer is still taken when it
  // comes.
  function within(promise, ms, fallback) {
    let timer = null;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(fallback), ms);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
  }

  // The JSON `detail` of a failed answer, or '' when it has none or is not JSON.
  async function readDetail(res) {
    try {
      const body = JSON.parse(await res.text());
      return isRecord(body) && body.detail !== undefined && body.detail !== null ? body.detail : '';
    } catch (e) {
      return '';
    }
  }

  function detailText(detail) {
    if (typeof detail === 'string') return detail;
    if (isRecord(detail)) {
      if (typeof detail.message === 'string' && detail.message) return detail.message;
      if (typeof detail.code === 'string' && detail.code) return detail.code;
    }
    return '';
  }

  // The machine-readable part of a detail: the text itself, or a record's `code`.
  const detailCode = (detail) =>
    typeof detail === 'string'
      ? detail
      : isRecord(detail) && typeof detail.code === 'string'
        ? detail.code
        : '';

  const conflict = (e, code) => Boolean(e) && e.status === 409 && detailCode(e.detail) === code;

  const AUTH_ROUTES = /^\/api\/auth\//;

  // ---- The end of a session, and what the user was doing --------------------------------

  // A session the service ended closes in place, once however many calls find out: the page
  // stays, so what the user was typing is still in memory for when they sign in again.
  const session = { ended: false, listeners: new Set() };

  function endSession() {
    if (session.ended) return;
    session.ended = true;
    for (const listener of session.listeners) listener();
  }

  // What a signed-in user had open and typed, by a key of the screen's, in this page's memory
  // only. It outlives a session that the service ended; a sign-out, or another user signing
  // in, forgets it.
  const kept = { owner: null, values: new Map() };

  const ownerKey = (u) =>
    isRecord(u) ? String(u.id !== undefined && u.id !== null ? u.id : u.email) : null;

  function keepFor(user) {
    const owner = ownerKey(user);
    if (owner !== kept.owner) kept.values.clear();
    kept.owner = owner;
  }

  function forgetKept() {
    kept.values.clear();
    kept.owner = null;
  }

  // useState whose value is kept for the signed-in user while the screen holding it is shown,
  // and over the end of a session: drawn again after the same user signed in again, the screen
  // starts from it. Setting the initial value, or the screen going for any other reason,
  // forgets it.
  function useKept(key, initial) {
    const [value, setValue] = useState(() =>
      kept.values.has(key) ? kept.values.get(key) : initial,
    );
    useEffect(
      () => () => {
        if (!session.ended) kept.values.delete(key);
      },
      [key],
    );
    const put = useCallback(
      (next) => {
        setValue((held) => {
          const v = typeof next === 'function' ? next(held) : next;
          if (kept.owner !== null) {
            if (v === initial) kept.values.delete(key);
            else kept.values.set(key, v);
          }
          return v;
        });
      },
      // `initial` is a constant of the caller's.
      [key],
    );
    return [value, put];
  }

  async function req(method, path, body) {
    const token = storedToken();
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    const init = { method, headers };
    if (body !== undefined) init.body = JSON.stringify(body);
    const res = await serviceFetch(path, init);
    // The sign-in routes answer 401 for a refused sign-in or a refused Google code, and a 401 to
    // a token since removed or replaced (while this call was out): neither says anything about
    // the Murva session held here.
    if (res.status === 401 && !AUTH_ROUTES.test(path) && token && storedToken() === token) {
      const detail = await readDetail(res.clone());
      localStorage.removeItem(TOKEN_KEY);
      sessionStorage.setItem(
        'murva_signout',
        detail === 'session_superseded' ? 'superseded' : 'ended',
      );
      endSession();
    }
    if (res.status < 200 || res.status > 299) {
      const detail = await readDetail(res);
      const err = new Error(
        FRONT_TEXTS[res.status] || detailText(detail) || method + ' ' + path + ' -> ' + res.status,
      );
      err.status = res.status;
      if (detail !== '') err.detail = detail;
      throw err;
    }
    if ((res.headers.get('content-type') || '').indexOf('application/json') === -1) return null;
    const text = await res.text();
    return text.trim() === '' ? null : JSON.parse(text);
  }

  function isDesktopApp() {
    const n = window.__NATIVE__;
    return Boolean(n && n.core && typeof n.core.invoke === 'function');
  }

  // A path of the service: root-relative, and nothing the address parser would read as
  // another host ("//host", "/\\host", a tab inside) or as script.
  function isServicePath(path) {
    if (typeof path !== 'string' || path.charAt(0) !== '/') return false;
    try {
      return new URL(path, 'http://service.invalid').host === 'service.invalid';
    } catch (e) {
      return false;
    }
  }

  // A service document for a frame or a link: fetched with the bearer header into a local
  // object URL (the token stays out of every address), with whether its type may be shown
  // as it is. Anything but a service path is refused.
  async function mediaUrl(path) {
    if (!isServicePath(path)) throw new Error('document unavailable');
    const url = await window.MURVA_mediaBlobUrl(path);
    const res = await fetch(url);
    const type = res.headers.get('content-type') || '';
    if (res.body) res.body.cancel();
    return { url, inert: window.MURVA_mediaInert(type) };
  }

  const api = {
    req,
    get: (path) => req('GET', path),
    post: (path, body) => req('POST', path, body),
    put: (path, body) => req('PUT', path, body),
    patch: (path, body) => req('PATCH', path, body),
    del: (path) => req('DELETE', path),
    mediaUrl,
  };

  // ---- Desktop sign-in ----------------------------------------------------------------------

  let desktopClientId = '';

  async function desktopGoogleOAuth(scopes) {
    if (!isDesktopApp()) return null;
    // Only an id that was actually read is kept: a failed read is tried again next time.
    if (!desktopClientId) {
      const config = await api.get('/api/auth/config').catch(() => null);
      desktopClientId = (config && config.google_desktop_client_id) || '';
    }
    if (!desktopClientId) throw new Error("Desktop Google sign-in isn't configured.");
    const answer = await window.__NATIVE__.core.invoke('google_oauth', {
      clientId: desktopClientId,
      scopes,
    });
    return api.post('/api/auth/google/exchange', {
      code: answer.code,
      code_verifier: answer.code_verifier,
      redirect_uri: answer.redirect_uri,
    });
  }

  // ---- Auth hook ----------------------------------------------------------------------------

  // While the service cannot be reached (or asks to slow down) the stored session is kept and
  // checked again; any other refusal ends it, or the screen would wait for ever.
  const RESTORE_RETRY_MS = 5000;
  // An answer that has not come by then is not waited for: the next try goes out instead.
  const RESTORE_GIVE_UP_MS = 3 * RESTORE_RETRY_MS;
  const GAVE_UP = Symbol('gave up');
  const passingFailure = (e) => typeof e.status !== 'number' || e.status >= 500 || e.status === 429;

  function useAuth() {
    const [user, setUser] = useState(null);
    // Signed out there is nothing to restore: the first render is the sign-in screen itself.
    const [ready, setReady] = useState(() => !storedToken());

    useEffect(() => {
      let alive = true;
      let timer = null;
      async function restore() {
        if (!storedToken()) {
          setReady(true);
          return;
        }
        try {
          const me = await within(api.get('/api/me'), RESTORE_GIVE_UP_MS, GAVE_UP);
          if (!alive) return;
          if (me === GAVE_UP) {
            setLink('hung');
            timer = setTimeout(restore, RESTORE_RETRY_MS);
            return;
          }
          keepFor(me);
          session.ended = false;
          setUser(me);
          setReady(true);
        } catch (e) {
          if (!alive) return;
          if (passingFailure(e)) {
            timer = setTimeout(restore, RESTORE_RETRY_MS);
          } else {
            localStorage.removeItem(TOKEN_KEY);
            setReady(true);
          }
        }
      }
      restore();
      return () => {
        alive = false;
        clearTimeout(timer);
      };
    }, []);

    const signIn = useCallback(async (path, body) => {
      const answer = await api.post(path, body);
      if (!isRecord(answer) || typeof answer.token !== 'string' || answer.token === '') {
        const e = new Error("Murva's answer carried no session — please try again.");
        e.code = 'no_session';
        throw e;
      }
      localStorage.setItem(TOKEN_KEY, answer.token);
      keepFor(answer);
      session.ended = false;
      setUser({
        id: answer.id,
        name: answer.name,
        role: answer.role,
        email: answer.email,
        business_id: answer.business_id,
      });
      return answer;
    }, []);

    const login = useCallback(
      (email, password) => signIn('/api/auth/login', { email, password }),
      [signIn],
    );
    const googleLogin = useCallback(
      (credential) => signIn('/api/auth/google', { credential }),
      [signIn],
    );
    const signup = useCallback((payload) => signIn('/api/auth/signup', payload), [signIn]);
    // The service is told, so the token is dead even if a copy of it lingers somewhere; the
    // request has read the token before it is removed here.
    const logout = useCallback(() => {
      if (storedToken()) api.post('/api/auth/logout').catch(() => {});
      localStorage.removeItem(TOKEN_KEY);
      forgetKept();
      setUser(null);
    }, []);

    // The service ended the session: the sign-in screen, with the reason it reads.
    useEffect(() => {
      const ended = () => setUser(null);
      session.listeners.add(ended);
      return () => session.listeners.delete(ended);
    }, []);

    return { user, ready, login, googleLogin, signup, logout };
  }

  // ---- Shared store -------------------------------------------------------------------------

  const REFRESH_MS = 8000;
  const PRESENCE_MS = 1500;
  const PRESENCE_STALE_MS = 3 * PRESENCE_MS;
  // The bridge hands the agent a new session within a second; the agent reports at its next
  // cycle, 1.5 s later, after asking TallyPrime, which may take a while to answer.
  const AGENT_REPORT_MS = 4000;
  const TOAST_MS = 3600;

  const isReady = (p) => Boolean(p) && p.bound === true && p.status === 'in_sync';
  const knownNotReady = (p) =>
    Boolean(p) &&
    p.bound === true &&
    typeof p.status === 'string' &&
    p.status !== '' &&
    p.status !== 'in_sync';

  // The store reads the first page of documents only, the newest first.
  const DOCS_PAGE = 100;

  // A document answer that is cut: `shown` of `total` (null when the service does not say).
  // A full page without a total may be cut too.
  function listCut(answer) {
    const shown = Array.isArray(answer.items) ? answer.items.length : 0;
    const total = Number.isSafeInteger(answer.total) && answer.total >= 0 ? answer.total : null;
    if (total !== null) return total > shown ? { shown, total } : null;
    return shown >= DOCS_PAGE ? { shown, total: null } : null;
  }

  function exportFileName(now) {
    const d = now.toISOString().slice(0, 10).replace(/-/g, '');
    return 'murva-credit-notes-' + d + '.xlsx';
  }

  function authHeaders() {
    const token = storedToken();
    return token ? { Authorization: 'Bearer ' + token } : {};
  }

  async function readJson(res) {
    try {
      const text = await res.text();
      return text.trim() === '' ? null : JSON.parse(text);
    } catch (e) {
      return null;
    }
  }

  function resolveToast(retry) {
    const r = retry || {};
    const cn = r.cnNo || '';
    if (r.stage === 'post' && r.posted) {
      return [('Posted to Tally — credit note ' + cn + ' confirmed').trim(), 'ok'];
    }
    if (r.stage === 'post' && r.queued) {
      return [
        'Re-queued for Tally — ' +
          (cn || 'the credit note') +
          ' will post when the Murva app is online.',
        'info',
      ];
    }
    if (r.stage === 'post') {
      return [
        'Retried the post — still blocked; a new exception was raised. Fix the flagged cause, then resolve again.',
        'bad',
      ];
    }
    if (r.composed === true) {
      return [('Fixed — credit note ' + cn + ' generated, released to review').trim(), 'ok'];
    }
    if (r.composed === false) {
      return [
        'Retried — still blocked; a new exception was raised. Fix the flagged issue, then resolve again.',
        'bad',
      ];
    }
    return ['Exception resolved', 'ok'];
  }

  function feedbackToast(answer) {
    const a = answer || {};
    const provider = typeof a.provider === 'string' ? a.provider : '';
    if (a.resolved === true) {
      return ['Murva AI applied your feedback — the draft moved forward.', 'ok'];
    }
    if (provider === 'disabled') return ['Murva AI is turned off in this environment.', 'info'];
    if (/no key|unavailable/i.test(provider)) {
      return ["Murva AI isn't configured here (no API key).", 'info'];
    }
    return [
      "Murva AI couldn't resolve it — see what it tried, then guide it again or fix manually.",
      'bad',
    ];
  }

  // Answers are parsed JSON: two are the same when they hold the same values.
  function sameJson(a, b) {
    if (a === b) return true;
    if (Array.isArray(a) || Array.isArray(b)) {
      return (
        Array.isArray(a) &&
        Array.isArray(b) &&
        a.length === b.length &&
        a.every((v, i) => sameJson(v, b[i]))
      );
    }
    if (!isRecord(a) || !isRecord(b)) return false;
    const keys = Object.keys(a);
    return (
      keys.length === Object.keys(b).length &&
      keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameJson(a[k], b[k]))
    );
  }

  // State that the polls write. An answer equal to the value held sets nothing, so a poll that
  // brings nothing new renders nothing. The value is compared here, before React sees it:
  // React may still render once for a set that gives back the state it holds.
  function usePolled(initial) {
    const [value, setValue] = useState(initial);
    const held = useRef(initial);
    const put = useCallback((next) => {
      if (sameJson(held.current, next)) return;
      held.current = next;
      setValue(next);
    }, []);
    return [value, put];
  }

  function useToasts() {
    const [toasts, setToasts] = useState([]);
    const seq = useRef(0);
    const toast = useCallback((msg, kind = 'ok') => {
      const id = ++seq.current;
      setToasts((list) => [...list, { id, msg, kind }]);
      setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), TOAST_MS);
    }, []);
    return { toasts, toast };
  }

  // A background task of the service, read every `interval` ms until it is final or `timeout`
  // ms have gone by. It never rejects and outlives the screen that started it.
  function waitForTask(service, taskId, options) {
    const { interval = 2000, timeout = 660000 } = options || {};
    const started = Date.now();
    return new Promise((resolve) => {
      async function poll() {
        try {
          const task = await service.get('/api/tasks/' + enc(taskId));
          if (task && (task.status === 'success' || task.status === 'failure')) {
            resolve(task);
            return;
          }
        } catch (e) {
          // The next poll tries again.
        }
        if (Date.now() - started > timeout) resolve({ status: 'timeout' });
        else setTimeout(poll, interval);
      }
      poll();
    });
  }

  // The presence of the user's company as the store holds it; the refresh, the presence poll
  // and `recheckTally` all hand their answers to `take`.
  function usePresence() {
    const [presence, put] = usePolled(null);
    const mountedAt = useRef(Date.now());
    const staleTimer = useRef(null);

    const unarmStale = useCallback(() => {
      clearTimeout(staleTimer.current);
      staleTimer.current = null;
    }, []);
    // A presence nobody has confirmed for three poll periods says nothing about now: it shows
    // as unknown rather than as the last answer.
    const armStale = useCallback(() => {
      clearTimeout(staleTimer.current);
      staleTimer.current = setTimeout(() => put(null), PRESENCE_STALE_MS);
    }, [put]);

    // A presence answer to a read sent at `sentAt`. In the window, the agent hears of a new
    // session within a second and reports at its next cycle; until it could have, the service
    // has not heard from it, so a not-ready answer means nothing yet and counts as unknown.
    const take = useCallback(
      (answer, sentAt) => {
        const early =
          isDesktopApp() && sentAt - mountedAt.current < AGENT_REPORT_MS && knownNotReady(answer);
        put(early ? null : answer);
        if (!document.hidden) armStale();
      },
      [put, armStale],
    );

    const forget = useCallback(() => put(null), [put]);
    return { presence, take, forget, armStale, unarmStale };
  }

  // The documents and businesses as the store holds them, and the full refresh that reads
  // them with the presence.
  function useLists({ take, forget }) {
    const [docs, putDocs] = usePolled([]);
    // Whether `docs` holds an answer yet: an empty list before the first read says nothing.
    const [docsRead, putDocsRead] = usePolled(false);
    // How the list falls short of all documents: null while it holds them all.
    const [docsCut, putDocsCut] = usePolled(null);
    const [businesses, putBusinesses] = usePolled([]);

    const refresh = useCallback(async () => {
      const sentAt = Date.now();
      const [d, b, p] = await Promise.allSettled([
        api.get('/api/documents?page_size=' + DOCS_PAGE),
        api.get('/api/businesses'),
        api.get('/api/desktop/presence'),
      ]);
      // Each list keeps what it had until its own read succeeds again.
      const keep = (read, put, what) => {
        if (read.status === 'fulfilled' && read.value !== null) {
          put(read.value.items || []);
          return;
        }
        console.warn(
          what + ' load failed',
          read.status === 'fulfilled' ? 'empty answer' : read.reason,
        );
      };
      keep(d, putDocs, 'documents');
      if (d.status === 'fulfilled' && d.value !== null) {
        putDocsRead(true);
        putDocsCut(listCut(d.value));
      }
      keep(b, putBusinesses, 'businesses');
      if (p.status === 'fulfilled') take(p.value, sentAt);
      else forget();
    }, [putDocs, putDocsRead, putDocsCut, putBusinesses, take, forget]);

    return { docs, docsRead, docsCut, businesses, refresh };
  }

  // A poll waits this many of its periods for an answer, then goes on without it. An answer
  // that never comes (a service that accepts and stays silent) would otherwise hold the poll
  // until the desktop's no-progress backstop, minutes after the service is back.
  const GIVE_UP_PERIODS = 3;
  // While the service stays silent only the presence poll asks, each time after a longer rest
  // (up to this), so that the requests left open stay far under the desktop's bound on them
  // until its backstop ends them.
  const SILENT_REST_MAX_MS = 3 * REFRESH_MS;

  // Runs `wake()` when an answer comes again after a failure or a silence.
  function onLinkBack(wake) {
    let before = link.state;
    const listener = (state) => {
      if (state === 'ok' && before !== 'ok') wake();
      before = state;
    };
    link.listeners.add(listener);
    return () => link.listeners.delete(listener);
  }

  // The full refresh: at mount, 8 s after the previous one settled while visible, at once when
  // shown again and at once when the service answers again. The next one waits for the answers
  // of the last for three periods at most; while the service is silent, none is sent (the
  // presence poll finds out when it answers again).
  function useRefreshPoll(refresh) {
    useEffect(() => {
      let alive = true;
      let timer = null;
      let running = false;
      const stop = () => {
        clearTimeout(timer);
        timer = null;
      };
      const tick = async () => {
        timer = null;
        if (running) return;
        if (link.state !== 'hung') {
          running = true;
          const settled = refresh().catch(() => {
            // Each read has said what failed; the next refresh tries again.
          });
          if ((await within(settled, GIVE_UP_PERIODS * REFRESH_MS, GAVE_UP)) === GAVE_UP) {
            setLink('hung');
          }
          running = false;
        }
        if (alive && !document.hidden && timer === null) timer = setTimeout(tick, REFRESH_MS);
      };
      const wake = () => {
        if (!alive || running || document.hidden) return;
        stop();
        tick();
      };
      const onVisibility = () => {
        if (document.hidden) stop();
        else wake();
      };
      tick();
      const unlisten = onLinkBack(wake);
      document.addEventListener('visibilitychange', onVisibility);
      return () => {
        alive = false;
        stop();
        unlisten();
        document.removeEventListener('visibilitychange', onVisibility);
      };
    }, [refresh]);
  }

  // The presence poll: 1.5 s after the previous read settled, or after it was given up on
  // (three periods without an answer, then a rest that doubles while the service stays silent);
  // idle while hidden. While hidden nothing is asked, so nothing goes stale either.
  function usePresencePoll({ take, armStale, unarmStale }) {
    useEffect(() => {
      let alive = true;
      let timer = null;
      let running = false;
      let rest = PRESENCE_MS;
      const tick = async () => {
        timer = null;
        if (!document.hidden) {
          running = true;
          const sentAt = Date.now();
          const read = api.get('/api/desktop/presence').then(
            (answer) => take(answer, sentAt),
            () => {
              // The last presence stays until it goes stale.
            },
          );
          if ((await within(read, GIVE_UP_PERIODS * PRESENCE_MS, GAVE_UP)) === GAVE_UP) {
            setLink('hung');
            rest = Math.min(2 * rest, SILENT_REST_MAX_MS);
          } else {
            rest = PRESENCE_MS;
          }
          running = false;
        }
        if (alive && timer === null) timer = setTimeout(tick, rest);
      };
      timer = setTimeout(tick, PRESENCE_MS);
      const unlisten = onLinkBack(() => {
        rest = PRESENCE_MS;
        if (!alive || running) return;
        clearTimeout(timer);
        timer = null;
        tick();
      });
      const onVisibility = () => (document.hidden ? unarmStale() : armStale());
      document.addEventListener('visibilitychange', onVisibility);
      return () => {
        alive = false;
        clearTimeout(timer);
        unlisten();
        unarmStale();
        document.removeEventListener('visibilitychange', onVisibility);
      };
    }, [take, armStale, unarmStale]);
  }

  // TallyPrime came back: from a known not-ready presence to a ready one. The first presence
  // after mounting, and one after an unknown, say nothing about a change.
  function useReconnectionToast(presence, toast) {
    const seen = useRef(undefined);
    useEffect(() => {
      const before = seen.current;
      seen.current = presence;
      if (before !== undefined && isReady(presence) && knownNotReady(before)) {
        toast("Tally connected — you're good to go", 'ok');
      }
    }, [presence, toast]);
  }

  // The workflow actions of the store, plain functions of the service helper, the store's
  // refresh and its toast (so they are tested without React). They change no state themselves:
  // what they did shows in the refresh that follows.
  function makeActions({ api, refresh, toast }) {
    const pollTask = (taskId) => waitForTask(api, taskId);

    // Wrapped actions: the outcome shows in the refreshed state; a failure only in the console.
    // Resolves true when the service took the action; a screen that must say so words the failure.
    async function wrapped(request, okMessage, kind = 'ok') {
      try {
        await request();
      } catch (e) {
        console.warn('action failed', e);
        return false;
      }
      await refresh();
      if (okMessage) toast(okMessage, kind);
      return true;
    }

    async function rejectHandling(request, fallback, warning, failure) {
      try {
        const answer = await request();
        await refresh();
        const record = (answer && isRecord(answer.reject) && answer.reject) || {};
        toast(record.message || fallback, record.outcome === 'recomposed' ? 'ok' : 'bad');
        return record;
      } catch (e) {
        console.warn(warning, e);
        toast(failure, 'bad');
        return null;
      }
    }

    async function fetchDebitNote() {
      try {
        await api.post('/api/debit-notes/fetch', {});
      } catch (e) {
        const says = (code) => detailCode(e.detail) === code || messageOf(e).indexOf(code) !== -1;
        if (says('no_finance_approver')) return { ok: false, error: 'no_finance_approver' };
        if (says('no_documents')) return { ok: false, error: 'no_documents' };
        return withPlain({ ok: false, error: 'fetch_failed' }, e);
      }
      await refresh();
      toast('Fetched a debit note', 'info');
      return { ok: true };
    }

    async function uploadDebitNote(file) {
      let answer;
      try {
        const form = new FormData();
        form.append('file', file);
        // Sent raw: the bridge page turns the form into parts, and a 401 here keeps the session.
        const res = await serviceFetch('/api/debit-notes/upload', {
          method: 'POST',
          headers: authHeaders(),
          body: form,
        });
        if (!res.ok) {
          const detail = await readDetail(res);
          if (res.status === 409 && isRecord(detail) && detail.code === 'duplicate_dn') {
            await refresh();
            toast(detail.message, 'info');
            return { ok: false, error: 'duplicate_dn', verdict: detail };
          }
          if (res.status === 409 && detailCode(detail) === 'no_finance_approver') {
            return { ok: false, error: 'no_finance_approver' };
          }
          if (FRONT_TEXTS[res.status]) {
            return { ok: false, error: 'upload_failed', message: FRONT_TEXTS[res.status] };
          }
          return { ok: false, error: typeof detail === 'string' ? detail : 'upload_failed' };
        }
        answer = await readJson(res);
        await refresh();
        toast('Uploaded — running OCR…', 'info');
      } catch (e) {
        if (e.transport) return { ok: false, error: 'upload_failed', message: e.message };
        return { ok: false, error: messageOf(e) || 'upload_failed' };
      }
      if (answer && answer.task_id) {
        // The OCR outcome arrives later as a toast; the screen has its answer already.
        pollTask(answer.task_id).then(async (task) => {
          await refresh();
          const dup = task.result && task.result.duplicate_of;
          if (dup) toast(dup.message, 'info');
          else if (task.status === 'failure') toast("OCR couldn't read that PDF", 'bad');
        });
      }
      return { ok: true };
    }

    async function generateCreditNote(id) {
      let answer;
      try {
        answer = await api.post('/api/debit-notes/' + enc(id) + '/generate');
      } catch (e) {
        // A bare 409 is the service's missing-approver conflict; codes come from the answer,
        // never from digits that may be part of a document number.
        const noApprover =
          conflict(e, 'no_finance_approver') || (e.status === 409 && e.detail === undefined);
        if (noApprover) return { ok: false, error: 'no_finance_approver' };
        return withPlain({ ok: false, error: 'generate_failed' }, e);
      }
      await refresh();
      if (!answer || !answer.task_id) {
        await refresh();
        return { ok: true };
      }
      const task = await pollTask(answer.task_id);
      await refresh();
      if (task.status === 'failure') return { ok: false, error: 'generate_failed' };
      if (task.status === 'timeout') {
        toast(
          'Still generating — this is taking longer than usual; the status will update shortly.',
          'info',
        );
        return { ok: true };
      }
      const dup = task.result && task.result.duplicate_of;
      if (dup) {
        toast(dup.message, 'info');
        return { ok: false, error: 'duplicate_cn', verdict: dup };
      }
      toast('Credit note generated', 'info');
      return { ok: true };
    }

    async function escalate(id) {
      try {
        const answer = await api.post('/api/debit-notes/' + enc(id) + '/escalate');
        await refresh();
        toast('Murva notified — we’ll prioritise this note.', 'ok');
        return answer;
      } catch (e) {
        console.warn('escalate failed', e);
        toast('Couldn’t notify Murva — try again', 'bad');
        return null;
      }
    }

    async function adminApprove(id) {
      try {
        const answer = await api.post('/api/admin/debit-notes/' + enc(id) + '/approve');
        await refresh();
        const status = answer && answer.status;
        if (status === 'draft') toast('Draft composed on actuals — waiting in Draft Review', 'ok');
        else if (status === 'validation_failed') {
          toast(
            'Compose blocked — held in Processing; the engine raised an exception. Fix it in the Exceptions tab and it retries.',
            'bad',
          );
        } else toast('Approved — released to finance review', 'ok');
        return answer;
      } catch (e) {
        console.warn('approve failed', e);
        toast('Approve failed', 'bad');
        return null;
      }
    }

    const adminReject = (id) =>
      wrapped(
        () =>
          api.post('/api/admin/debit-notes/' + enc(id) + '/reject', {
            reason: 'Rejected at Murva admin review',
          }),
        'Debit note rejected',
        'bad',
      );

    const adminEdit = (id, edit) =>
      wrapped(() => api.patch('/api/admin/debit-notes/' + enc(id), edit), 'Details updated', 'ok');

    const draftApprove = (id) =>
      wrapped(
        () => api.post('/api/admin/drafts/' + enc(id) + '/approve'),
        'Draft approved — released to brand finance',
        'ok',
      );

    const draftReject = (id, reason) =>
      rejectHandling(
        () =>
          api.post('/api/admin/drafts/' + enc(id) + '/reject', {
            reason: reason || 'Rejected at Murva draft review',
          }),
        'Draft rejected',
        'reject failed',
        'Reject failed — try again',
      );

    const financeApprove = (id) =>
      wrapped(
        () => api.post('/api/credit-notes/' + enc(id) + '/approve'),
        'Approved — posting to Tally',
        'ok',
      );

    const financeReject = (id, reason) =>
      rejectHandling(
        () => api.post('/api/credit-notes/' + enc(id) + '/reject', { reason }),
        'Credit note rejected',
        'reject failed',
        'Reject failed — try again',
      );

    async function pushToTally(id) {
      let answer;
      try {
        answer = await api.post('/api/tally/credit-notes/' + enc(id) + '/post');
      } catch (e) {
        // Whatever the status, a failure that names the offline connector is that one.
        const offline = [messageOf(e), detailCode(e.detail)].some(
          (text) => text.indexOf('connector_offline') !== -1,
        );
        if (offline) toast('Tally not connected — credit note stays queued', 'bad');
        else toast('Tally post failed — stays queued: ' + messageOf(e), 'bad');
        return false;
      }
      await refresh();
      if (!answer || !answer.task_id) {
        await refresh();
        return true;
      }
      const task = await pollTask(answer.task_id);
      await refresh();
      if (task.status === 'timeout') {
        toast('Still posting to Tally — the status will update shortly.', 'info');
        return false;
      }
      const status = task.result && task.result.status;
      if (status === 'verified_in_tally') {
        toast('Posted & verified in Tally', 'ok');
        return true;
      }
      if (status === 'approved') toast('Tally not connected — credit note stays queued', 'bad');
      else toast("Tally didn't confirm — flagged to Murva admin (see Exceptions)", 'bad');
      return false;
    }

    async function approveAndPost(id) {
      try {
        await api.post('/api/credit-notes/' + enc(id) + '/approve');
      } catch (e) {
        toast('Approve failed: ' + messageOf(e), 'bad');
        return false;
      }
      await refresh();
      return pushToTally(id);
    }

    async function exportPostedRegister() {
      try {
        const res = await serviceFetch('/api/credit-notes/export.xlsx', {
          method: 'GET',
          headers: authHeaders(),
        });
        if (res.status < 200 || res.status > 299) throw new Error('export -> ' + res.status);
        const blob = await res.blob();
        const name = exportFileName(new Date());
        const url = URL.createObjectURL(blob);
        const link = document.createElement('a');
        link.href = url;
        link.download = name;
        document.body.appendChild(link);
        link.click();
        link.remove();
        URL.revokeObjectURL(url);
        toast('Saved ' + name + ' to your Downloads', 'ok');
      } catch (e) {
        console.warn('export failed', e);
        toast('Export unavailable', 'bad');
      }
    }

    const financeExceptions = () => api.get('/api/finance/exceptions');

    const financeExceptionFeedback = (id, feedback) =>
      rejectHandling(
        () => api.post('/api/finance/exceptions/' + enc(id) + '/feedback', { feedback }),
        'Sent to Murva AI',
        'finance feedback failed',
        'Feedback failed — try again',
      );

    const listExceptions = (status = 'OPEN') => api.get('/api/exceptions?status=' + enc(status));

    async function resolveException(id, option, note = '') {
      try {
        const answer = await api.post('/api/exceptions/' + enc(id) + '/resolve', { option, note });
        await refresh();
        const [msg, kind] = resolveToast(answer && answer.retry);
        toast(msg, kind);
        return answer;
      } catch (e) {
        toast("Couldn't resolve exception", 'bad');
        return null;
      }
    }

    async function sendAgentFeedback(id, feedback) {
      try {
        const answer = await api.post('/api/exceptions/' + enc(id) + '/feedback', { feedback });
        await refresh();
        const [msg, kind] = feedbackToast(answer);
        toast(msg, kind);
        return answer;
      } catch (e) {
        toast("Couldn't send feedback to Murva AI", 'bad');
        return null;
      }
    }

    const loopsSummary = () => api.get('/api/loops/summary');

    const setBizGate = (bid, on) =>
      wrapped(
        () => api.put('/api/admin/businesses/' + enc(bid) + '/gate', { manual_approval: on }),
        on ? 'Verify gate turned on' : 'Verify gate turned off',
        'info',
      );

    const setBizFinanceGate = (bid, on) =>
      wrapped(
        () =>
          api.put('/api/admin/businesses/' + enc(bid) + '/finance-gate', {
            finance_approval_required: on,
          }),
        on ? 'Finance approval required' : 'Finance approval off — auto-posting',
        'info',
      );

    const setBizEmail = (bid, email) =>
      wrapped(() => api.put('/api/businesses/' + enc(bid) + '/finance-email', { email }));

    const listRecipients = (bid) => api.get('/api/businesses/' + enc(bid) + '/recipients');

    async function addRecipient(bid, channel, email) {
      try {
        const answer = await api.post('/api/businesses/' + enc(bid) + '/recipients', {
          channel,
          email,
        });
        toast('Recipient added', 'ok');
        return answer;
      } catch (e) {
        toast("Couldn't add — check the email address", 'bad');
        return null;
      }
    }

    async function removeRecipient(bid, rid) {
      try {
        const answer = await api.del('/api/businesses/' + enc(bid) + '/recipients/' + enc(rid));
        toast('Recipient removed', 'info');
        return answer;
      } catch (e) {
        toast("Couldn't remove recipient", 'bad');
        return null;
      }
    }

    return {
      generateCreditNote,
      fetchDebitNote,
      uploadDebitNote,
      adminApprove,
      adminReject,
      adminEdit,
      draftApprove,
      draftReject,
      financeApprove,
      approveAndPost,
      financeReject,
      financeExceptions,
      financeExceptionFeedback,
      setBizGate,
      setBizFinanceGate,
      setBizEmail,
      exportPostedRegister,
      pushToTally,
      escalate,
      listRecipients,
      addRecipient,
      removeRecipient,
      listExceptions,
      resolveException,
      sendAgentFeedback,
      loopsSummary,
    };
  }

  function useStore() {
    const { toasts, toast } = useToasts();
    const tally = usePresence();
    const { presence, take: takePresence } = tally;
    const { docs, docsRead, docsCut, businesses, refresh } = useLists(tally);
    const reachable = useLinkState() === 'ok';
    useRefreshPoll(refresh);
    usePresencePoll(tally);
    useReconnectionToast(presence, toast);

    const pollTask = useCallback((taskId, options) => waitForTask(api, taskId, options), []);
    // Made once: refresh and toast stay the same functions for the store's life.
    const actions = useMemo(() => makeActions({ api, refresh, toast }), [refresh, toast]);

    const bizById = (id) =>
      businesses.find((b) => b.id === id) || { name: id, short: '?', color: '#888', email: '' };

    const recheckTally = async () => {
      const sentAt = Date.now();
      try {
        const answer = await api.get('/api/desktop/presence');
        takePresence(answer, sentAt);
        return answer;
      } catch (e) {
        return presence;
      }
    };

    return {
      docs,
      docsRead,
      docsCut,
      businesses,
      presence,
      reachable,
      toasts,
      STATUS,
      STEPS,
      fmtINR,
      bizById,
      recheckTally,
      refresh,
      pollTask,
      toast,
      ...actions,
    };
  }

  Object.assign(window, {
    STATUS,
    STEPS,
    STATUS_GROUPS,
    fmtINR,
    api,
    apiPath,
    isDesktopApp,
    desktopGoogleOAuth,
    useAuth,
    useStore,
    useLinkState,
    useKept,
    makeActions,
    UNREACHABLE_TEXT: UNREACHABLE,
    SESSION_ENDED_TEXT,
    WAITING_TEXT,
  });
})();
