// Module finance: the workspace of the brand's finance team. The shell (tabs, one navigation
// function, the settings hub), the four list screens, and the review screen on which a credit
// note is approved into Tally or sent back. Everything lives in this closure; the public names
// go on the page's global object.
(function () {
  'use strict';

  const { useState, useEffect, useRef, useCallback } = React;

  const NO_CN = '—';
  const hasCn = (d) => Boolean(d && d.cnNo) && d.cnNo !== NO_CN;
  // An upload still being read has no lines yet.
  const linesOf = (d) => (d && Array.isArray(d.lines) ? d.lines : []);
  const has = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

  // Any failure as one line for the screen: an Error, a service detail record, or the bare
  // text a native command rejects with. Never "[object Object]".
  function errorText(e, fallback) {
    if (typeof e === 'string') return e.trim() || fallback;
    if (e && typeof e === 'object') {
      if (typeof e.message === 'string' && e.message.trim() && e.message !== '[object Object]') return e.message;
      if (e.message && typeof e.message === 'object') return errorText(e.message, fallback);
      if (e.detail !== undefined && e.detail !== null) return errorText(e.detail, fallback);
    }
    return fallback;
  }

  // ---- Small widgets other screens share ----------------------------------------------------

  function SampleTag() {
    return (
      <span
        style={{
          display: 'inline-block',
          padding: '1px 6px',
          fontSize: 10,
          fontWeight: 700,
          letterSpacing: '.06em',
          color: 'var(--lime-ink)',
          background: 'rgba(197,224,99,.22)',
          border: '1px solid var(--lime-deep)',
          borderRadius: 4,
          whiteSpace: 'nowrap',
          lineHeight: 1.5,
        }}
      >
        SAMPLE
      </span>
    );
  }

  function EmptyState({ title, sub, icon }) {
    const Icon = typeof icon === 'function' ? icon : null;
    return (
      <div className="empty">
        {icon ? (
          <div className="e-ic" style={{ color: 'var(--text-3)' }}>
            {Icon ? <Icon /> : icon}
          </div>
        ) : null}
        <div className="e-t">{title}</div>
        {sub ? <div className="e-s">{sub}</div> : null}
      </div>
    );
  }

  // A screen that throws shows this card instead of taking the whole window with it.
  class ScreenGuard extends React.Component {
    constructor(props) {
      super(props);
      this.state = { error: null };
    }

    static getDerivedStateFromError(error) {
      return { error };
    }

    componentDidCatch(error) {
      console.warn('finance screen failed', error);
    }

    render() {
      if (this.state.error === null) return this.props.children;
      if (this.props.quiet) return null;
      return (
        <div className="card card-pad" role="alert" style={{ maxWidth: 640, margin: '24px auto' }}>
          <div style={{ fontWeight: 700 }}>This screen couldn't be shown.</div>
          <div className="tiny mt8">{errorText(this.state.error, 'Something went wrong.')}</div>
          <button type="button" className="btn btn-sm mt16" onClick={() => this.setState({ error: null })}>
            <Ic.refresh />
            Try again
          </button>
        </div>
      );
    }
  }

  // ---- Workspace shell ----------------------------------------------------------------------

  const REVIEWED = [
    'approved',
    'irn_pending',
    'irn_generated',
    'irn_failed',
    'posting',
    'posted',
    'post_failed',
    'verified_in_tally',
    'cancelled',
  ];

  const reviewQueue = (docs, range) =>
    docs.filter((d) => d.status === 'pending_approval' && withinRange(d.createdAt, range));
  const reviewedList = (docs, range) =>
    docs.filter((d) => REVIEWED.includes(d.status) && withinRange(d.createdAt, range));

  const SETTINGS_SUBS = [
    { id: 'notif', label: 'Notifications', line: 'Emails & alerts', icon: 'bell' },
    { id: 'team', label: 'Team', line: 'People in your org', icon: 'building' },
    { id: 'ledgermap', label: 'Ledger Mapping', line: 'Posting ledgers', icon: 'layers' },
  ];
  const isSettingsSub = (id) => SETTINGS_SUBS.some((s) => s.id === id);

  // Screens that arrive apart from this shell: the walkthrough, guides, team and ledger mapping
  // of this module, and the Drive tab of module drive. Each is looked up by its name when drawn
  // (in this closure or on the page's global object), so the shell stands without them; until
  // one exists its place shows nothing (the walkthrough) or a plain placeholder.
  const LATER = {
    Walkthrough: () => (typeof Walkthrough === 'function' ? Walkthrough : null),
    DriveDocs: () => (typeof DriveDocs === 'function' ? DriveDocs : null),
    DocsTab: () => (typeof DocsTab === 'function' ? DocsTab : null),
    TeamTab: () => (typeof TeamTab === 'function' ? TeamTab : null),
    LedgerMapping: () => (typeof LedgerMapping === 'function' ? LedgerMapping : null),
  };

  function LaterScreen({ name, ...props }) {
    const View = LATER[name]();
    if (View) return <View {...props} />;
    if (name === 'Walkthrough') return null;
    return <EmptyState title="This section isn't available in this version of Murva." icon={Ic.layers} />;
  }

  function FinanceApp({ store }) {
    const [tab, setTab] = useState('review');
    const [openId, setOpenId] = useState(null);
    const [settingsSub, setSettingsSub] = useState('notif');
    const [range, setRange] = useState('30d');
    const [excCount, setExcCount] = useState(0);

    const who = store.user || {};
    const docs = store.docs || [];

    const navTo = useCallback((id) => {
      setOpenId(null);
      if (isSettingsSub(id)) {
        setTab('settings');
        setSettingsSub(id);
      } else {
        setTab(id);
      }
    }, []);

    useEffect(() => {
      const onNav = (e) => navTo(e.detail);
      window.addEventListener('murva-nav', onNav);
      return () => window.removeEventListener('murva-nav', onNav);
    }, [navTo]);

    // The count follows the store: read at mount and whenever the number of documents changes.
    const financeExceptions = store.financeExceptions;
    useEffect(() => {
      let alive = true;
      financeExceptions().then(
        (answer) => {
          if (alive && answer && typeof answer.total === 'number') setExcCount(answer.total);
        },
        () => {},
      );
      return () => {
        alive = false;
      };
    }, [docs.length]);

    const queue = reviewQueue(docs, range);
    const reviewed = reviewedList(docs, range);
    const available = docs.filter((d) => d.status === 'received').length;

    const tabs = [
      { id: 'debitnotes', label: 'Debit notes', count: available !== 0 ? available : null },
      { id: 'review', label: 'To review', count: queue.length },
      { id: 'exceptions', label: 'Exceptions', count: excCount !== 0 ? excCount : null },
      { id: 'done', label: 'Reviewed', count: reviewed.length },
      { id: 'drive', label: 'Drive' },
      { id: 'docs', label: 'Docs' },
      { id: 'settings', label: 'Settings' },
    ];

    const openDoc = openId === null ? null : docs.find((d) => d.id === openId) || null;
    const listProps = { bizById: store.bizById, onOpen: setOpenId, range, setRange };

    let view;
    if (tab === 'debitnotes') view = <FinanceDebitNotes store={store} who={who} />;
    else if (tab === 'review') view = <FinanceQueue docs={queue} {...listProps} />;
    else if (tab === 'exceptions') view = <FinanceExceptions store={store} />;
    else if (tab === 'done') view = <FinanceReviewed docs={reviewed} {...listProps} store={store} />;
    else if (tab === 'drive') view = <LaterScreen name="DriveDocs" who={who} />;
    else if (tab === 'docs') view = <LaterScreen name="DocsTab" who={who} />;
    else if (tab === 'settings') view = <SettingsHub store={store} who={who} sub={settingsSub} setSub={setSettingsSub} />;
    else view = null;

    return (
      <div className="app">
        <ScreenGuard quiet>
          <LaterScreen name="Walkthrough" store={store} who={who} setTab={navTo} />
        </ScreenGuard>
        <AppHeader store={store} />
        <Tabs items={tabs} active={tab} onChange={navTo} />
        <div className="main">
          {openDoc ? (
            <ScreenGuard key={'review-' + openDoc.id}>
              <ReviewScreen
                doc={openDoc}
                biz={store.bizById(openDoc.biz)}
                store={store}
                onBack={() => setOpenId(null)}
              />
            </ScreenGuard>
          ) : (
            <div className="container">
              <ScreenGuard key={tab === 'settings' ? 'settings-' + settingsSub : tab}>{view}</ScreenGuard>
            </div>
          )}
        </div>
      </div>
    );
  }

  function SettingsHub({ store, who, sub, setSub }) {
    let view = null;
    if (sub === 'notif') view = <NotificationSettings />;
    else if (sub === 'team') view = <LaterScreen name="TeamTab" store={store} who={who} />;
    else if (sub === 'ledgermap') view = <LaterScreen name="LedgerMapping" who={who} store={store} />;
    return (
      <div style={{ display: 'flex', gap: 28, maxWidth: 1140, margin: '0 auto', alignItems: 'flex-start' }}>
        <div style={{ width: 240, flexShrink: 0, position: 'sticky', top: 12 }}>
          <div className="section-title">Settings</div>
          <div className="stack gap8">
            {SETTINGS_SUBS.map((s) => {
              const on = s.id === sub;
              const Icon = Ic[s.icon];
              return (
                <button
                  type="button"
                  key={s.id}
                  data-sub={s.id}
                  aria-pressed={on}
                  onClick={() => setSub(s.id)}
                  style={{
                    display: 'flex',
                    alignItems: 'center',
                    gap: 12,
                    width: '100%',
                    padding: '10px 12px',
                    textAlign: 'left',
                    borderRadius: 'var(--r)',
                    border: on ? '1px solid var(--lime-deep)' : '1px solid var(--line)',
                    background: on ? 'var(--lime)' : 'var(--card)',
                    color: on ? 'var(--lime-ink)' : 'var(--text)',
                    boxShadow: on ? '0 4px 14px rgba(170,207,63,.28)' : 'none',
                  }}
                >
                  <span
                    style={{
                      display: 'grid',
                      placeItems: 'center',
                      width: 32,
                      height: 32,
                      flexShrink: 0,
                      borderRadius: 8,
                      background: on ? 'rgba(255,255,255,.45)' : 'var(--bg)',
                    }}
                  >
                    <Icon />
                  </span>
                  <span style={{ minWidth: 0 }}>
                    <span style={{ display: 'block', fontWeight: 700, fontSize: 14 }}>{s.label}</span>
                    <span style={{ display: 'block', fontSize: 12, opacity: on ? 0.8 : 1, color: on ? undefined : 'var(--text-3)' }}>
                      {s.line}
                    </span>
                  </span>
                </button>
              );
            })}
          </div>
        </div>
        <div className="grow" style={{ minWidth: 0 }}>
          {view}
        </div>
      </div>
    );
  }

  // ---- Debit notes --------------------------------------------------------------------------

  function uploadError(result) {
    if (result.error === 'duplicate_dn') return errorText(result.verdict, 'This debit note was already uploaded.');
    if (result.error === 'no_finance_approver') return 'No authorised finance email is configured for your business yet.';
    return "Couldn't upload that PDF — please try again.";
  }

  function generateError(result) {
    if (result.error === 'duplicate_cn') {
      return errorText(result.verdict, 'A credit note for this debit note already exists in Tally.');
    }
    return "Couldn't generate the credit note just now — please try again.";
  }

  // Escalated notes first, then those still to generate, then the newest.
  function byPriority(a, b) {
    const esc = (Number(b.escalationCount) || 0) - (Number(a.escalationCount) || 0);
    if (esc !== 0) return esc;
    const avail = (b.status === 'received') - (a.status === 'received');
    if (avail !== 0) return avail;
    return String(b.createdAt || '').localeCompare(String(a.createdAt || ''));
  }

  function debitNoteRows(docs, range, filter) {
    return docs
      .filter((d) => withinRange(d.createdAt, range))
      .filter((d) => (filter === 'available' ? d.status === 'received' : filter === 'done' ? d.status !== 'received' : true))
      .sort(byPriority);
  }

  function RedHint({ children }) {
    return (
      <div
        className="hint mb20"
        role="alert"
        style={{ background: 'var(--red-bg)', color: 'var(--red-fg)', borderColor: '#f0cfc9' }}
      >
        <Ic.x />
        <span>{children}</span>
      </div>
    );
  }

  function PageHead({ title, sub, right }) {
    return (
      <div className="page-head">
        <div>
          <div className="ph-title">{title}</div>
          <div className="ph-sub">{sub}</div>
        </div>
        <div className="spacer" />
        {right}
      </div>
    );
  }

  function FinanceDebitNotes({ store, who }) {
    const [busy, setBusy] = useState(() => new Set());
    const [uploading, setUploading] = useState(false);
    const [err, setErr] = useState('');
    const [range, setRange] = useState('all');
    const [filter, setFilter] = useState('all');
    const fileInput = useRef(null);

    const user = who || {};
    const brand = (store.businesses && store.businesses[0]) || store.bizById(user.business_id);
    const noApprover = !(brand && brand.email);
    const gate = tallyGate(store.presence);
    const docs = store.docs || [];
    const rows = debitNoteRows(docs, range, filter);
    const readyCount = docs.filter((d) => d.status === 'received').length;

    async function onFile(e) {
      const file = e.target.files && e.target.files[0];
      // Emptied at once, so that choosing the same file again is a change too.
      e.target.value = '';
      if (!file) return;
      setErr('');
      setUploading(true);
      const result = await store.uploadDebitNote(file);
      setUploading(false);
      if (!result.ok) setErr(uploadError(result));
    }

    const mark = (id, on) =>
      setBusy((prev) => {
        const next = new Set(prev);
        if (on) next.add(id);
        else next.delete(id);
        return next;
      });

    async function onGenerate(doc) {
      setErr('');
      if (!gate.ready) {
        setErr(gate.msg || 'Generating a credit note needs Tally open and connected.');
        return;
      }
      mark(doc.id, true);
      const result = await store.generateCreditNote(doc.id);
      mark(doc.id, false);
      if (!result.ok) setErr(generateError(result));
    }

    return (
      <div>
        <PageHead
          title="Debit notes"
          sub="Upload a debit-note PDF, then generate its credit note — it runs the same pipeline: OCR → Murva review → your approval → Tally."
          right={<TimeFilter value={range} onChange={setRange} />}
        />
        <TallyGateBanner presence={store.presence} onRecheck={store.recheckTally} />
        {err ? (
          <RedHint>{err}</RedHint>
        ) : (
          <div className="hint info mb20">
            <Ic.bolt />
            <span>
              <b>{readyCount}</b>
              {readyCount === 1 ? ' debit note' : ' debit notes'} ready to generate. Generating moves a note into the
              pipeline until it returns to your review queue.
            </span>
          </div>
        )}
        <div className="toolbar">
          <select className="select" value={filter} onChange={(e) => setFilter(e.target.value)}>
            <option value="all">All debit notes</option>
            <option value="available">Available to generate</option>
            <option value="done">Already generated</option>
          </select>
          <div className="spacer" />
          <input ref={fileInput} type="file" accept="application/pdf,.pdf" style={{ display: 'none' }} onChange={onFile} />
          <button
            type="button"
            className="btn"
            title="Upload a debit-note PDF from your computer"
            disabled={uploading || noApprover}
            onClick={() => fileInput.current && fileInput.current.click()}
          >
            {uploading ? 'Uploading…' : 'Upload debit note (.pdf)'}
          </button>
        </div>
        <div className="card tbl-wrap">
          <table className="tbl">
            <thead>
              <tr>
                <th>Debit note</th>
                <th>Invoice</th>
                <th>Date</th>
                <th>Amount</th>
                <th style={{ width: 230 }}>Status / Action</th>
              </tr>
            </thead>
            <tbody>
              {rows.length === 0 ? (
                <tr>
                  <td colSpan={5} className="muted" style={{ textAlign: 'center', padding: 40 }}>
                    No debit notes yet — upload one to begin.
                  </td>
                </tr>
              ) : (
                rows.map((d) => {
                  const breached = Boolean(d.sla) && d.sla.state === 'breached';
                  const settled = d.status === 'verified_in_tally' || d.status === 'closed';
                  const working = busy.has(d.id);
                  return (
                    <tr key={d.id} data-doc={d.id}>
                      <td className="doc-no mono">{d.dnNo}</td>
                      <td className="muted mono">{d.invoice || '—'}</td>
                      <td className="muted">{d.docDate || d.fetched}</td>
                      <td className="amt">{fmtINR(d.amount)}</td>
                      <td style={{ width: 230 }}>
                        <div className="stack gap6" style={{ alignItems: 'flex-start' }}>
                          {d.status === 'received' ? (
                            <button
                              type="button"
                              className="btn btn-sm btn-primary"
                              disabled={working || !gate.ready}
                              title={gate.ready ? 'Generate this credit note' : gate.msg || 'Requires Tally open and connected'}
                              onClick={() => onGenerate(d)}
                            >
                              {gate.ready ? <Ic.bolt /> : <Ic.plug />}
                              {working ? 'Generating…' : 'Generate Credit Note'}
                            </button>
                          ) : (
                            <StatusBadge status={d.status} ops />
                          )}
                          {!settled && <SlaTimer doc={d} />}
                          {!settled && breached && <EscalateButton doc={d} onEscalate={store.escalate} />}
                        </div>
                      </td>
                    </tr>
                  );
                })
              )}
            </tbody>
          </table>
        </div>
      </div>
    );
  }

  // ---- Exceptions ---------------------------------------------------------------------------

  const FINANCE_TRIES = 2;
  const KIND_TEXT = { TALLY_REJECTED: 'Tally rejected', FLAG_VERIFY_MISMATCH: 'Not found in Tally' };
  const kindText = (kind) => (has(KIND_TEXT, kind) ? KIND_TEXT[kind] : 'Rework needed');

  function FinanceExceptions({ store }) {
    const [items, setItems] = useState(null);
    const alive = useRef(true);
    const financeExceptions = store.financeExceptions;

    const load = useCallback(async () => {
      let list;
      try {
        const answer = await financeExceptions();
        list = (answer && Array.isArray(answer.items) && answer.items) || [];
      } catch (e) {
        list = [];
      }
      if (alive.current) setItems(list);
    }, []);

    useEffect(() => {
      alive.current = true;
      load();
      return () => {
        alive.current = false;
      };
    }, [load]);

    return (
      <div>
        <PageHead
          title="Your exceptions"
          sub="Credit notes Murva AI couldn't fix from your first feedback. Give it more detail — you get 2 tries, then it goes to the Murva team."
        />
        <div className="hint info mb20">
          <Ic.shield />
          <span>
            These are <b>only yours</b> — the ones you rejected (or Tally rejected after you approved) that need one more
            round of your guidance. A successful rework comes back to <b>To review</b>; after 2 tries it moves to the
            Murva team, who send it back for your approval.
          </span>
        </div>
        {items === null ? (
          <div className="empty">Loading…</div>
        ) : items.length === 0 ? (
          <EmptyState
            title="Nothing stuck with you"
            sub="Reworked credit notes come back to your review queue; there's nothing waiting on your feedback."
            icon={Ic.check}
          />
        ) : (
          <div className="stack gap12">
            {items.map((x) => (
              <FinanceExcCard key={x.id} exc={x} store={store} onDone={load} />
            ))}
          </div>
        )}
      </div>
    );
  }

  function FinanceExcCard({ exc, store, onDone }) {
    const [text, setText] = useState('');
    const [busy, setBusy] = useState(false);
    const c = exc.case || {};
    const ref = c.cnNo || exc.murvaId || '';
    const left = Math.max(0, FINANCE_TRIES - (Number(exc.financeTry) || 0));

    async function send() {
      if (busy || !text.trim()) return;
      setBusy(true);
      const outcome = await store.financeExceptionFeedback(exc.id, text);
      setBusy(false);
      // What the user wrote stays when it did not reach the service.
      if (outcome) setText('');
      onDone();
    }

    return (
      <div className="card card-pad" data-exc={exc.id} style={{ borderColor: '#ecd3aa' }}>
        <div className="row gap10">
          <span className="badge amber">
            <span className="b-dot" />
            {kindText(exc.kind)}
          </span>
          <span style={{ fontWeight: 600 }}>
            {ref}
            {c.party ? ' · ' + c.party : ''}
          </span>
          <div className="spacer" />
          <span className="tiny">{left + ' of ' + FINANCE_TRIES + (left === 1 ? ' try' : ' tries') + ' left'}</span>
        </div>
        <div className="mt12" style={{ fontWeight: 600 }}>
          {exc.reason}
        </div>
        {exc.explanation ? (
          <div className="mt8" style={{ fontSize: 13.5, color: 'var(--text-2)' }}>
            <b>Murva AI:</b> {exc.explanation}
          </div>
        ) : null}
        <div className="panel mt16" style={{ padding: '14px 16px', background: 'var(--bg)' }}>
          <div className="field-label">Give Murva AI more detail</div>
          <textarea
            className="input"
            rows={2}
            style={{ width: '100%', resize: 'vertical' }}
            placeholder="e.g. “post the sales return to Sales Account”, or “use invoice SL/25-26/02”."
            value={text}
            disabled={busy}
            onChange={(e) => setText(e.target.value)}
          />
          <div className="row mt8">
            <div className="spacer" />
            <button type="button" className="btn btn-sm btn-primary" disabled={busy || !text.trim()} onClick={send}>
              {busy ? 'Murva AI is reworking…' : 'Send — Murva AI reworks it'}
            </button>
          </div>
        </div>
      </div>
    );
  }

  // ---- To review ----------------------------------------------------------------------------

  function FinanceQueue({ docs, bizById, onOpen, range, setRange }) {
    return (
      <div>
        <PageHead
          title="Waiting for your review"
          sub="Approve to post directly into Tally, or reject with a note back to Bexta."
          right={<TimeFilter value={range} onChange={setRange} />}
        />
        <div className="hint info mb20">
          <Ic.shield />
          <span>
            Only your authorised email can approve these. Approving auto-posts the entry to Tally — no field-by-field
            typing. <b>Anything left unactioned auto-approves after 24 hours.</b>
          </span>
        </div>
        {docs.length === 0 ? (
          <EmptyState title="You're all caught up" sub="No credit notes waiting for your review in this period." icon={Ic.check} />
        ) : (
          <div className="stack gap12">
            {docs.map((d) => {
              const b = bizById(d.biz);
              const pct = Math.round((Number(d.confidence) || 0) * 100);
              return (
                <button
                  type="button"
                  key={d.id}
                  data-doc={d.id}
                  className="card"
                  onClick={() => onOpen(d.id)}
                  style={{
                    display: 'flex',
                    alignItems: 'center',
                    gap: 16,
                    width: '100%',
                    padding: '18px 22px',
                    textAlign: 'left',
                    cursor: 'pointer',
                  }}
                >
                  <BizAvatar biz={b} size={42} />
                  <div className="grow" style={{ minWidth: 0 }}>
                    <div className="row gap8">
                      <span style={{ fontWeight: 700, fontSize: 15 }}>{d.cnNo}</span>
                      {d.isSample ? <SampleTag /> : null}
                      <StatusBadge status={d.status} customer />
                    </div>
                    <div
                      className="tiny"
                      style={{ marginTop: 4, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}
                    >
                      {b.name + ' · against ' + (d.invoice || '') + ' · ' + linesOf(d).length + ' items · ' + pct + '% confidence'}
                    </div>
                  </div>
                  <div style={{ fontSize: 20, fontWeight: 700, fontVariantNumeric: 'tabular-nums', fontFamily: 'var(--serif)' }}>
                    {fmtINR(d.amount)}
                  </div>
                  <span className="btn btn-primary btn-sm" aria-hidden="true">
                    Review
                    <Ic.arrow width={14} height={14} />
                  </span>
                </button>
              );
            })}
          </div>
        )}
      </div>
    );
  }

  // ---- Reviewed -----------------------------------------------------------------------------

  const WRITTEN = ['posted', 'verified_in_tally'];

  function fmtDay(iso) {
    if (!iso) return '—';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return '—';
    return d.toLocaleDateString('en-IN', { day: '2-digit', month: 'short', year: '2-digit' });
  }

  const postedDay = (d) => fmtDay(d.confirmedAt || d.postedAt);

  function BizCell({ biz }) {
    return (
      <div className="row gap8">
        <BizAvatar biz={biz} size={22} />
        <span>{biz.name}</span>
      </div>
    );
  }

  function CnCell({ doc }) {
    return (
      <div className="row gap8">
        <span className="doc-no">{doc.cnNo}</span>
        {doc.isSample ? <SampleTag /> : null}
      </div>
    );
  }

  function FinanceReviewed({ docs, bizById, onOpen, range, setRange, store }) {
    const written = docs.filter((d) => WRITTEN.includes(d.status));
    const total = written.reduce((s, d) => s + (Number(d.amount) || 0), 0);
    return (
      <div>
        <PageHead
          title="Reviewed"
          sub="Your approval history — and a summary of everything written into Tally."
          right={<TimeFilter value={range} onChange={setRange} />}
        />
        <div className="card mb20" data-section="written">
          <div className="row gap16" style={{ padding: '20px 24px' }}>
            <span
              style={{
                display: 'grid',
                placeItems: 'center',
                width: 42,
                height: 42,
                borderRadius: '50%',
                background: 'var(--green-bg)',
                color: 'var(--green-fg)',
                flexShrink: 0,
              }}
            >
              <Ic.tally />
            </span>
            <div className="grow">
              <div style={{ fontWeight: 700, fontSize: 15 }}>Written to Tally</div>
              <div className="tiny">Credit notes posted into your books in this period</div>
            </div>
            <div style={{ textAlign: 'right' }}>
              <div data-figure="vouchers" style={{ fontFamily: 'var(--serif)', fontSize: 22, fontWeight: 700 }}>
                {written.length}
              </div>
              <div className="tiny">vouchers</div>
            </div>
            <div style={{ textAlign: 'right', marginLeft: 12 }}>
              <div
                data-figure="total"
                style={{ fontFamily: 'var(--serif)', fontSize: 22, fontWeight: 700, fontVariantNumeric: 'tabular-nums' }}
              >
                {fmtINR(total)}
              </div>
              <div className="tiny">total value</div>
            </div>
            <button
              type="button"
              className="btn btn-ghost"
              title="Download the full register of every credit note posted through Murva (Excel)"
              onClick={() => store.exportPostedRegister()}
            >
              <Ic.download />
              Export to Excel
            </button>
          </div>
          {written.length === 0 ? (
            <div className="tiny" style={{ padding: '0 24px 20px' }}>
              Nothing posted to Tally yet in this period. Approved credit notes appear here the moment they're written into
              your books.
            </div>
          ) : (
            <div className="tbl-wrap" style={{ borderTop: '1px solid var(--line)' }}>
              <table className="tbl">
                <thead>
                  <tr>
                    <th>Credit note</th>
                    <th>Customer / business</th>
                    <th>Posted</th>
                    <th>Amount</th>
                    <th>State</th>
                  </tr>
                </thead>
                <tbody>
                  {written.map((d) => (
                    <tr key={d.id} data-doc={d.id} onClick={() => onOpen(d.id)}>
                      <td>
                        <CnCell doc={d} />
                      </td>
                      <td>
                        <BizCell biz={bizById(d.biz)} />
                      </td>
                      <td className="muted">{postedDay(d)}</td>
                      <td className="amt">{fmtINR(d.amount)}</td>
                      <td data-cell="state" onClick={(e) => e.stopPropagation()} style={{ cursor: 'default' }}>
                        <div className="row gap6">
                          <StatusBadge status={d.status} customer />
                          {d.deletedInTally ? (
                            <span
                              className="badge red"
                              title="This voucher was posted, then deleted in Tally — auto-detected on sync; its number is freed for reuse."
                            >
                              Deleted in Tally
                            </span>
                          ) : null}
                        </div>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </div>
        <div className="section-title">All reviewed</div>
        {docs.length === 0 ? (
          <EmptyState title="Nothing reviewed yet" sub="Approved and rejected credit notes will appear here." icon={Ic.clock} />
        ) : (
          <div className="card tbl-wrap" data-section="all">
            <table className="tbl">
              <thead>
                <tr>
                  <th>Credit note</th>
                  <th>Business</th>
                  <th>Invoice</th>
                  <th>Amount</th>
                  <th>Status</th>
                  <th>Posted to Tally</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {docs.map((d) => (
                  <tr key={d.id} data-doc={d.id} onClick={() => onOpen(d.id)}>
                    <td>
                      <CnCell doc={d} />
                    </td>
                    <td>
                      <BizCell biz={bizById(d.biz)} />
                    </td>
                    <td className="muted mono">{d.invoice}</td>
                    <td className="amt">{fmtINR(d.amount)}</td>
                    <td>
                      <StatusBadge status={d.status} customer />
                    </td>
                    <td className="muted">{WRITTEN.includes(d.status) ? postedDay(d) : '—'}</td>
                    <td>
                      <Ic.chevron className="row-arrow" />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </div>
    );
  }

  // ---- Review screen ------------------------------------------------------------------------

  const _FIN_MILESTONE = {
    pending_approval: 'Ready for your review',
    approved: 'Approved — posting to Tally',
    posting: 'Posting to Tally',
    posted: 'Posted to Tally',
    verified_in_tally: 'Verified in Tally',
    cancelled: 'Rejected',
  };

  // The history cut down to what finance cares about, each kept event relabelled.
  function financeAuditEvents(events) {
    if (!events) return events;
    const out = [];
    const reached = new Set();
    let drafted = false;
    for (const ev of events) {
      if (ev.kind === 'debit_note' && ev.action === 'dn_received') {
        out.push({ ...ev, label: 'Debit note uploaded' });
      } else if (ev.kind === 'credit_note' && ev.action === 'cn_drafted') {
        if (!drafted) out.push({ ...ev, label: 'Credit note generated' });
        drafted = true;
      } else if (typeof ev.to === 'string' && has(_FIN_MILESTONE, ev.to) && !reached.has(ev.to)) {
        reached.add(ev.to);
        out.push({ ...ev, label: _FIN_MILESTONE[ev.to] });
      }
    }
    return out;
  }

  const FINISHED = ['verified_in_tally', 'cancelled'];
  const ACTING = ['approved', 'irn_pending', 'irn_generated', 'posting', 'posted'];
  const statusClass = (s) => (FINISHED.includes(s) ? 'finished' : ACTING.includes(s) ? 'acting' : 'open');
  const CELEBRATE_MS = 3400;

  function CellHead({ title, children }) {
    return (
      <div className="review-head row gap10" style={{ padding: '14px 18px', borderBottom: '1px solid var(--line)' }}>
        <div className="section-title grow" style={{ margin: 0 }}>
          {title}
        </div>
        {children}
      </div>
    );
  }

  function ReviewScreen({ doc, biz, store, onBack }) {
    const [detail, setDetail] = useState(null);
    const [acct, setAcct] = useState(null);
    const [rejecting, setRejecting] = useState(false);
    const [reason, setReason] = useState('');
    const [working, setWorking] = useState(false);
    const [posting, setPosting] = useState(false);
    const [auditOpen, setAuditOpen] = useState(false);
    const [celebrating, setCelebrating] = useState(false);
    const lastStatus = useRef(doc.status);
    const mounted = useRef(true);
    // Set at once, so a key repeat cannot start a second approve before the screen redraws.
    const postingNow = useRef(false);

    const cls = statusClass(doc.status);
    const history = detail && Array.isArray(detail.history) ? detail.history : [];
    const hasHistory = history.length > 0;
    const bizName = (biz && biz.name) || '';

    useEffect(() => {
      mounted.current = true;
      return () => {
        mounted.current = false;
      };
    }, []);

    useEffect(() => {
      let current = true;
      api.get('/api/credit-notes/' + encodeURIComponent(String(doc.id))).then(
        (answer) => {
          if (!current || !answer) return;
          setDetail(answer);
          setAcct(answer.accounting || null);
        },
        () => {},
      );
      return () => {
        current = false;
      };
    }, [doc.id, doc.status]);

    // After a saved edit: the latest answer to arrive wins.
    function reloadDetail() {
      api.get('/api/credit-notes/' + encodeURIComponent(String(doc.id))).then(
        (answer) => {
          if (!mounted.current || !answer) return;
          setDetail(answer);
          setAcct(answer.accounting || null);
        },
        () => {},
      );
    }

    useEffect(() => {
      const before = lastStatus.current;
      lastStatus.current = doc.status;
      if (doc.status !== 'verified_in_tally' || before === 'verified_in_tally') return undefined;
      setCelebrating(true);
      const timer = setTimeout(() => setCelebrating(false), CELEBRATE_MS);
      return () => clearTimeout(timer);
    }, [doc.status]);

    async function approve() {
      if (postingNow.current) return;
      postingNow.current = true;
      setPosting(true);
      try {
        await store.approveAndPost(doc.id);
      } finally {
        postingNow.current = false;
        if (mounted.current) setPosting(false);
      }
    }

    async function confirmReject() {
      if (working || !reason.trim()) return;
      setWorking(true);
      const outcome = await store.financeReject(doc.id, reason);
      if (!mounted.current) return;
      setWorking(false);
      // A reject that did not reach the service keeps the panel open with the reason.
      if (!outcome) return;
      setRejecting(false);
      onBack();
    }

    // The key listener reads the screen's current state through this ref.
    const keyState = useRef(null);
    keyState.current = { cls, rejecting, posting, auditOpen, onBack, approve };

    useEffect(() => {
      function onKey(e) {
        const s = keyState.current;
        const tag = e.target && e.target.tagName;
        if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
        if (e.metaKey || e.ctrlKey || e.altKey) return;
        // The audit drawer answers its own Escape; nothing here acts under it.
        if (s.auditOpen) return;
        if (e.key === 'Escape') {
          if (s.rejecting) setRejecting(false);
          else s.onBack();
          return;
        }
        if (e.key === 'ArrowLeft') {
          s.onBack();
          return;
        }
        if (s.cls !== 'open' || s.rejecting || s.posting || postingNow.current) return;
        if (e.key === 'a' || e.key === 'A') {
          e.preventDefault();
          s.approve();
        } else if (e.key === 'r' || e.key === 'R') {
          e.preventDefault();
          setRejecting(true);
        }
      }
      window.addEventListener('keydown', onKey);
      return () => window.removeEventListener('keydown', onKey);
    }, []);

    const total = acct && acct.total !== undefined && acct.total !== null && acct.total !== '' ? acct.total : doc.amount;
    const amountsMatch = Math.abs((Number(total) || 0) - (Number(doc.amount) || 0)) < 0.01;
    const downstream = acct && Array.isArray(acct.downstream) ? acct.downstream : [];
    const showPanel = rejecting && cls !== 'finished';
    const pdf = doc.pdfUrl ? api.mediaUrl(doc.pdfUrl) : '';

    return (
      <div className="container review-wide" data-review={doc.id}>
        <div className="review-topbar">
          <button type="button" className="btn btn-sm btn-ghost" title="Back to queue" onClick={onBack}>
            <Ic.chevron style={{ transform: 'rotate(180deg)' }} />
            Back
          </button>
          <div className="rt-timeline">
            <Pipeline status={doc.status} />
          </div>
          {hasHistory ? (
            <button
              type="button"
              className="btn btn-sm"
              title="Key milestones for this credit note"
              onClick={() => setAuditOpen(true)}
            >
              <Ic.inbox />
              Audit log
            </button>
          ) : (
            <div style={{ width: 96, flexShrink: 0 }} />
          )}
        </div>

        <div className="review-grid">
          <div className="card review-cell" data-cell="source">
            <CellHead title="Debit note — source">
              {pdf ? (
                <a
                  className="btn btn-sm btn-ghost"
                  href={pdf}
                  target="_blank"
                  rel="noopener noreferrer"
                  title="Open the source debit note in a new tab"
                >
                  Open PDF
                  <Ic.arrow width={14} height={14} />
                </a>
              ) : null}
            </CellHead>
            {pdf ? (
              <div style={{ flex: 1, minHeight: 0, display: 'flex', padding: 14 }}>
                <iframe
                  title="Source debit note"
                  src={pdf}
                  style={{ flex: 1, width: '100%', background: '#fff', border: '1px solid var(--line)', borderRadius: 10 }}
                />
              </div>
            ) : (
              <div className="review-scroll" style={{ padding: '8px 10px' }}>
                <LineItems doc={doc} />
              </div>
            )}
          </div>

          <div className="card review-cell" data-cell="voucher">
            <CellHead title="Credit note — Tally voucher">
              {doc.confidence !== undefined && doc.confidence !== null && doc.confidence !== '' ? (
                <ConfidenceRing value={doc.confidence} />
              ) : null}
            </CellHead>
            <div className="review-scroll" style={{ padding: 16 }}>
              <CNPreview
                doc={doc}
                acct={acct}
                editable
                docId={doc.id}
                onSaved={(answer) => {
                  if (answer && answer.accounting) setAcct(answer.accounting);
                  reloadDetail();
                }}
              />
            </div>
          </div>

          <div className="card" data-cell="reconcile">
            <CellHead title="Source → Credit note reconciliation">
              <span className="match-pill">
                <Ic.check />
                Reconciled
              </span>
            </CellHead>
            <div style={{ padding: '18px 20px' }}>
              <div className="compare">
                <div className="panel" style={{ padding: '14px 16px' }}>
                  <div className="field-label">Debit note (source)</div>
                  <div className="kv">
                    <span>Number</span>
                    <span className="mono">{doc.dnNo}</span>
                    <span>Invoice</span>
                    <span className="mono">{doc.invoice}</span>
                    <span>Amount</span>
                    <span>{fmtINR(doc.amount)}</span>
                  </div>
                </div>
                <div className="arrow-mid">
                  <Ic.arrow />
                </div>
                <div className="panel" style={{ padding: '14px 16px', borderColor: 'var(--lime-deep)' }}>
                  <div className="field-label" style={{ color: 'var(--lime-ink)' }}>
                    Credit note (generated)
                  </div>
                  <div className="kv">
                    <span>Number</span>
                    <span className="mono">{doc.cnNo}</span>
                    <span>Invoice</span>
                    <span className="mono">{doc.invoice}</span>
                    <span>Amount</span>
                    <span>{fmtINR(doc.amount)}</span>
                  </div>
                </div>
              </div>
              {amountsMatch ? (
                <div className="amt-match">
                  <Ic.check />
                  Amounts match — the debit note and credit note reconcile to the rupee
                </div>
              ) : null}
            </div>
          </div>

          <div className="card" data-cell="impact">
            <CellHead title="Downstream impact" />
            <div style={{ padding: '18px 20px' }}>
              {downstream.length === 0 ? (
                <div className="tiny">The accounting impact appears once the credit note is composed.</div>
              ) : (
                <div className="stack gap10">
                  {downstream.map((item, i) => (
                    <div key={i} className="row gap10" style={{ alignItems: 'baseline', fontSize: 13.5 }}>
                      <span
                        className="bizdot"
                        style={{ background: item.dir === 'down' ? 'var(--red-fg)' : 'var(--text-3)', alignSelf: 'center' }}
                      />
                      <span>
                        <b>{item.label}</b>
                        {' — '}
                        {item.detail}
                        {Number(item.amount) ? ' (' + fmtINR(item.amount) + ')' : ''}
                      </span>
                    </div>
                  ))}
                </div>
              )}
            </div>
          </div>
        </div>

        {showPanel ? (
          <div className="card card-pad review-decision" data-panel="reject" style={{ maxWidth: 760, margin: '18px auto 0' }}>
            <div className="field-label">Reason for rejection</div>
            <textarea
              className="input"
              style={{ width: '100%', minHeight: 80, resize: 'vertical' }}
              placeholder="e.g. Post the sales return to 'Sales Account', not promotions."
              value={reason}
              disabled={working}
              onChange={(e) => setReason(e.target.value)}
            />
            <div className="tiny mt8">
              Your reason goes straight to Murva AI — it reworks the credit note and either brings you an updated preview to
              approve, or (after 2 tries) hands it to the Murva team.
            </div>
            <div className="row gap10 mt16">
              <div className="spacer" />
              <button type="button" className="btn" disabled={working} onClick={() => setRejecting(false)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" disabled={working || !reason.trim()} onClick={confirmReject}>
                <Ic.x />
                {working ? 'Murva AI is reworking…' : 'Confirm reject'}
              </button>
            </div>
          </div>
        ) : null}

        {!showPanel ? (
          <div className="review-actionbar" data-bar={cls}>
            <div className="rab-inner">
              {cls === 'finished' ? (
                <>
                  {doc.status === 'verified_in_tally' ? (
                    <>
                      <span className="rab-status" style={{ color: 'var(--green-fg)' }}>
                        <Ic.check />
                        Posted to Tally — verified
                      </span>
                      <span className="tiny">Pipeline complete.</span>
                    </>
                  ) : (
                    <>
                      <span className="rab-status" style={{ color: 'var(--red-fg)' }}>
                        <Ic.x />
                        Rejected
                      </span>
                      <span className="tiny">{doc.rejectReason || 'Sent back to Bexta.'}</span>
                    </>
                  )}
                  <div className="spacer" />
                  <button type="button" className="btn" onClick={onBack}>
                    Back to queue
                  </button>
                </>
              ) : cls === 'acting' ? (
                <>
                  <span className="rab-status">
                    <span className="badge teal" style={{ padding: 5 }}>
                      <span className="b-dot" />
                    </span>
                    {doc.status === 'posting' ? 'Posting to Tally…' : 'Approved — queued for Tally'}
                  </span>
                  <span className="tiny">Posts automatically the moment the Murva app is online — nothing more to click.</span>
                  <div className="spacer" />
                  <button type="button" className="btn" onClick={onBack}>
                    Back to queue
                  </button>
                </>
              ) : (
                <>
                  <span className="rab-hint">
                    <span>
                      <kbd>A</kbd>approve
                    </span>
                    <span>
                      <kbd>R</kbd>reject
                    </span>
                    <span>
                      <kbd>←</kbd>back
                    </span>
                  </span>
                  <span className="tiny grow">
                    One click approves <b>and</b> posts to {bizName}'s Tally (queues if offline).
                  </span>
                  <button type="button" className="btn btn-danger" disabled={posting} onClick={() => setRejecting(true)}>
                    <Ic.x />
                    Reject
                  </button>
                  <button type="button" className="btn btn-primary btn-lg" disabled={posting} onClick={approve}>
                    <Ic.check />
                    {posting ? 'Approving & posting…' : 'Approve & post'}
                  </button>
                </>
              )}
            </div>
          </div>
        ) : null}

        {auditOpen && hasHistory ? (
          <Drawer
            center
            title="Audit log"
            sub={(hasCn(doc) ? doc.cnNo : 'Credit note') + ' · ' + bizName + ' — key milestones'}
            onClose={() => setAuditOpen(false)}
            footer={
              <>
                <div className="spacer" />
                <button type="button" className="btn btn-primary" onClick={() => setAuditOpen(false)}>
                  Done
                </button>
              </>
            }
          >
            <EventHistory events={financeAuditEvents(history)} />
          </Drawer>
        ) : null}

        {celebrating ? <Confetti /> : null}
      </div>
    );
  }

  Object.assign(window, { FinanceApp, EmptyState, SampleTag });
})();
