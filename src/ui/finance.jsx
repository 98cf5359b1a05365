// Module finance: the workspace of the brand's finance team. The shell (tabs, one navigation
// function, the settings hub), the four list screens, the review screen on which a credit note
// is approved into Tally or sent back, the walkthrough of a newly set-up company, the guides,
// the team and the ledger mapping. Everything lives in this closure; the public names go on the
// page's global object.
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
      <span className="sample-tag">SAMPLE</span>
    );
  }

  function EmptyState({ title, sub, icon }) {
    const Icon = typeof icon === 'function' ? icon : null;
    return (
      <div className="empty">
        {icon ? (
          <div className="e-ic faint">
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
        <div className="card card-pad fin-no-access" role="alert">
          <div className="bold">This screen couldn't be shown.</div>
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

  const reviewQueue = (docs, range) =>
    docs.filter((d) => d.status === 'pending_approval' && withinRange(d.createdAt, range));
  const reviewedList = (docs, range) =>
    docs.filter((d) => STATUS_GROUPS.reviewed.includes(d.status) && withinRange(d.createdAt, range));

  const SETTINGS_SUBS = [
    { id: 'notif', label: 'Notifications', line: 'Emails & alerts', icon: 'bell' },
    { id: 'team', label: 'Team', line: 'People in your org', icon: 'building' },
    { id: 'ledgermap', label: 'Ledger Mapping', line: 'Posting ledgers', icon: 'layers' },
  ];
  const isSettingsSub = (id) => SETTINGS_SUBS.some((s) => s.id === id);

  // The Drive tab is module drive's, which publishes it on the page's global object; without
  // that module the tab shows a plain notice.
  function DriveTab(props) {
    const View = typeof window.DriveDocs === 'function' ? window.DriveDocs : null;
    if (View) return <View {...props} />;
    return <EmptyState title="This section isn't available in this version of Murva." icon={Ic.layers} />;
  }

  function FinanceApp({ store }) {
    // The tab and the open review come back after the session ends and the user signs in again.
    const [tab, setTab] = useKept('finance-tab', 'review');
    const [openId, setOpenId] = useKept('finance-open', null);
    // The document whose row opened the review that just closed: the focus goes back to it.
    const closedId = useRef(null);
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
    }, [setOpenId, setTab]);

    const closeReview = useCallback(() => {
      closedId.current = openId;
      setOpenId(null);
    }, [openId, setOpenId]);

    useEffect(() => {
      const id = closedId.current;
      if (openId !== null || id === null) return;
      closedId.current = null;
      const row = document.querySelector('[data-doc="' + CSS.escape(String(id)) + '"]');
      if (row) row.focus();
    }, [openId]);

    useEffect(() => {
      const onNav = (e) => navTo(e.detail);
      window.addEventListener('murva-nav', onNav);
      return () => window.removeEventListener('murva-nav', onNav);
    }, [navTo]);

    // The count follows the store: read at mount and after every document read (each answer is a
    // new list), since an exception comes and goes with a status change, not a new document.
    useLoad(store.financeExceptions, [store.docs], {
      ok: (answer) => {
        if (answer && typeof answer.total === 'number') setExcCount(answer.total);
      },
    });

    const queue = reviewQueue(docs, range);
    const reviewed = reviewedList(docs, range);
    const available = docs.filter((d) => d.status === 'received').length;

    // Until the first document read has answered, an empty list says nothing: no counts, and
    // the lists say they are loading rather than that nothing is waiting.
    const loading = !store.docsRead;
    const tabs = [
      { id: 'debitnotes', label: 'Debit notes', count: available !== 0 ? readCount(store, available) : null },
      { id: 'review', label: 'To review', count: readCount(store, queue.length) },
      { id: 'exceptions', label: 'Exceptions', count: excCount !== 0 ? excCount : null },
      { id: 'done', label: 'Reviewed', count: readCount(store, reviewed.length) },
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
    else if (tab === 'drive') view = <DriveTab who={who} />;
    else if (tab === 'docs') view = <DocsTab who={who} />;
    else if (tab === 'settings') view = <SettingsHub store={store} who={who} sub={settingsSub} setSub={setSettingsSub} />;
    else view = null;
    const docList = tab === 'debitnotes' || tab === 'review' || tab === 'done';
    if (docList && loading) view = <DocsLoading />;

    return (
      <div className="app">
        <ScreenGuard quiet>
          <Walkthrough store={store} who={who} setTab={navTo} />
        </ScreenGuard>
        <AppHeader store={store} />
        <Tabs items={tabs} active={tab} onChange={navTo} />
        <main className="main">
          {openDoc ? (
            <ScreenGuard key={'review-' + openDoc.id}>
              <ReviewScreen
                doc={openDoc}
                biz={store.bizById(openDoc.biz)}
                store={store}
                onBack={closeReview}
              />
            </ScreenGuard>
          ) : (
            <div className="container">
              <ScreenGuard key={tab === 'settings' ? 'settings-' + settingsSub : tab}>{view}</ScreenGuard>
              {docList && !loading ? <ListCutNote cut={store.docsCut} /> : null}
            </div>
          )}
        </main>
      </div>
    );
  }

  function SettingsHub({ store, who, sub, setSub }) {
    let view = null;
    if (sub === 'notif') view = <NotificationSettings />;
    else if (sub === 'team') view = <TeamTab store={store} who={who} />;
    else if (sub === 'ledgermap') view = <LedgerMapping who={who} store={store} />;
    return (
      <div className="settings-hub">
        <div className="settings-nav">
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
                  className={'settings-sub' + (on ? ' settings-sub-on' : '')}
                >
                  <span className="settings-sub-ic">
                    <Icon />
                  </span>
                  <span className="min0">
                    <span className="settings-nav-label">{s.label}</span>
                    <span className="settings-sub-line">{s.line}</span>
                  </span>
                </button>
              );
            })}
          </div>
        </div>
        <div className="grow min0">
          {view}
        </div>
      </div>
    );
  }

  // ---- Debit notes --------------------------------------------------------------------------

  function uploadError(result) {
    if (result.error === 'duplicate_dn') return errorText(result.verdict, 'This debit note was already uploaded.');
    if (result.error === 'no_finance_approver') return 'No authorised finance email is configured for your business yet.';
    return result.message || "Couldn't upload that PDF — please try again.";
  }

  function generateError(result) {
    if (result.error === 'duplicate_cn') {
      return errorText(result.verdict, 'A credit note for this debit note already exists in Tally.');
    }
    return result.message || "Couldn't generate the credit note just now — please try again.";
  }

  const FINANCE_WORDS = { upload: uploadError, generate: generateError };

  function FinanceDebitNotes({ store, who }) {
    const user = who || {};
    const brand = (store.businesses && store.businesses[0]) || store.bizById(user.business_id);
    return (
      <div>
        <DebitNoteDesk
          store={store}
          title="Debit notes"
          sub="Upload a debit-note PDF, then generate its credit note — it runs the same pipeline: OCR → Murva review → your approval → Tally."
          hint=". Generating moves a note into the pipeline until it returns to your review queue."
          words={FINANCE_WORDS}
          noApprover={!(brand && brand.email)}
          invoiceClass="muted mono"
          settledQuiet
          empty={
            <td colSpan={5} className="muted dn-empty">
              No debit notes yet — upload one to begin.
            </td>
          }
        />
      </div>
    );
  }

  // ---- Exceptions ---------------------------------------------------------------------------

  const FINANCE_TRIES = 2;
  const KIND_TEXT = { TALLY_REJECTED: 'Tally rejected', FLAG_VERIFY_MISMATCH: 'Not found in Tally' };
  const kindText = (kind) => (has(KIND_TEXT, kind) ? KIND_TEXT[kind] : 'Rework needed');

  function FinanceExceptions({ store }) {
    const [items, setItems] = useState(null);
    const load = useLoad(store.financeExceptions, [], {
      ok: (answer) => setItems((answer && Array.isArray(answer.items) && answer.items) || []),
      failed: () => setItems([]),
    });

    return (
      <div>
        <PageHead
          title="Your exceptions"
          sub="Credit notes Murva AI couldn't fix from your first feedback. Give it more detail — you get 2 tries, then it goes to the Murva team."
          right={null}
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
    const [text, setText] = useKept('exc-feedback-' + exc.id, '');
    const c = exc.case || {};
    const ref = c.cnNo || exc.murvaId || '';
    const left = Math.max(0, FINANCE_TRIES - (Number(exc.financeTry) || 0));

    const [send, sending] = useGuardedAction(async () => {
      if (!text.trim()) return;
      const outcome = await store.financeExceptionFeedback(exc.id, text);
      // What the user wrote stays when it did not reach the service.
      if (outcome) setText('');
      onDone();
    });
    const busy = sending();

    return (
      <div className="card card-pad exc-card" data-exc={exc.id}>
        <div className="row gap10">
          <span className="badge amber">
            <span className="b-dot" />
            {kindText(exc.kind)}
          </span>
          <span className="semi">
            <bdi>{ref}</bdi>
            {c.party ? ' · ' : ''}
            {c.party ? <bdi>{c.party}</bdi> : null}
          </span>
          <div className="spacer" />
          <span className="tiny">{left + ' of ' + FINANCE_TRIES + (left === 1 ? ' try' : ' tries') + ' left'}</span>
        </div>
        <div className="mt12 semi">
          {exc.reason}
        </div>
        {exc.explanation ? (
          <div className="mt8 exc-why">
            <b>Murva AI:</b> {exc.explanation}
          </div>
        ) : null}
        <div className="panel mt16 exc-reply">
          <div className="field-label">Give Murva AI more detail</div>
          <textarea
            className="input exc-reply-text"
            rows={2}
            placeholder="e.g. “post the sales return to Sales Account”, or “use invoice SL/25-26/02”."
            value={text}
            disabled={busy}
            onChange={(e) => setText(e.target.value)}
          />
          <div className="row gap10 mt8">
            <div className="spacer" />
            <WaitingNote busy={busy} />
            <button type="button" className="btn btn-sm btn-primary" disabled={busy || !text.trim()} onClick={() => send()}>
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
              const known = d.confidence !== undefined && d.confidence !== null && d.confidence !== '' && Number.isFinite(Number(d.confidence));
              const confidence = known ? Math.round(Number(d.confidence) * 100) + '%' : '—';
              return (
                <button
                  type="button"
                  key={d.id}
                  data-doc={d.id}
                  className="card fq-card"
                  onClick={() => onOpen(d.id)}
                >
                  <BizAvatar biz={b} size={42} />
                  <div className="grow min0">
                    <div className="row gap8">
                      <span className="bold fs15">{d.cnNo}</span>
                      {d.isSample ? <SampleTag /> : null}
                      <StatusBadge status={d.status} customer />
                    </div>
                    <div className="tiny fq-line">
                      <bdi>{b.name}</bdi>
                      {' · against '}
                      <bdi>{d.invoice || ''}</bdi>
                      {' · ' + countText(linesOf(d).length, 'item') + ' · ' + confidence + ' confidence'}
                    </div>
                  </div>
                  <div className="fq-amount">{fmtINR(d.amount)}</div>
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

  // A row of either Reviewed table: the credit note and its business first, then the table's
  // own cells; a click opens the note.
  function ReviewedRow({ doc, bizById, onOpen, children }) {
    return (
      <tr data-doc={doc.id} {...rowOpens(() => onOpen(doc.id))}>
        <td>
          <div className="row gap8">
            <span className="doc-no">{doc.cnNo}</span>
            {doc.isSample ? <SampleTag /> : null}
          </div>
        </td>
        <td>
          <BizCell biz={bizById(doc.biz)} />
        </td>
        {children}
      </tr>
    );
  }

  function FinanceReviewed({ docs, bizById, onOpen, range, setRange, store }) {
    const written = docs.filter((d) => STATUS_GROUPS.written.includes(d.status));
    const total = written.reduce((s, d) => s + (Number(d.amount) || 0), 0);
    const [exportRegister, exporting] = useGuardedAction(() => store.exportPostedRegister());
    return (
      <div>
        <PageHead
          title="Reviewed"
          sub="Your approval history — and a summary of everything written into Tally."
          right={<TimeFilter value={range} onChange={setRange} />}
        />
        <div className="card mb20" data-section="written">
          <div className="row gap16 fr-head">
            <span className="fr-tick">
              <Ic.tally />
            </span>
            <div className="grow">
              <div className="bold fs15">Written to Tally</div>
              <div className="tiny">Credit notes posted into your books in this period</div>
            </div>
            <div className="right">
              <div data-figure="vouchers" className="serif22">
                {written.length}
              </div>
              <div className="tiny">vouchers</div>
            </div>
            <div className="fr-total">
              <div data-figure="total" className="fr-total-v">{fmtINR(total)}</div>
              <div className="tiny">total value</div>
            </div>
            <button
              type="button"
              className="btn btn-ghost"
              title="Download the full register of every credit note posted through Murva (Excel)"
              disabled={exporting()}
              onClick={() => exportRegister()}
            >
              <Ic.download />
              Export to Excel
            </button>
          </div>
          {written.length === 0 ? (
            <div className="tiny fr-note">
              Nothing posted to Tally yet in this period. Approved credit notes appear here the moment they're written into
              your books.
            </div>
          ) : (
            <div className="tbl-wrap fr-table">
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
                    <ReviewedRow key={d.id} doc={d} bizById={bizById} onOpen={onOpen}>
                      <td className="muted">{postedDay(d)}</td>
                      <td className="amt">{fmtINR(d.amount)}</td>
                      <td data-cell="state" onClick={(e) => e.stopPropagation()} className="fr-cell-plain">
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
                    </ReviewedRow>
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
                  <ReviewedRow key={d.id} doc={d} bizById={bizById} onOpen={onOpen}>
                    <td className="muted mono">{d.invoice}</td>
                    <td className="amt">{fmtINR(d.amount)}</td>
                    <td>
                      <StatusBadge status={d.status} customer />
                    </td>
                    <td className="muted">{STATUS_GROUPS.written.includes(d.status) ? postedDay(d) : '—'}</td>
                    <td>
                      <Ic.chevron className="row-arrow" />
                    </td>
                  </ReviewedRow>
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

  const statusClass = (s) => (STATUS_GROUPS.finished.includes(s) ? 'finished' : STATUS_GROUPS.acting.includes(s) ? 'acting' : 'open');
  const CELEBRATE_MS = 3400;

  function CellHead({ title, children }) {
    return (
      <div className="review-head row gap10">
        <div className="section-title grow">
          {title}
        </div>
        {children}
      </div>
    );
  }

  // The review screen's header: back to the queue, where the credit note stands, its audit log.
  function ReviewTopbar({ doc, hasHistory, onBack, onAudit }) {
    return (
      <div className="review-topbar">
        <button type="button" className="btn btn-sm btn-ghost" title="Back to queue" onClick={onBack}>
          <Ic.chevron className="turn-back" />
          Back
        </button>
        <div className="rt-timeline">
          <Pipeline status={doc.status} />
        </div>
        {hasHistory ? (
          <button type="button" className="btn btn-sm" title="Key milestones for this credit note" onClick={onAudit}>
            <Ic.inbox />
            Audit log
          </button>
        ) : (
          <div className="rt-audit-gap" />
        )}
      </div>
    );
  }

  function SourceCell({ doc }) {
    const pdf = Boolean(doc.pdfUrl);
    const source = useServiceDoc(pdf ? doc.pdfUrl : '');
    return (
      <div className="card review-cell" data-cell="source">
        <CellHead title="Debit note — source">
          {pdf ? (
            <DocLink media={source} className="btn btn-sm btn-ghost" title="Open the source debit note in a new tab">
              Open PDF
              <Ic.arrow width={14} height={14} />
            </DocLink>
          ) : null}
        </CellHead>
        {pdf ? (
          <div className="review-frame-wrap">
            <DocFrame media={source} title="Source debit note" className="review-frame" />
          </div>
        ) : (
          <div className="review-scroll review-lines">
            <LineItems doc={doc} />
          </div>
        )}
      </div>
    );
  }

  function VoucherCell({ doc, acct, onSaved }) {
    return (
      <div className="card review-cell" data-cell="voucher">
        <CellHead title="Credit note — Tally voucher">
          {doc.confidence !== undefined && doc.confidence !== null && doc.confidence !== '' ? (
            <ConfidenceRing value={doc.confidence} />
          ) : null}
        </CellHead>
        <div className="review-scroll review-voucher">
          <CNPreview doc={doc} acct={acct} editable docId={doc.id} onSaved={onSaved} />
        </div>
      </div>
    );
  }

  function NoteFacts({ label, number, doc, generated }) {
    return (
      <div className={'panel review-facts' + (generated ? ' review-facts-cn' : '')}>
        <div className="field-label">{label}</div>
        <div className="kv">
          <span>Number</span>
          <span className="mono">{number}</span>
          <span>Invoice</span>
          <span className="mono">{doc.invoice}</span>
          <span>Amount</span>
          <span>{fmtINR(doc.amount)}</span>
        </div>
      </div>
    );
  }

  function ReconcileCell({ doc, amountsMatch }) {
    return (
      <div className="card" data-cell="reconcile">
        <CellHead title="Source → Credit note reconciliation">
          <span className="match-pill">
            <Ic.check />
            Reconciled
          </span>
        </CellHead>
        <div className="review-cell-body">
          <div className="compare">
            <NoteFacts label="Debit note (source)" number={doc.dnNo} doc={doc} />
            <div className="arrow-mid">
              <Ic.arrow />
            </div>
            <NoteFacts label="Credit note (generated)" number={doc.cnNo} doc={doc} generated />
          </div>
          {amountsMatch ? (
            <div className="amt-match">
              <Ic.check />
              Amounts match — the debit note and credit note reconcile to the rupee
            </div>
          ) : null}
        </div>
      </div>
    );
  }

  function ImpactCell({ downstream }) {
    return (
      <div className="card" data-cell="impact">
        <CellHead title="Downstream impact" />
        <div className="review-cell-body">
          {downstream.length === 0 ? (
            <div className="tiny">The accounting impact appears once the credit note is composed.</div>
          ) : (
            <div className="stack gap10">
              {downstream.map((item, i) => (
                <div key={i} className="row gap10 impact-line">
                  <span
                    className={'bizdot impact-dot ' + (item.dir === 'down' ? 'impact-dot-down' : 'impact-dot-up')}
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
    );
  }

  // What finance can still do with the credit note: approve and post or reject while it is
  // open; otherwise where it ended, or that it goes to Tally by itself.
  function ReviewActionBar({ cls, doc, bizName, posting, onBack, onReject, onApprove }) {
    const back = (
      <button type="button" className="btn" onClick={onBack}>
        Back to queue
      </button>
    );
    let bar;
    if (cls === 'finished') {
      const verified = doc.status === 'verified_in_tally';
      bar = (
        <>
          <span className={'rab-status ' + (verified ? 'rab-ok' : 'rab-bad')}>
            {verified ? <Ic.check /> : <Ic.x />}
            {verified ? 'Posted to Tally — verified' : 'Rejected'}
          </span>
          <span className="tiny">{verified ? 'Pipeline complete.' : doc.rejectReason || 'Sent back to Bexta.'}</span>
          <div className="spacer" />
          {back}
        </>
      );
    } else if (cls === 'acting') {
      bar = (
        <>
          <span className="rab-status">
            <span className="badge teal rab-dot">
              <span className="b-dot" />
            </span>
            {doc.status === 'posting' ? 'Posting to Tally…' : 'Approved — queued for Tally'}
          </span>
          <span className="tiny">Posts automatically the moment the Murva app is online — nothing more to click.</span>
          <div className="spacer" />
          {back}
        </>
      );
    } else {
      bar = (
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
            One click approves <b>and</b> posts to <bdi>{bizName}</bdi>'s Tally (queues if offline).
          </span>
          <button type="button" className="btn btn-danger" disabled={posting} onClick={onReject}>
            <Ic.x />
            Reject
          </button>
          <button type="button" className="btn btn-primary btn-lg" disabled={posting} onClick={() => onApprove()}>
            <Ic.check />
            {posting ? 'Approving & posting…' : 'Approve & post'}
          </button>
          <WaitingNote busy={posting} />
        </>
      );
    }
    return (
      <div className="review-actionbar" data-bar={cls}>
        <div className="rab-inner">{bar}</div>
      </div>
    );
  }

  function ReviewAudit({ doc, bizName, history, onClose }) {
    return (
      <Drawer
        center
        title="Audit log"
        sub={
          <>
            <bdi>{hasCn(doc) ? doc.cnNo : 'Credit note'}</bdi>
            {' · '}
            <bdi>{bizName}</bdi>
            {' — key milestones'}
          </>
        }
        onClose={onClose}
        footer={
          <>
            <div className="spacer" />
            <button type="button" className="btn btn-primary" onClick={onClose}>
              Done
            </button>
          </>
        }
      >
        <EventHistory events={financeAuditEvents(history)} />
      </Drawer>
    );
  }

  const typing = (e) => {
    const tag = e.target && e.target.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || e.metaKey || e.ctrlKey || e.altKey;
  };

  // The screen's keys, read through `keyState` (its current state): A approves, R opens the
  // reject panel, ← and Escape go back (Escape first closes the panel).
  function useReviewKeys(keyState, setRejecting) {
    // Escape is one of the page's layers: a drawer or dialog opened over the screen answers it
    // first, and alone.
    useEscape((e) => {
      if (typing(e)) return;
      if (keyState.current.rejecting) setRejecting(false);
      else keyState.current.onBack();
    });

    useEffect(() => {
      function onKey(e) {
        const s = keyState.current;
        if (typing(e)) return;
        // Nothing here acts under the audit drawer.
        if (s.auditOpen) return;
        if (e.key === 'ArrowLeft') {
          s.onBack();
          return;
        }
        if (s.cls !== 'open' || s.rejecting || s.posting) return;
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
  }

  function ReviewScreen({ doc, biz, store, onBack }) {
    const [detail, setDetail] = useState(null);
    const [acct, setAcct] = useState(null);
    // An open reject and its reason come back after the session ends and the user signs in again.
    const [rejecting, setRejecting] = useKept('review-rejecting-' + doc.id, false);
    const [reason, setReason] = useKept('review-reason-' + doc.id, '');
    const [auditOpen, setAuditOpen] = useState(false);
    const [celebrating, setCelebrating] = useState(false);
    const lastStatus = useRef(doc.status);
    const mounted = useMounted();

    const cls = statusClass(doc.status);
    const history = detail && Array.isArray(detail.history) ? detail.history : [];
    const hasHistory = history.length > 0;
    const bizName = (biz && biz.name) || '';

    // Read again after a saved edit (reloadDetail), where the latest answer to arrive wins.
    const reloadDetail = useLoad(() => api.get(apiPath('/api/credit-notes/', doc.id)), [doc.id, doc.status], {
      ok: (answer) => {
        if (!answer) return;
        setDetail(answer);
        setAcct(answer.accounting || null);
      },
    });

    useEffect(() => {
      const before = lastStatus.current;
      lastStatus.current = doc.status;
      if (doc.status !== 'verified_in_tally' || before === 'verified_in_tally') return undefined;
      setCelebrating(true);
      const timer = setTimeout(() => setCelebrating(false), CELEBRATE_MS);
      return () => clearTimeout(timer);
    }, [doc.status]);

    // Guarded at once, so a key repeat cannot start a second approve before the screen redraws.
    const [approve, approving] = useGuardedAction(() => store.approveAndPost(doc.id));
    const posting = approving();

    const [confirmReject, rejectBusy] = useGuardedAction(async () => {
      if (!reason.trim()) return;
      const outcome = await store.financeReject(doc.id, reason);
      // A reject that did not reach the service keeps the panel open with the reason.
      if (!mounted.current || !outcome) return;
      setRejecting(false);
      onBack();
    });

    const keyState = useRef(null);
    keyState.current = { cls, rejecting, posting, auditOpen, onBack, approve };
    useReviewKeys(keyState, setRejecting);

    const total = acct && acct.total !== undefined && acct.total !== null && acct.total !== '' ? acct.total : doc.amount;
    const amountsMatch = Math.abs((Number(total) || 0) - (Number(doc.amount) || 0)) < 0.01;
    const downstream = acct && Array.isArray(acct.downstream) ? acct.downstream : [];
    const showPanel = rejecting && cls !== 'finished';
    // The panel opens below the grid, out of sight: it is brought into view with its reason
    // field focused, or R and Reject would seem to do nothing.
    const panelRef = useRef(null);
    const reasonRef = useRef(null);
    useEffect(() => {
      if (!showPanel) return;
      if (panelRef.current) panelRef.current.scrollIntoView({ block: 'nearest' });
      const box = reasonRef.current;
      if (box) {
        box.focus({ preventScroll: true });
        // A kept reason goes on where it ended, not glued in front of itself.
        box.setSelectionRange(box.value.length, box.value.length);
      }
    }, [showPanel]);

    // The screen is announced by its heading, which takes the focus when it opens.
    const headingRef = useRef(null);
    useEffect(() => {
      // A reject panel brought back after a new sign-in takes the focus to its reason instead.
      if (!showPanel && headingRef.current) headingRef.current.focus({ preventScroll: true });
    }, []);
    const heading = ['Review credit note', hasCn(doc) ? doc.cnNo : '', bizName ? 'for ' + bizName : '']
      .filter(Boolean)
      .join(' ');

    return (
      <div className="container review-wide" data-review={doc.id}>
        <h1 ref={headingRef} tabIndex={-1} className="sr-only">
          {heading}
        </h1>
        <ReviewTopbar doc={doc} hasHistory={hasHistory} onBack={onBack} onAudit={() => setAuditOpen(true)} />

        <div className="review-grid">
          <SourceCell doc={doc} />
          <VoucherCell
            doc={doc}
            acct={acct}
            onSaved={(answer) => {
              if (answer && answer.accounting) setAcct(answer.accounting);
              reloadDetail();
            }}
          />
          <ReconcileCell doc={doc} amountsMatch={amountsMatch} />
          <ImpactCell downstream={downstream} />
        </div>

        {showPanel ? (
          <div ref={panelRef} className="card card-pad review-decision review-reject" data-panel="reject">
            <RejectReasonBox
              inputRef={reasonRef}
              reason={reason}
              onReason={setReason}
              busy={rejectBusy()}
              placeholder="e.g. Post the sales return to 'Sales Account', not promotions."
              note="Your reason goes straight to Murva AI — it reworks the credit note and either brings you an updated preview to approve, or (after 2 tries) hands it to the Murva team."
              onConfirm={confirmReject}
              onCancel={() => setRejecting(false)}
            />
          </div>
        ) : (
          <ReviewActionBar
            cls={cls}
            doc={doc}
            bizName={bizName}
            posting={posting}
            onBack={onBack}
            onReject={() => setRejecting(true)}
            onApprove={approve}
          />
        )}

        {auditOpen && hasHistory ? (
          <ReviewAudit doc={doc} bizName={bizName} history={history} onClose={() => setAuditOpen(false)} />
        ) : null}

        {celebrating ? <Confetti /> : null}
      </div>
    );
  }

  // ---- Walkthrough --------------------------------------------------------------------------

  const TOUR_STOPS = [
    {
      tab: 'debitnotes',
      title: 'Debit notes',
      body: 'Every document lands here — uploaded, or pulled from Drive. Generate turns one into the credit note your books need.',
    },
    {
      tab: 'drive',
      title: 'Drive (optional)',
      body: 'Connect Google Drive later and Murva pulls debit notes for you automatically. Skip it for now — you can set it up any time.',
    },
    {
      tab: 'team',
      title: 'Your team',
      body: 'Brand ops upload documents, finance approves them. Add teammates under Settings → Team — they join this company and never redo the Tally setup.',
    },
    {
      tab: 'exceptions',
      title: 'Exceptions',
      body: "When Murva can't match something with confidence, it stops and waits for you here. It never guesses your books.",
    },
    {
      tab: 'review',
      title: 'To review',
      body: 'Credit notes waiting for your approval land here — including the sample we just prepared to show you the full flow.',
    },
    {
      tab: 'done',
      title: 'Reviewed',
      body: "Everything you've approved and posted into Tally ends up here, with its verification status.",
    },
    {
      tab: 'docs',
      title: 'Docs & help',
      body: "Guides and answers live here whenever you need them. That's the tour — you're ready to go.",
    },
  ];

  const ACCOUNTING_FACTS = [
    "The oldest writing humans have ever found isn't poetry or law — it's a receipt. Clay tablets from Uruk, ~3300 BCE: barley, beer, livestock. Writing was invented to keep books.",
    'Double-entry bookkeeping was first printed in 1494, in Venice. It wasn’t new — merchants there had been keeping their books that way for two hundred years; someone finally wrote it down.',
    'The monk who wrote that first accounting textbook shared a house with the greatest artist of his day — who then drew the diagrams for his next book. Your chart of accounts has a famous ancestor.',
    "The 1494 textbook's advice: don't go to sleep until your debits equal your credits. 531 years later, it's still the rule.",
    'For seven hundred years England kept its national accounts on notched wooden sticks. In 1834 it burned the obsolete ones in a furnace under Parliament — the fire got out of hand and burned Parliament down.',
    '“Audit” comes from the Latin for to hear. Accounts were read out loud and checked by listening. Your job used to be a performance.',
    "“Bankrupt” comes from banca rotta — broken bench. When a money-changer in Italy couldn't pay, they broke his bench in the square. Terms were clearer then.",
    'The + and − signs started as warehouse marks, printed in 1489 to show which barrels were over and which were short — surplus and deficit before add and subtract.',
    'In 1979 the first spreadsheet made people buy a $2,000 computer just to run a $100 program. It was computing’s first killer app — accountants are the ones who put the personal computer on every desk.',
    "Tally started in 1986 because one man couldn't find accounting software he liked, so his son built it. In Bangalore. It's on your machine right now.",
  ];

  const TOUR_PREFIX = 'murva_tour_v1_';
  const REPLICA_POLL_MS = 5000;
  const FACT_MS = 8000;
  const SPOT_DELAY_MS = 90;
  const COACH_W = 360;

  const tourKey = (who) => TOUR_PREFIX + (who.id || who.email || 'anon');

  // A missing, empty or unreadable entry is a tour not yet started.
  function readTour(key) {
    try {
      const value = JSON.parse(localStorage.getItem(key) || '{}');
      return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
    } catch (e) {
      return {};
    }
  }

  function writeTour(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch (e) {
      // The screen follows the state all the same.
    }
  }

  // A stored step that names no stop starts the tour again.
  function tourStep(tour) {
    const n = tour.step;
    return Number.isInteger(n) && n >= 0 && n < TOUR_STOPS.length ? n : 0;
  }

  function Walkthrough({ store, who, setTab }) {
    const user = who || {};
    const bid = user.business_id;
    const [key] = useState(() => tourKey(user));
    const [tour, setTourState] = useState(() => readTour(key));
    const [replica, setReplica] = useState(null);
    const [fact, setFact] = useState(0);
    const [spot, setSpot] = useState(null);

    const saveTour = (next) => {
      setTourState(next);
      writeTour(key, next);
    };

    const synced = Boolean(replica && replica.fully_synced);
    // Set up again when the replica turns fully synced: one read at once, then no more.
    useEffect(() => {
      if (!bid) return undefined;
      let current = true;
      const read = () =>
        api.get(apiPath('/api/tally/replica/', bid, '/state')).then(
          (answer) => {
            if (current && answer) setReplica(answer);
          },
          () => {},
        );
      read();
      const timer = synced ? null : setInterval(read, REPLICA_POLL_MS);
      return () => {
        current = false;
        if (timer !== null) clearInterval(timer);
      };
    }, [bid, synced]);

    const docs = (store && store.docs) || [];
    const docsRead = Boolean(store && store.docsRead);
    const mastersReady = Boolean(replica && replica.masters_ready === true);
    const active = !tour.done && !tour.skipped;
    const step = tourStep(tour);
    const established = docs.length > 0 || Boolean(replica && replica.provisioned_state === 'BOUND');
    // An empty list before the first document read says nothing: an established account would
    // otherwise get the tour (and its tab switch) for as long as the read takes.
    const engaged =
      replica !== null && docsRead && !established && !(tour.mappingOpened && mastersReady);

    useEffect(() => {
      if (engaged && active) setTab(TOUR_STOPS[step].tab);
    }, [engaged, active, step]);

    // Once per user: the finished tour hands over to the mapping when the masters are in.
    useEffect(() => {
      if (mastersReady && (tour.done || tour.skipped) && !tour.mappingOpened) {
        setTab('ledgermap');
        saveTour({ ...tour, mappingOpened: true });
      }
    }, [mastersReady, tour.done, tour.skipped, tour.mappingOpened]);

    const factsDue = engaged && !active && !mastersReady;
    useEffect(() => {
      if (!factsDue) return undefined;
      const timer = setInterval(() => setFact((i) => (i + 1) % ACCOUNTING_FACTS.length), FACT_MS);
      return () => clearInterval(timer);
    }, [factsDue]);

    // Measured after the tab switch has rendered, and again on every resize.
    useEffect(() => {
      if (!(engaged && active)) {
        setSpot(null);
        return undefined;
      }
      const measure = () => {
        const el = document.querySelector('.tabs .tab.on');
        if (!el) {
          setSpot(null);
          return;
        }
        const r = el.getBoundingClientRect();
        setSpot({ left: r.left, top: r.top, width: r.width, height: r.height });
      };
      const timer = setTimeout(measure, SPOT_DELAY_MS);
      window.addEventListener('resize', measure);
      return () => {
        clearTimeout(timer);
        window.removeEventListener('resize', measure);
      };
    }, [engaged, active, step]);

    if (!engaged) return null;

    const last = step === TOUR_STOPS.length - 1;
    const next = () => saveTour(last ? { ...tour, done: true } : { ...tour, step: step + 1 });
    const back = () => saveTour({ ...tour, step: Math.max(0, step - 1) });
    const skip = () => saveTour({ ...tour, skipped: true });
    const start = () => saveTour({ ...tour, skipped: false, done: false, step: 0 });

    return (
      <>
        <SyncBar replica={replica} ready={mastersReady} />
        {active ? (
          <CoachLayer stop={TOUR_STOPS[step]} step={step} spot={spot} onNext={next} onBack={back} onSkip={skip} />
        ) : null}
        {factsDue ? (
          <div data-walkthrough="facts" className="row gap16 wt-bar">
            <div className="grow wt-text" data-fact={fact}>{ACCOUNTING_FACTS[fact]}</div>
            <button type="button" className="btn btn-sm btn-primary" onClick={start}>
              Start tour
            </button>
          </div>
        ) : null}
      </>
    );
  }

  function SyncBar({ replica, ready }) {
    return (
      <div
        data-walkthrough="sync"
        data-ready={ready}
        className={'row gap10 sync-bar' + (ready ? ' sync-bar-ready' : '')}
      >
        <span className="sync-dot" />
        <span className="sync-text">
          {ready
            ? 'Your Tally is synced successfully — your books are ready.'
            : 'Syncing your Tally books… you can explore while this finishes.'}
        </span>
        {!ready && replica.masters_error ? (
          <span className="sync-when">
            Some records need a re-sync — we'll retry automatically.
          </span>
        ) : null}
      </div>
    );
  }

  function CoachLayer({ stop, step, spot, onNext, onBack, onSkip }) {
    const total = TOUR_STOPS.length;
    const width = window.innerWidth || 1200;
    const place = spot
      ? {
          top: spot.top + spot.height + 14,
          left: Math.max(12, Math.min(spot.left - 16, width - (COACH_W + 12))),
        }
      : { top: 110, left: '50%', transform: 'translateX(-50%)' };
    return (
      <>
        <div data-walkthrough="dim" className="coach-dim" />
        {spot ? (
          <div
            data-walkthrough="ring"
            className="coach-ring"
            style={{ left: spot.left - 8, top: spot.top - 6, width: spot.width + 16, height: spot.height + 12 }}
          />
        ) : null}
        <div
          role="dialog"
          aria-label={stop.title}
          data-walkthrough="coach"
          className="card coach-card"
          style={{ width: COACH_W, ...place }}
        >
          <div className="coach-track">
            <div className="coach-fill" style={{ width: ((step + 1) / total) * 100 + '%' }} />
          </div>
          <div className="tiny mt12">{'Step ' + (step + 1) + ' of ' + total}</div>
          <div className="mt4 bold fs16">{stop.title}</div>
          <div className="mt8 coach-text">{stop.body}</div>
          <div className="row gap8 mt16">
            <button type="button" className="btn btn-sm btn-ghost" onClick={onSkip}>
              Skip tour
            </button>
            <div className="spacer" />
            {step > 0 ? (
              <button type="button" className="btn btn-sm" onClick={onBack}>
                Back
              </button>
            ) : null}
            <button type="button" className="btn btn-sm btn-primary" onClick={onNext}>
              {step === total - 1 ? 'Finish' : 'Next'}
            </button>
          </div>
        </div>
      </>
    );
  }

  // ---- Docs ---------------------------------------------------------------------------------

  const GUIDE_ARTICLES = [
    {
      title: 'What Murva does for you',
      summary: 'Turn the debit notes your buyers send into credit notes in your Tally — automatically.',
      paras: [
        'When a marketplace or buyer — Swiggy Instamart, Zepto, Blinkit, BigBasket and others — raises a debit note against you, someone on your team usually has to read it, work out the GST and type a matching credit note into Tally by hand.',
        'Murva reads the debit note for you, prepares the exact credit note with the right ledgers and taxes, and once you approve it, records it straight into your Tally. No re-typing, and no entries missed.',
        'Your job is simply to review and approve. Everything else is handled.',
      ],
    },
    {
      title: 'Quick start — connect your Tally (one time)',
      summary: 'Three steps, about five minutes. You only do this once per computer.',
      steps: [
        'Install the Murva desktop app on the PC where Tally runs, and open it. It connects to Murva on its own.',
        'It links itself to your account — nothing to type, no codes, no certificates.',
        'Open your company in TallyPrime and leave it open. Murva detects it automatically.',
      ],
    },
    {
      title: 'The journey of a credit note',
      summary: "From the buyer's debit note to a confirmed entry in your books.",
      steps: [
        'Arrives — Murva picks up the debit note and prepares the credit note for it.',
        'Review — the credit note shows up in your To review tab.',
        'Approve — one click, or reject it with a short note.',
        'Posts to Tally — Murva writes the voucher into Tally automatically.',
        'Confirmed — it moves to Reviewed with its Tally voucher reference.',
      ],
    },
    {
      title: 'Reviewing and approving',
      summary: "What you'll see, and how to approve or reject.",
      paras: [
        'Each item in To review shows the amount, the customer, the line items and the exact accounting impact: which ledgers are debited and credited, and how the customer’s balance changes.',
        'Approve & post records it in Tally. Reject, with a short reason, sends it back without touching your books.',
      ],
    },
    {
      title: 'What happens after you approve',
      summary: "It posts to Tally on its own — and waits safely if anything's offline.",
      paras: [
        'Murva writes the credit note into Tally, then reads it back to confirm it landed.',
        'If Tally or the Murva desktop app is closed, the credit note waits in a queue. Nothing is lost — it posts the next time both are open.',
        'Every posted entry, with its voucher reference, is under Reviewed → Written to Tally.',
      ],
    },
    {
      title: 'If you do nothing — auto-approve',
      summary: 'Nothing gets stuck. Items auto-approve after 24 hours.',
      paras: [
        'A credit note approves itself 24 hours after it arrives in To review. You can review it any time before that.',
        'Prefer to approve everything yourself? Ask your contact at Murva to switch your business to manual review.',
      ],
    },
    {
      title: 'Keeping the connection healthy',
      summary: "What the three tiles mean, and how to fix an amber one.",
      paras: [
        'The Murva desktop app shows whether it is connected to Tally and whether your company is open. All green means Murva is ready to post.',
        'Tally offline: open TallyPrime with your company loaded. App offline: open the Murva desktop app on the Tally PC.',
        'It reconnects on its own, and credit notes wait in the queue until then.',
      ],
    },
    {
      title: 'Seeing everything written to Tally',
      summary: 'A running summary of every voucher Murva has posted for you.',
      paras: [
        'The Reviewed tab opens with the Written to Tally summary: how many vouchers were posted, their total value, and a list with each voucher reference and its posting date.',
        'Use it as an at-a-glance record at month-end, or for a quick reconciliation against Tally.',
      ],
    },
    {
      title: 'Emails and notifications',
      summary: 'Choose what lands in your inbox.',
      paras: [
        'Under Settings you choose which emails you get: a new credit note to review, a confirmation when one posts, a notice when one is rejected.',
        'Review emails let you approve or reject with a single click, without opening the app.',
      ],
    },
    {
      title: 'Common questions',
      summary: 'Quick answers to the things people ask most.',
      qa: [
        [
          'Tally shows “offline” — what do I do?',
          'Open TallyPrime with your company loaded, and make sure the Murva desktop app is running on that PC.',
        ],
        [
          "A credit note didn't post — is it lost?",
          "No. Most often the customer isn't in Tally yet, so Murva flags it instead of guessing. Add the customer and it retries. Nothing is ever silently dropped.",
        ],
        [
          'Do I need to keep my computer on?',
          'Only when you want entries to post. Until then they wait safely in the queue.',
        ],
        ['Can I undo a voucher Murva posted?', 'Yes. It is an ordinary voucher in Tally — alter or delete it there as usual.'],
        [
          "Will Murva change anything I didn't approve?",
          'Never. It posts only what you approved (or what the 24-hour auto-approval approved), and always reads the entry back.',
        ],
      ],
    },
  ];

  function GuideArticle({ a, open, onToggle }) {
    return (
      <div className="card guide-card" data-article={a.title} data-open={open}>
        <button
          type="button"
          aria-expanded={open}
          onClick={onToggle}
          className="row gap12 guide-toggle"
        >
          <span aria-hidden="true" className={'guide-mark' + (open ? ' guide-mark-open' : '')}>
            {open ? '−' : '+'}
          </span>
          <span className="min0">
            <span className="guide-title">{a.title}</span>
            <span className="tiny guide-line">{a.summary}</span>
          </span>
        </button>
        {open ? (
          <div data-body className="guide-body">
            {a.paras ? a.paras.map((p, i) => <p key={i} className="guide-para">{p}</p>) : null}
            {a.steps ? (
              <ol className="guide-steps">
                {a.steps.map((s, i) => (
                  <li key={i}>{s}</li>
                ))}
              </ol>
            ) : null}
            {a.qa
              ? a.qa.map(([q, answer], i) => (
                  <div key={i} className="guide-qa">
                    <div className="guide-step-title">{q}</div>
                    <div>{answer}</div>
                  </div>
                ))
              : null}
          </div>
        ) : null}
      </div>
    );
  }

  function DocsTab() {
    const [open, setOpen] = useState(0);
    return (
      <div>
        <PageHead
          title="Docs"
          sub="Everything you need to set up and run Murva yourself — in plain language. Start at the top; each section opens with a tap."
          right={null}
        />
        <div className="card card-pad mb20 docs-intro" data-start>
          <div className="bold fs16">New here? Three steps to go live</div>
          <ol className="docs-intro-steps">
            <li>
              <b>Connect Tally</b> — install the Murva desktop app on your Tally PC and open your company in TallyPrime;
              Murva connects automatically.
            </li>
            <li>
              <b>Review</b> — open a credit note in <i>To review</i> and check it.
            </li>
            <li>
              <b>Approve</b> — it posts into Tally automatically and appears under <i>Reviewed</i>.
            </li>
          </ol>
        </div>
        <div className="stack gap12 docs-list">
          {GUIDE_ARTICLES.map((a, i) => (
            <GuideArticle key={a.title} a={a} open={open === i} onToggle={() => setOpen(open === i ? null : i)} />
          ))}
        </div>
      </div>
    );
  }

  // ---- Team ---------------------------------------------------------------------------------

  const MEMBER_ROLE = { finance: 'Finance', brand_ops: 'Brand Ops' };
  const memberRole = (role) => (has(MEMBER_ROLE, role) ? MEMBER_ROLE[role] : role);
  const NEW_TEAMMATE = { name: '', email: '', role: 'brand_ops', password: '' };

  // A teammate's password being reset: the new one, and what the reset answered.
  function ResetPassword({ value, onChange, busy, error, onSet, onCancel }) {
    return (
      <div className="stack gap6 team-actions">
        <div className="row gap6 team-actions-row">
          <input
            className="input team-pw-input"
            type="password"
            placeholder="new password"
            autoComplete="new-password"
            value={value}
            onChange={(e) => onChange(e.target.value)}
          />
          <button type="button" className="btn btn-sm btn-primary" disabled={busy} onClick={onSet}>
            Set
          </button>
          <button type="button" className="btn btn-sm btn-ghost" title="Cancel" onClick={onCancel}>
            ×
          </button>
        </div>
        {error ? (
          <div className="tiny team-error" role="alert" data-reset-error>
            {error}
          </div>
        ) : null}
      </div>
    );
  }

  function TeamList({ items, me, reset }) {
    return (
      <div className="card card-pad" data-card="team">
        <div className="section-title m0">Your team</div>
        <div className="tiny mt8">
          {'People who can access ' + (me.name ? 'your organisation.' : 'this organisation.')}
        </div>
        {items === null ? (
          <div className="tiny mt16">Loading…</div>
        ) : (
          <div className="tbl-wrap mt16">
            <table className="tbl">
              <thead>
                <tr>
                  <th>Name</th>
                  <th>Email</th>
                  <th>Role</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {items.map((u) => {
                  const mine = Boolean(me.email) && u.email === me.email;
                  return (
                    <tr key={u.id} data-member={u.id}>
                      <td className="bold">
                        {u.name}
                        {mine ? ' · you' : ''}
                      </td>
                      <td className="mono">{u.email}</td>
                      <td>
                        <span className="pill team-role">{memberRole(u.role)}</span>
                      </td>
                      <td className="right">
                        {mine ? null : reset.id === u.id ? (
                          <ResetPassword
                            value={reset.password}
                            onChange={reset.setPassword}
                            busy={reset.busy}
                            error={reset.error}
                            onSet={() => reset.send(u.id)}
                            onCancel={reset.cancel}
                          />
                        ) : (
                          <button type="button" className="btn btn-sm" onClick={() => reset.open(u.id)}>
                            Reset password
                          </button>
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </div>
    );
  }

  function TeamAddForm({ form, set, err, busy, onSubmit }) {
    return (
      <div className="card card-pad" data-card="add">
        <div className="section-title m0">Add a teammate</div>
        <div className="tiny mt8">
          You set their password and hand it over — no email is sent. They change it after signing in.
        </div>
        <form onSubmit={onSubmit} className="team-invite">
          <Field label="Name" placeholder="Teammate name" value={form.name} onChange={set('name')} />
          <Field label="Email" type="email" placeholder="teammate@yourcompany.com" value={form.email} onChange={set('email')} />
          <label className="block mt12">
            <span className="field-label block">Role</span>
            <select className="select w100" value={form.role} onChange={set('role')}>
              <option value="brand_ops">Brand Ops — fetch & generate credit notes</option>
              <option value="finance">Finance — review, approve, connect Tally</option>
            </select>
          </label>
          <Field
            label="Temporary password"
            type="password"
            autoComplete="new-password"
            placeholder="At least 10 characters"
            value={form.password}
            onChange={set('password')}
          />
          {err ? (
            <div className="hint mt16" role="alert">
              <Ic.x />
              <span>{err}</span>
            </div>
          ) : null}
          <button type="submit" className="btn btn-primary mt16 w100 justify-center" disabled={busy}>
            {busy ? 'Adding…' : 'Add teammate'}
          </button>
        </form>
      </div>
    );
  }

  function TeamTab({ store, who }) {
    const me = who || {};
    const [items, setItems] = useState(null);
    // Each failure shows where it happened: an add under the form, a reset beside its field.
    const [err, setErr] = useState('');
    const [resetErr, setResetErr] = useState('');
    const [resetId, setResetId] = useState(null);
    const [resetPw, setResetPw] = useState('');
    const [form, setForm] = useState(NEW_TEAMMATE);
    const mounted = useMounted();

    const load = useLoad(() => api.get('/api/team/users'), [], {
      ok: (answer) => setItems(answer && Array.isArray(answer.items) ? answer.items : []),
      failed: () => setItems([]),
    });

    // One request at a time: a second click or Enter cannot send twice before the screen redraws.
    const [run, running] = useGuardedAction(async (request, onDone, fallback, setFailure) => {
      setErr('');
      setResetErr('');
      try {
        await request();
        if (mounted.current) onDone();
      } catch (e) {
        if (mounted.current) setFailure(errorText(e, fallback));
      }
    });
    const busy = running();

    function add(e) {
      e.preventDefault();
      const body = { name: form.name.trim(), email: form.email.trim(), role: form.role, password: form.password };
      run(
        () => api.post('/api/team/users', body),
        () => {
          store.toast('Teammate added');
          setForm(NEW_TEAMMATE);
          load();
        },
        'Could not add teammate.',
        setErr,
      );
    }

    const reset = {
      id: resetId,
      password: resetPw,
      setPassword: setResetPw,
      error: resetErr,
      busy,
      send(uid) {
        const body = { password: resetPw };
        run(
          () => api.post(apiPath('/api/team/users/', uid, '/reset-password'), body),
          () => {
            store.toast('Password reset');
            setResetId(null);
            setResetPw('');
          },
          'Could not reset password.',
          setResetErr,
        );
      },
      open(uid) {
        setErr('');
        setResetErr('');
        setResetId(uid);
        setResetPw('');
      },
      cancel() {
        setResetId(null);
        setResetPw('');
        setResetErr('');
      },
    };

    const set = (field) => (e) => setForm({ ...form, [field]: e.target.value });

    return (
      <div className="stack gap16">
        <TeamList items={items} me={me} reset={reset} />
        <TeamAddForm form={form} set={set} err={err} busy={busy} onSubmit={add} />
      </div>
    );
  }

  // ---- Ledger mapping -----------------------------------------------------------------------

  const LOAD_FAILED = "Couldn't load the ledger map — make sure Tally is connected and synced.";
  const SAVE_FAILED = "Couldn't save the mapping — please try again.";
  const listOf = (v) => (Array.isArray(v) ? v : []);
  const capital = (s) => String(s || '').charAt(0).toUpperCase() + String(s || '').slice(1);
  const isSet = (v) => v !== undefined && v !== null && v !== '';

  // One stable component at the top of the module: the workspace redraws at every presence
  // poll, and a select type made anew on each draw would be rebuilt, closing an open list.
  function LMSelect({ value, onChange, opts, label }) {
    const choices = listOf(opts);
    const v = isSet(value) ? String(value) : '';
    const orphan = v !== '' && !choices.some((o) => o.guid === v);
    return (
      <select
        className="select lm-select"
        aria-label={label}
        value={v}
        onChange={(e) => onChange(e.target.value)}
      >
        <option value="">— not mapped —</option>
        {orphan ? <option value={v}>(current selection)</option> : null}
        {choices.map((o) => (
          <option key={o.guid} value={o.guid}>
            {o.name}
          </option>
        ))}
      </select>
    );
  }

  // The editor as loaded from the saved map: each leg keyed as the grids key it.
  function editorFrom(current) {
    const c = current || {};
    const ed = { sales: {}, tax: {}, party: {}, cc: {}, ro: '' };
    for (const r of listOf(c.sales)) {
      if (r && r.place && isSet(r.rate)) ed.sales[r.place + ':' + r.rate] = r.guid || '';
    }
    for (const r of listOf(c.tax)) if (r) ed.tax[r.head] = r.guid || '';
    for (const r of listOf(c.party)) {
      if (r && r.platform && r.state) ed.party[r.platform + ':' + r.state] = r.guid || '';
    }
    for (const r of listOf(c.cost_centre)) if (r && r.platform) ed.cc[r.platform] = r.name || '';
    ed.ro = (c.round_off && c.round_off.guid) || '';
    return ed;
  }

  const splitKey = (key) => {
    const i = key.indexOf(':');
    return [key.slice(0, i), key.slice(i + 1)];
  };

  // What Confirm sends: every mapped leg; cost centres also when emptied.
  function ledgerMapBody(ed) {
    const mapped = (table) => Object.entries(table).filter(([, guid]) => guid);
    return {
      sales: mapped(ed.sales).map(([key, guid]) => {
        const [place, rate] = splitKey(key);
        return { place, rate: parseFloat(rate), guid };
      }),
      tax: mapped(ed.tax).map(([head, guid]) => ({ head, guid })),
      party: mapped(ed.party).map(([key, guid]) => {
        const [platform, state] = splitKey(key);
        return { platform, state, guid };
      }),
      cost_centre: Object.entries(ed.cc).map(([platform, name]) => ({ platform, name: name || '' })),
      round_off: ed.ro ? { guid: ed.ro } : null,
    };
  }

  function LMSection({ title, children }) {
    return (
      <div className="card card-pad mb16">
        <div className="section-title lm-section-title">{title}</div>
        {children}
      </div>
    );
  }

  // Whether the map is confirmed; once it is, a sample note can be added to review.
  function LMStatus({ answer, sample, sampleBusy, onSample }) {
    if (answer.complete) {
      return (
        <div className="hint mb16 lm-saved" data-status="complete">
          <Ic.check />
          <span className="grow">Mapping complete — credit notes post against your confirmed ledgers.</span>
          {sample && sample.message ? <span data-sample={sample.ok ? 'ok' : 'bad'}>{sample.message}</span> : null}
          <button type="button" className="btn btn-sm btn-primary" disabled={sampleBusy} onClick={onSample}>
            {sampleBusy ? 'Adding…' : 'Add a sample credit note to review'}
          </button>
        </div>
      );
    }
    return (
      <div className="hint mb16" data-status="incomplete">
        <Ic.shield />
        <span>
          Credit notes still post while this is unconfirmed — the Murva accountant picks the ledgers intelligently each
          time instead of using your choices. Map the required legs (<b>{listOf(answer.missing_required).join(', ')}</b>)
          and Confirm to make these your source of truth.
        </span>
      </div>
    );
  }

  function SalesLedgers({ answer, ed, put }) {
    return (
      <LMSection title="Sales / sales-return ledger — per place × GST rate">
        <table className="tbl" data-grid="sales">
          <thead>
            <tr>
              <th className="lm-col-rate">GST rate</th>
              <th>Local (intra-state)</th>
              <th>Interstate</th>
            </tr>
          </thead>
          <tbody>
            {listOf(answer.rates).map((rate) => (
              <tr key={rate} data-rate={rate}>
                <td className="bold">{rate + '%'}</td>
                {['local', 'interstate'].map((place) => (
                  <td key={place} data-key={place + ':' + rate}>
                    <LMSelect
                      value={ed.sales[place + ':' + rate]}
                      onChange={put('sales', place + ':' + rate)}
                      opts={(answer.pools || {}).sales}
                      label={'Sales ledger, ' + (place === 'local' ? 'local' : 'interstate') + ', GST ' + rate + '%'}
                    />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </LMSection>
    );
  }

  function TaxLedgers({ answer, ed, put }) {
    const pools = answer.pools || {};
    return (
      <LMSection title="Tax ledger — per GST head">
        <div className="row gap16 lm-fields" data-grid="tax">
          {listOf(answer.heads).map((head) => (
            <div key={head} data-key={head} className="lm-field">
              <div className="field-label lm-field-label">{head}</div>
              <LMSelect value={ed.tax[head]} onChange={put('tax', head)} opts={pools.tax} label={'Tax ledger, ' + head} />
            </div>
          ))}
        </div>
      </LMSection>
    );
  }

  function CostCentres({ platforms, costCentres, ed, put }) {
    return (
      <LMSection title="Cost centre — per platform">
        <div className="row gap16 wrap" data-grid="cost_centre">
          {platforms.map((p) => (
            <label key={p} data-key={p} className="lm-field-narrow">
              <span className="field-label block">{capital(p)}</span>
              <select className="select w100" value={ed.cc[p] || ''} onChange={(e) => put('cc', p)(e.target.value)}>
                <option value="">— none —</option>
                {costCentres.map((name) => (
                  <option key={name} value={name}>
                    {name}
                  </option>
                ))}
              </select>
            </label>
          ))}
        </div>
      </LMSection>
    );
  }

  // The party ledgers of one platform at a time, a row per state.
  function PartyLedgers({ answer, platforms, platform, setPlatform, ed, put }) {
    const partyPool = listOf(((answer.pools || {}).party_by_platform || {})[platform]);
    return (
      <LMSection title="Party (customer) ledger — per state, per platform">
        <div className="row gap8 mb12 wrap" data-platforms>
          {platforms.map((p) => (
            <button
              type="button"
              key={p}
              data-platform={p}
              className={'btn btn-sm' + (p === platform ? ' btn-primary' : '')}
              onClick={() => setPlatform(p)}
            >
              {capital(p)}
            </button>
          ))}
          <div className="spacer" />
          <span className="tiny" data-pool-size>
            {partyPool.length + ' ' + capital(platform) + ' ledgers'}
          </span>
        </div>
        <div className="lm-table">
          <table className="tbl" data-grid="party">
            <thead>
              <tr>
                <th className="lm-col-state">State</th>
                <th>{'Party ledger for ' + capital(platform)}</th>
              </tr>
            </thead>
            <tbody>
              {listOf(answer.states).map((s) => (
                <tr key={s.code} data-key={platform + ':' + s.code}>
                  <td>
                    <span className="mono">{s.code}</span>
                    {' · '}
                    {s.name}
                  </td>
                  <td>
                    <LMSelect
                      value={ed.party[platform + ':' + s.code]}
                      onChange={put('party', platform + ':' + s.code)}
                      opts={partyPool}
                      label={'Party ledger for ' + capital(platform) + ', ' + s.name}
                    />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </LMSection>
    );
  }

  function LedgerMapping({ who, store }) {
    const bid = (who || {}).business_id;
    const base = bid ? apiPath('/api/tally/binding/', bid) : '';
    const [answer, setAnswer] = useState(null);
    const [err, setErr] = useState('');
    const [saved, setSaved] = useState(false);
    const [platform, setPlatform] = useState('blinkit');
    const [sample, setSample] = useState(null);
    const [ed, setEd] = useState(() => editorFrom(null));
    const mounted = useMounted();

    const load = useLoad(
      () => {
        if (!bid) return undefined;
        setErr('');
        return api.get(base + '/ledger-map');
      },
      [bid],
      {
        ok: (got) => {
          setAnswer(got || {});
          setEd(editorFrom(got && got.current));
        },
        failed: () => setErr(LOAD_FAILED),
      },
    );

    const [save, saveBusy] = useGuardedAction(async () => {
      setSaved(false);
      setErr('');
      try {
        await api.post(base + '/ledger-map', ledgerMapBody(ed));
        if (!mounted.current) return;
        setSaved(true);
        await load();
      } catch (e) {
        if (mounted.current) setErr(SAVE_FAILED);
      }
    });
    const saving = saveBusy();

    const [addSample, addingSample] = useGuardedAction(async () => {
      setSample(null);
      try {
        const got = (await api.post(base + '/sample-cn')) || {};
        if (mounted.current) setSample(got);
        if (got.ok === true) {
          // Listed before the workspace shows To review.
          await store.refresh();
          window.dispatchEvent(new CustomEvent('murva-nav', { detail: 'review' }));
        }
      } catch (e) {
        if (mounted.current) setSample({ ok: false, message: errorText(e, "Couldn't add the sample.") });
      }
    });
    const sampleBusy = addingSample();

    if (!bid) return <RedHint>Couldn't identify your business — please sign out and sign back in.</RedHint>;
    if (!answer && err) {
      return (
        <RedHint>
          {err}{' '}
          <button type="button" className="btn btn-sm lm-reload" onClick={load}>
            Retry
          </button>
        </RedHint>
      );
    }
    if (!answer) return <div className="empty">Loading your chart…</div>;

    const pools = answer.pools || {};
    const platforms = listOf(answer.platforms);
    const costCentres = listOf(pools.cost_centres);
    const put = (part, key) => (value) => setEd((prev) => ({ ...prev, [part]: { ...prev[part], [key]: value } }));

    return (
      <div data-screen="ledgermap">
        <PageHead
          title="Ledger mapping"
          sub="Map each posting ledger once — this becomes what every credit note posts against. You can still change a single credit note on its review screen."
          right={
            <button type="button" className="btn btn-primary" disabled={saving} onClick={() => save()}>
              {saving ? 'Saving…' : 'Confirm mapping'}
            </button>
          }
        />
        <LMStatus answer={answer} sample={sample} sampleBusy={sampleBusy} onSample={() => addSample()} />
        {saved ? (
          <div className="hint info mb16" data-saved>
            <Ic.check />
            <span>Saved. This is now Murva's source of truth for posting.</span>
          </div>
        ) : null}
        {err ? (
          <div role="alert" className="mb16 lm-error">
            {err}
          </div>
        ) : null}
        <SalesLedgers answer={answer} ed={ed} put={put} />
        <TaxLedgers answer={answer} ed={ed} put={put} />
        <LMSection title="Round-off ledger">
          <div className="lm-round-off" data-grid="round_off">
            <LMSelect
              value={ed.ro}
              onChange={(value) => setEd((prev) => ({ ...prev, ro: value }))}
              opts={pools.round_off}
              label="Round-off ledger"
            />
          </div>
        </LMSection>
        {costCentres.length ? <CostCentres platforms={platforms} costCentres={costCentres} ed={ed} put={put} /> : null}
        <PartyLedgers answer={answer} platforms={platforms} platform={platform} setPlatform={setPlatform} ed={ed} put={put} />
      </div>
    );
  }

  Object.assign(window, { FinanceApp, EmptyState, SampleTag, LedgerMapping });
})();
