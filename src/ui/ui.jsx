// Module ui: the presentational widgets every screen shares (badges, icons, filters, the
// pipeline tracker, tables, gauges, drawer, toasts, header and tabs, notification settings,
// history, the account menu), the Tally gate, the SLA countdown and the credit-note preview.
// Everything lives in this closure; the public names go on the page's global object.

(function () {
  'use strict';

  const { useState, useEffect, useRef, useMemo, useCallback } = React;

  const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const blank = (v) => v === undefined || v === null || v === '';
  // "1 line item", "2 line items".
  const countText = (n, one, many = one + 's') => n + ' ' + (n === 1 ? one : many);
  const isNumber = (v) => !blank(v) && Number.isFinite(Number(v));

  // ---- Endless motion -----------------------------------------------------------------------

  // The endless pulses and the busy ring are looks that one page timer steps five times a
  // second: each beat names the look on every element that moves (`data-beat`: 0-7 for the
  // 1.6 s pulses of the SLA pills and the Tally gate's icon, 0-4 for the badge dot's 1 s pulse,
  // 0-10 for two turns of the ring's 1.1 s fade), and the stylesheet draws each look. No CSS
  // animation runs between the steps: without GPU compositing a running one keeps WebKit
  // drawing a frame every 16.7 ms. The beat goes on the moving elements, not the root: a change
  // on the root restyles the whole document each time. The timer runs while a widget that moves
  // is mounted and the page is shown, focused or not; when it stops the looks go, so everything
  // rests on its first one. The SLA pills keep still under reduced motion.
  const BEAT_MS = 200;
  const MOTIONS = {
    sla: { selector: '.sla-warn, .sla-over', beats: 8 },
    gate: { selector: '.tg-ic', beats: 8 },
    dot: { selector: '.badge.spin .b-dot', beats: 5 },
    ring: { selector: '.pipe.busy .node.active .ring', beats: 11 },
  };
  const _movers = new Map(); // kind of motion -> widgets mounted with it
  const _reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
  let _beatTimer = null;
  let _beat = 0;

  function _moving() {
    if (document.hidden) return [];
    return Object.keys(MOTIONS).filter(
      (kind) => _movers.get(kind) > 0 && !(kind === 'sla' && _reducedMotion.matches),
    );
  }

  function _showBeat(moving) {
    const stepped = new Set();
    for (const kind of moving) {
      const { selector, beats } = MOTIONS[kind];
      for (const el of document.querySelectorAll(selector)) {
        el.setAttribute('data-beat', String(_beat % beats));
        stepped.add(el);
      }
    }
    for (const el of document.querySelectorAll('[data-beat]')) {
      if (!stepped.has(el)) el.removeAttribute('data-beat');
    }
  }

  function _setBeat() {
    const moving = _moving();
    if (moving.length > 0 && _beatTimer === null) {
      _beat = 0;
      _beatTimer = setInterval(() => {
        _beat = (_beat + 1) % 440; // every count of beats comes round
        _showBeat(_moving());
      }, BEAT_MS);
    } else if (moving.length === 0 && _beatTimer !== null) {
      clearInterval(_beatTimer);
      _beatTimer = null;
    }
    _showBeat(moving);
  }
  document.addEventListener('visibilitychange', _setBeat);
  _reducedMotion.addEventListener('change', _setBeat);

  // A widget that shows the endless motion `kind` while `on`.
  function useMotion(kind, on) {
    useEffect(() => {
      if (!on) return undefined;
      _movers.set(kind, (_movers.get(kind) || 0) + 1);
      _setBeat();
      return () => {
        _movers.set(kind, _movers.get(kind) - 1);
        _setBeat();
      };
    }, [kind, on]);
  }

  // ---- Icons --------------------------------------------------------------------------------

  // Outline icons on a 16-unit square in the current text colour; the caller's props (size,
  // style, class) win over the defaults.
  function outline(size, paths) {
    return function Icon(props) {
      return (
        <svg
          width={size}
          height={size}
          viewBox="0 0 16 16"
          fill="none"
          stroke="currentColor"
          strokeWidth="1.5"
          strokeLinecap="round"
          strokeLinejoin="round"
          aria-hidden="true"
          {...props}
        >
          {paths}
        </svg>
      );
    };
  }

  const Ic = {
    chevron: outline(14, <path d="M6 3.5L10.5 8 6 12.5" />),
    folder: outline(
      15,
      <path d="M1.75 4.25c0-.69.56-1.25 1.25-1.25h3.1l1.4 1.6h5.5c.69 0 1.25.56 1.25 1.25v6.4c0 .69-.56 1.25-1.25 1.25H3c-.69 0-1.25-.56-1.25-1.25z" />,
    ),
    check: outline(14, <path d="M3 8.5l3 3 7-7" />),
    x: outline(14, <path d="M4 4l8 8M12 4l-8 8" />),
    refresh: outline(
      14,
      <>
        <path d="M13.25 8A5.25 5.25 0 1 1 11.7 4.3" />
        <path d="M12.2 1.6v3h-3" />
      </>,
    ),
    search: outline(
      15,
      <>
        <circle cx="7" cy="7" r="4.5" />
        <path d="M10.4 10.4L14 14" />
      </>,
    ),
    bolt(props) {
      return (
        <svg
          width={14}
          height={14}
          viewBox="0 0 16 16"
          fill="currentColor"
          aria-hidden="true"
          {...props}
        >
          <path d="M9.2 1L3 9.2h4.2L6.4 15 13 6.6H8.6z" />
        </svg>
      );
    },
    arrow: outline(16, <path d="M2.5 8h11M9.5 4l4 4-4 4" />),
    shield: outline(
      15,
      <>
        <path d="M8 1.5l5.5 2v4.1c0 3.3-2.3 5.9-5.5 6.9-3.2-1-5.5-3.6-5.5-6.9V3.5z" />
        <path d="M5.6 8.1l1.7 1.7 3.2-3.4" />
      </>,
    ),
    mail: outline(
      15,
      <>
        <rect x="1.75" y="3.25" width="12.5" height="9.5" rx="1.5" />
        <path d="M2.25 4.25L8 8.75l5.75-4.5" />
      </>,
    ),
    doc: outline(
      15,
      <>
        <path d="M4 1.75h5l3.25 3.25v8.5a.75.75 0 0 1-.75.75h-7.5a.75.75 0 0 1-.75-.75V2.5A.75.75 0 0 1 4 1.75z" />
        <path d="M9 1.75V5h3.25M5.75 8.5h4.5M5.75 11h4.5" />
      </>,
    ),
    building: outline(
      15,
      <>
        <rect x="2.75" y="1.75" width="10.5" height="12.5" rx="1" />
        <path d="M5.5 4.5h1M9.5 4.5h1M5.5 7h1M9.5 7h1M5.5 9.5h1M9.5 9.5h1M7 14.25v-2.5h2v2.5" />
      </>,
    ),
    clock: outline(
      14,
      <>
        <circle cx="8" cy="8" r="6" />
        <path d="M8 4.75V8l2.25 1.5" />
      </>,
    ),
    tally: outline(15, <path d="M3 13V8M6.33 13V4M9.67 13V6.5M13 13V2.75" />),
    plug: outline(14, <path d="M6 1.75v3M10 1.75v3M4 4.75h8v2.5a4 4 0 0 1-8 0zM8 11.25v3" />),
    layers: outline(
      15,
      <path d="M8 1.75L14.25 5 8 8.25 1.75 5zM1.75 8L8 11.25 14.25 8M1.75 11L8 14.25 14.25 11" />,
    ),
    inbox: outline(
      15,
      <>
        <path d="M1.75 9.25l2-5.75c.15-.45.57-.75 1.05-.75h6.4c.48 0 .9.3 1.05.75l2 5.75v3.5c0 .69-.56 1.25-1.25 1.25H3c-.69 0-1.25-.56-1.25-1.25z" />
        <path d="M1.75 9.25h3.5l1 1.75h3.5l1-1.75h3.5" />
      </>,
    ),
    download: outline(15, <path d="M8 2v8.5M4.5 7L8 10.5 11.5 7M2.5 13.75h11" />),
    bell: outline(14, <path d="M4 11V7a4 4 0 0 1 8 0v4l1 1H3zM6.5 13.5a1.5 1.5 0 0 0 3 0" />),
    moon: outline(14, <path d="M13.5 9.6A5.75 5.75 0 1 1 6.4 2.5a4.6 4.6 0 0 0 7.1 7.1z" />),
  };

  // ---- Badges -------------------------------------------------------------------------------

  const CUSTOMER_STATUS = {
    AVAILABLE: { label: 'Available', tone: 'gray' },
    PENDING_ADMIN: { label: 'Processing', tone: 'gray' },
    FETCHED: { label: 'Processing', tone: 'gray' },
    CREATED: { label: 'Processing', tone: 'blue' },
    PENDING_MURVA_REVIEW: { label: 'Processing', tone: 'blue' },
    PENDING_REVIEW: { label: 'Awaiting Approval', tone: 'amber' },
    APPROVED: { label: 'Approved', tone: 'teal' },
    POSTING: { label: 'Approved', tone: 'teal' },
    POSTED: { label: 'Posted to Tally', tone: 'teal' },
    CONFIRMED: { label: 'Posted to Tally', tone: 'green' },
    REJECTED: { label: 'Rejected', tone: 'red' },
  };

  function Badge({ tone, spin, title, className, children }) {
    useMotion('dot', Boolean(spin));
    return (
      <span className={'badge ' + tone + (spin ? ' spin' : '') + (className ? ' ' + className : '')} title={title}>
        <span className="b-dot" />
        {children}
      </span>
    );
  }

  function PostBadge({ acct }) {
    if (!acct || !acct.posted) return <Badge tone="blue">Preview</Badge>;
    if (acct.simulated) return <Badge tone="gray">Simulated (test)</Badge>;
    if (acct.state === 'ALREADY_IN_TALLY') {
      return (
        <Badge tone="teal">
          {'Already in Tally' + (acct.master_id ? ' · ID ' + acct.master_id : '')}
        </Badge>
      );
    }
    if (acct.state === 'VERIFIED')
      return <Badge tone="green">{'Posted · ID ' + (acct.master_id || '—')}</Badge>;
    if (acct.state === 'FLAGGED') return <Badge tone="red">Failed</Badge>;
    return <Badge tone="amber">Posting…</Badge>;
  }

  function opsBadge(status) {
    if (status === 'verified_in_tally' || status === 'closed')
      return { label: 'Verified in Tally', tone: 'green' };
    if (status === 'received') return { label: 'Generate credit note', tone: 'gray' };
    return { label: 'Processing', tone: 'blue' };
  }

  function StatusBadge({ status, customer, ops }) {
    let entry;
    if (ops) entry = opsBadge(status);
    else if (customer) entry = CUSTOMER_STATUS[status] || STATUS[status];
    else entry = STATUS[status];
    if (!entry) return null;
    return (
      <Badge tone={entry.tone} spin={Boolean(entry.spin) && !customer && !ops}>
        {entry.label}
      </Badge>
    );
  }

  // ---- Filters ------------------------------------------------------------------------------

  function TimeFilter({ value, onChange }) {
    return (
      <select
        className="select"
        aria-label="Time range"
        value={value}
        onChange={(e) => onChange && onChange(e.target.value)}
      >
        <option value="7d">Last 7 days</option>
        <option value="30d">Last 30 days</option>
        <option value="all">All time</option>
      </select>
    );
  }

  function withinRange(iso, range) {
    if (range === 'all' || !iso) return true;
    const days = range === '7d' ? 7 : 30;
    // A time that does not parse gives NaN, which fails the comparison.
    return Date.now() - new Date(iso).getTime() <= days * 86400000;
  }

  // ---- Page head ----------------------------------------------------------------------------

  // A view's title and the line under it; `right` (null too) goes to the far end, after the
  // space that pushes it there.
  function PageHead({ title, sub, right }) {
    return (
      <div className="page-head">
        <div>
          <div className="ph-title" role="heading" aria-level={1}>
            {title}
          </div>
          <div className="ph-sub">{sub}</div>
        </div>
        {right !== undefined && <div className="spacer" />}
        {right}
      </div>
    );
  }

  // ---- Document lists -----------------------------------------------------------------------

  // The documents a console lists under its business, status and time filters ('all' lets any
  // through), the most escalated first; the sort is stable, so equal counts keep the store's
  // order. A business filter comes from a select, as text, and a business id may be a number.
  function documentRows(docs, range, bizFilter, statusFilter) {
    return docs
      .filter((d) => withinRange(d.createdAt, range))
      .filter((d) => bizFilter === 'all' || String(d.biz) === String(bizFilter))
      .filter((d) => statusFilter === 'all' || d.status === statusFilter)
      .sort((a, b) => (b.escalationCount || 0) - (a.escalationCount || 0));
  }

  function BusinessSelect({ businesses, value, onChange }) {
    return (
      <select
        className="select"
        aria-label="Business"
        value={value}
        onChange={(e) => onChange(e.target.value)}
      >
        <option value="all">All businesses</option>
        {businesses.map((b) => (
          <option key={b.id} value={b.id}>
            {b.name}
          </option>
        ))}
      </select>
    );
  }

  // The business and status filters of a console's document list, kept by the console so that
  // they outlast the list while another tab is shown.
  function useDocumentFilters() {
    const [biz, setBiz] = useState('all');
    const [status, setStatus] = useState('all');
    return { biz, setBiz, status, setStatus };
  }

  // The filters over a console's document list, for documentRows.
  function DocumentToolbar({ businesses, filters, range, setRange }) {
    return (
      <div className="toolbar">
        <BusinessSelect businesses={businesses} value={filters.biz} onChange={filters.setBiz} />
        <select
          className="select"
          aria-label="Status"
          value={filters.status}
          onChange={(e) => filters.setStatus(e.target.value)}
        >
          <option value="all">All statuses</option>
          {Object.keys(STATUS).map((key) => (
            <option key={key} value={key}>
              {STATUS[key].label}
            </option>
          ))}
        </select>
        <TimeFilter value={range} onChange={setRange} />
      </div>
    );
  }

  const hasCreditNoteNo = (d) => !blank(d.cnNo) && d.cnNo !== '—';

  // What makes a table row that opens something a control of the keyboard's too: a stop of its
  // own, and Enter or Space opens it as a click does.
  function rowOpens(open) {
    return {
      tabIndex: 0,
      onClick: open,
      onKeyDown: (e) => {
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        open();
      },
    };
  }

  // A console's document table: the credit note's number once there is one, the business, the
  // amount and where the document stands. The third column is the console's own (`column`:
  // its head and its cell); `emptyText` words an empty list, which shows no row without it.
  function DocumentTable({ rows, bizById, onOpen, column, ops, emptyText }) {
    return (
      <div className="card tbl-wrap">
        <table className="tbl">
          <thead>
            <tr>
              <th>Doc #</th>
              {column.first ? <th>{column.head}</th> : null}
              <th>Business</th>
              {column.first ? null : <th>{column.head}</th>}
              <th>Amount</th>
              <th>Status</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 && emptyText ? (
              <tr>
                <td colSpan={6} className="empty">
                  <div className="e-s">{emptyText}</div>
                </td>
              </tr>
            ) : (
              rows.map((d) => {
                const biz = bizById(d.biz);
                return (
                  <tr key={d.id} data-doc={d.id} {...rowOpens(() => onOpen(d.id))}>
                    <td className="doc-no mono">{hasCreditNoteNo(d) ? d.cnNo : d.dnNo}</td>
                    {column.first ? column.cell(d) : null}
                    <td>
                      <div className="row gap10">
                        <BizAvatar biz={biz} size={26} />
                        <span>{biz.name}</span>
                      </div>
                    </td>
                    {column.first ? null : column.cell(d)}
                    <td className="amt">{fmtINR(d.amount)}</td>
                    <td>
                      <div className="stack gap4 items-start">
                        <div className="row gap8">
                          <StatusBadge status={d.status} ops={ops} />
                          <EscalationBadge count={d.escalationCount} />
                        </div>
                        <SlaTimer doc={d} compact />
                      </div>
                    </td>
                    <td className="arrow-cell">
                      <Ic.arrow className="row-arrow" />
                    </td>
                  </tr>
                );
              })
            )}
          </tbody>
        </table>
      </div>
    );
  }

  // A console's list of documents under its filters (useDocumentFilters); the time range is the
  // list's own.
  function DocumentList({ docs, businesses, filters, ...table }) {
    const [range, setRange] = useState('30d');
    return (
      <>
        <DocumentToolbar businesses={businesses} filters={filters} range={range} setRange={setRange} />
        <DocumentTable {...table} rows={documentRows(docs, range, filters.biz, filters.status)} />
      </>
    );
  }

  // ---- Debit notes --------------------------------------------------------------------------

  // Escalated notes first, then those still to generate, then the newest.
  function byPriority(a, b) {
    const esc = (Number(b.escalationCount) || 0) - (Number(a.escalationCount) || 0);
    if (esc !== 0) return esc;
    const avail = (b.status === 'received') - (a.status === 'received');
    if (avail !== 0) return avail;
    return String(b.createdAt || '').localeCompare(String(a.createdAt || ''));
  }

  // The debit notes a brand starts the pipeline from, under the time range and DebitNoteFilter.
  function debitNoteRows(docs, range, filter) {
    return docs
      .filter((d) => withinRange(d.createdAt, range))
      .filter((d) => filter === 'all' || (filter === 'available') === (d.status === 'received'))
      .sort(byPriority);
  }

  function DebitNoteFilter({ value, onChange }) {
    return (
      <select className="select" aria-label="Debit notes shown" value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="all">All debit notes</option>
        <option value="available">Available to generate</option>
        <option value="done">Already generated</option>
      </select>
    );
  }

  const NOT_PDF = "That file isn't a PDF — choose the debit note's PDF file to upload.";

  // The upload of a debit-note PDF, one at a time: `say` shows what went wrong ('' clears it),
  // a refusal worded by `wordFailure(result)`.
  function DebitNoteUpload({ store, say, wordFailure, disabled }) {
    const input = useRef(null);
    const [send, sending] = useGuardedAction(async (file) => {
      say('');
      const result = await store.uploadDebitNote(file);
      if (!result.ok) say(wordFailure(result));
    });
    const busy = sending();
    function onFile(e) {
      const file = e.target.files && e.target.files[0];
      // Emptied at once, so that choosing the same file again is a change too.
      e.target.value = '';
      if (!file) return;
      // The chooser offers PDFs, but lets "all files" be picked too: another kind would be
      // taken in and fail in OCR afterwards.
      if (!(file.type === 'application/pdf' || /\.pdf$/i.test(file.name))) {
        say(NOT_PDF);
        return;
      }
      send(file);
    }
    return (
      <>
        <input ref={input} type="file" accept="application/pdf,.pdf" className="file-input-hidden" onChange={onFile} />
        <button
          type="button"
          className="btn"
          title="Upload a debit-note PDF from your computer"
          disabled={busy || disabled}
          onClick={() => input.current && input.current.click()}
        >
          {busy ? 'Uploading…' : 'Upload debit note (.pdf)'}
        </button>
      </>
    );
  }

  // `[generate(doc), generating(id)]`, a run per note: nothing is sent while Tally is not ready
  // or `blocked()` gives a reason; `say` shows it ('' clears it), and a refusal of the store's
  // worded by `wordFailure(result)`.
  function useGenerate(store, gate, say, wordFailure, blocked) {
    return useGuardedAction(
      async (doc) => {
        say('');
        const why = gate.ready
          ? (blocked && blocked()) || ''
          : gate.msg || 'Generating a credit note needs Tally open and connected.';
        if (why) {
          say(why);
          return;
        }
        const result = await store.generateCreditNote(doc.id);
        if (!result.ok) say(wordFailure(result));
      },
      (doc) => doc.id,
    );
  }

  // The debit notes with, per note, its generate button while it waits for one, else where it
  // stands, with its SLA and, once overdue, the nudge to Murva. `settledQuiet` leaves the SLA
  // and the nudge off a note verified or closed; `empty` is the cell of an empty list.
  function DebitNoteTable({ rows, gate, generating, onGenerate, onEscalate, invoiceClass, settledQuiet, empty }) {
    return (
      <div className="card tbl-wrap">
        <table className="tbl">
          <thead>
            <tr>
              <th>Debit note</th>
              <th>Invoice</th>
              <th>Date</th>
              <th>Amount</th>
              <th className="action-col">Status / Action</th>
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr>{empty}</tr>
            ) : (
              rows.map((d) => {
                const quiet = settledQuiet && (d.status === 'verified_in_tally' || d.status === 'closed');
                const breached = Boolean(d.sla) && d.sla.state === 'breached';
                return (
                  <tr key={d.id} data-doc={d.id}>
                    <td className="doc-no mono">{d.dnNo}</td>
                    <td className={invoiceClass}>{d.invoice || '—'}</td>
                    <td className="muted">{d.docDate || d.fetched}</td>
                    <td className="amt">{fmtINR(d.amount)}</td>
                    <td className="action-col">
                      <div className="stack gap6 items-start">
                        {d.status === 'received' ? (
                          <GenerateButton gate={gate} busy={generating(d.id)} onGenerate={() => onGenerate(d)} />
                        ) : (
                          <StatusBadge status={d.status} ops />
                        )}
                        {!quiet && <SlaTimer doc={d} />}
                        {!quiet && breached && <EscalateButton doc={d} onEscalate={onEscalate} />}
                      </div>
                    </td>
                  </tr>
                );
              })
            )}
          </tbody>
        </table>
      </div>
    );
  }

  // A brand's desk of debit notes: its count of notes ready to generate (`hint` goes on after
  // it), the upload, the time range and filter, and the table. What goes wrong is shown in place
  // of the count, worded by the screen (`words.upload`, `words.generate`, `blocked()`);
  // `actions(say)` adds the screen's own buttons to the toolbar.
  function DebitNoteDesk({ store, title, sub, hint, words, blocked, noApprover, actions, ...table }) {
    const [err, setErr] = useState('');
    const [range, setRange] = useState('all');
    const [filter, setFilter] = useState('all');
    const docs = store.docs || [];
    const readyCount = docs.filter((d) => d.status === 'received').length;
    // Nothing looks ready while the service cannot be reached: the presence is not known then.
    const gate =
      store.reachable === false
        ? { ready: false, known: false, status: null, msg: UNREACHABLE_TEXT }
        : tallyGate(store.presence);
    const [onGenerate, generating] = useGenerate(store, gate, setErr, words.generate, blocked);
    return (
      <>
        <PageHead title={title} sub={sub} right={<TimeFilter value={range} onChange={setRange} />} />
        <TallyGateBanner presence={store.presence} onRecheck={store.recheckTally} />
        {err ? (
          <RedHint>{err}</RedHint>
        ) : (
          <div className="hint info mb20">
            <Ic.bolt />
            <span>
              <b>{store.docsCut && readyCount > 0 ? readyCount.toLocaleString('en-IN') + '+' : readyCount}</b>
              {(readyCount === 1 && !store.docsCut ? ' debit note' : ' debit notes') + ' ready to generate'}
              {hint}
            </span>
          </div>
        )}
        <div className="toolbar">
          <DebitNoteFilter value={filter} onChange={setFilter} />
          <div className="spacer" />
          <DebitNoteUpload store={store} say={setErr} wordFailure={words.upload} disabled={noApprover} />
          {actions ? actions(setErr) : null}
        </div>
        <DebitNoteTable
          {...table}
          rows={debitNoteRows(docs, range, filter)}
          gate={gate}
          generating={generating}
          onGenerate={onGenerate}
          onEscalate={store.escalate}
        />
      </>
    );
  }

  function RedHint({ children }) {
    return (
      <div className="hint mb20 hint-red" role="alert">
        <Ic.x />
        <span>{children}</span>
      </div>
    );
  }

  // ---- Pipeline -----------------------------------------------------------------------------

  const PIPE_NODES = [
    { n: 1, label: 'Fetch', lo: 1, hi: 1 },
    { n: 2, wide: true, lo: 2, hi: 3 },
    { n: 3, label: 'Notify Finance', lo: 4, hi: 4 },
    { n: 4, label: 'Finance Review', lo: 5, hi: 5, failAt: 5 },
    { n: 5, label: 'Post to Tally', lo: 6, hi: 6 },
    { n: 6, label: 'Confirm', lo: 7, hi: 7 },
  ];

  function Pipeline({ status, compact }) {
    const entry = STATUS[status];
    const step = (entry && entry.step) || 1;
    const failed = status === 'cancelled';
    useMotion('ring', status === 'posting');
    return (
      <div className={'pipe' + (status === 'posting' ? ' busy' : '')} role="list" aria-label="Progress">
        {PIPE_NODES.map((node) => {
          let fail = false;
          let done = false;
          let active = false;
          if (failed) {
            fail = Boolean(node.failAt);
            done = node.hi < 5;
          } else {
            done = step > node.hi || (status === 'verified_in_tally' && step >= node.lo);
            active = !done && step >= node.lo && step <= node.hi;
          }
          const cls =
            'node' +
            (node.wide ? ' wide' : '') +
            (fail ? ' fail' : done ? ' done' : active ? ' active' : '');
          const glyph = fail ? <Ic.x /> : done ? <Ic.check /> : node.wide ? '✦' : node.lo;
          const label = node.wide
            ? done
              ? 'Credit note created'
              : 'Creating credit note…'
            : node.label;
          // Heard as one step each, with where it stands; the drawing says the same by shape.
          const state = fail ? 'failed' : done ? 'done' : active ? 'current step' : 'not reached yet';
          return (
            <div key={node.n} className={cls} role="listitem">
              <span className="sr-only">{label + ': ' + state}</span>
              <span className="bar" aria-hidden="true" />
              <span className="ring" aria-hidden="true">
                {glyph}
              </span>
              {!compact && (
                <span className={node.wide ? 'lbl lbl-wide' : 'lbl'} aria-hidden="true">
                  {label}
                </span>
              )}
            </div>
          );
        })}
      </div>
    );
  }

  // ---- Line items ---------------------------------------------------------------------------

  const lineAmount = (l) => (blank(l.amount) ? Number(l.qty) * Number(l.rate) : l.amount);

  function LineItems({ doc }) {
    const d = doc || {};
    return (
      <table className="li-tbl">
        <thead>
          <tr>
            <th>SKU</th>
            <th>Description</th>
            <th>Tally item</th>
            <th className="num">Qty</th>
            <th className="num">Rate</th>
            <th className="num">GST</th>
            <th className="num">Amount</th>
          </tr>
        </thead>
        <tbody>
          {(d.lines || []).map((l, i) => (
            <tr key={i}>
              <td className="mono">{l.sku}</td>
              <td>{l.desc}</td>
              <td>
                {l.tallyItem ? (
                  <span className="mono">{l.tallyItem}</span>
                ) : (
                  <span className="faint">unmapped</span>
                )}
              </td>
              <td className="num">{blank(l.qty) ? '—' : l.qty + ' ' + (l.unit || '')}</td>
              <td className="num">{fmtINR(l.rate)}</td>
              <td className="num">{isNumber(l.gst) ? l.gst + '%' : '—'}</td>
              <td className="num">{fmtINR(lineAmount(l))}</td>
            </tr>
          ))}
        </tbody>
        <tfoot>
          <tr>
            <td colSpan={6}>Taxable value</td>
            <td className="num">{fmtINR(d.taxable)}</td>
          </tr>
          <tr>
            <td colSpan={6}>GST</td>
            <td className="num">{fmtINR(d.tax)}</td>
          </tr>
          <tr className="li-total">
            <td colSpan={6}>Total credit</td>
            <td className="num">{fmtINR(d.amount)}</td>
          </tr>
        </tfoot>
      </table>
    );
  }

  // ---- Confidence ---------------------------------------------------------------------------

  function Confidence({ value }) {
    // A confidence the service did not give is shown as missing, not as a reading of 0.
    const known = isNumber(value);
    const v = Number(value);
    const pct = known ? Math.round(v * 100) : 0;
    let color = 'var(--text-3)';
    if (known) color = v >= 0.9 ? 'var(--green-fg)' : v >= 0.8 ? 'var(--amber-fg)' : 'var(--red-fg)';
    return (
      <div className="row gap8">
        <div className="conf-bar">
          <i style={{ width: pct + '%', background: color }} />
        </div>
        <span className="tiny bold" style={{ color }}>
          {known ? pct + '%' : '—'}
        </span>
      </div>
    );
  }

  function ConfidenceRing({ value, size = 46 }) {
    let v = Number(value);
    if (!Number.isFinite(v)) v = 0;
    v = Math.min(1, Math.max(0, v));
    const pct = Math.round(v * 100);
    const color = v >= 0.9 ? 'var(--green-fg)' : v >= 0.7 ? 'var(--gauge-mid)' : 'var(--red-fg)';
    const r = (size - 6) / 2;
    const circumference = 2 * Math.PI * r;
    const c = size / 2;
    return (
      <div className="conf-ring" title={'Extraction confidence ' + pct + '%'}>
        <div className="conf-ring-svg" style={{ width: size, height: size }}>
          {/* Turned a quarter back so the arc starts at the top and runs clockwise. */}
          <svg
            width={size}
            height={size}
            viewBox={`0 0 ${size} ${size}`}
            className="ring-svg"
          >
            <circle cx={c} cy={c} r={r} fill="none" stroke="var(--line)" strokeWidth="4" />
            <circle
              cx={c}
              cy={c}
              r={r}
              fill="none"
              stroke={color}
              strokeWidth="4"
              strokeDasharray={circumference}
              strokeDashoffset={circumference * (1 - v)}
              className="ring-arc"
            />
          </svg>
          <span className="conf-ring-num" style={{ color }}>
            {pct}
          </span>
        </div>
        <span className="tiny ring-label">
          %<br />
          confidence
        </span>
      </div>
    );
  }

  // ---- Layers and chrome --------------------------------------------------------------------

  // Layers that close with Escape (drawers, dialogs), in the order they opened: one key press
  // closes only the top one.
  const _escapeLayers = [];

  function _onEscape(e) {
    const top = _escapeLayers[_escapeLayers.length - 1];
    if (e.key === 'Escape' && top && top.current) top.current(e);
  }

  // While mounted, `handler(event)` answers Escape when this layer is the top one.
  function useEscape(handler) {
    const layer = useRef(handler);
    layer.current = handler;
    useEffect(() => {
      _escapeLayers.push(layer);
      if (_escapeLayers.length === 1) window.addEventListener('keydown', _onEscape);
      return () => {
        _escapeLayers.splice(_escapeLayers.indexOf(layer), 1);
        if (_escapeLayers.length === 0) window.removeEventListener('keydown', _onEscape);
      };
    }, []);
  }

  // ---- Dialogs ------------------------------------------------------------------------------

  const FOCUSABLE =
    'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]';

  // The open dialogs, the top one last: only that one holds the focus.
  const _dialogs = [];

  const tabStops = (box) =>
    [...box.querySelectorAll(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);

  // A dialog's focus while `ref` is mounted: it moves into the dialog, Tab and Shift+Tab go
  // round inside it (the screen behind is not reachable), and it goes back to where it was
  // when the dialog closes, or to `back` (a ref) when what opened it goes with the opening (a
  // menu's item). Escape is the dialog's own (useEscape).
  function useDialogFocus(ref, back) {
    useEffect(() => {
      const box = ref.current;
      if (!box) return undefined;
      const before = document.activeElement;
      _dialogs.push(box);
      const onTop = () => _dialogs[_dialogs.length - 1] === box;
      // Without scrolling: a dialog sits over the page, and a page that scrolls between a press
      // and its release sends the click elsewhere.
      if (!box.contains(document.activeElement)) box.focus({ preventScroll: true });
      const onKey = (e) => {
        if (e.key !== 'Tab' || !onTop()) return;
        const stops = tabStops(box);
        const at = document.activeElement;
        if (stops.length === 0) {
          e.preventDefault();
          return;
        }
        const first = stops[0];
        const last = stops[stops.length - 1];
        if (e.shiftKey && (at === first || at === box || !box.contains(at))) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (at === last || !box.contains(at))) {
          e.preventDefault();
          first.focus();
        }
      };
      document.addEventListener('keydown', onKey);
      return () => {
        _dialogs.splice(_dialogs.indexOf(box), 1);
        document.removeEventListener('keydown', onKey);
        // The next frame: an element that opened the dialog may be redrawn as it closes.
        requestAnimationFrame(() => {
          const to = back && back.current ? back.current : before;
          if (to && to.isConnected && typeof to.focus === 'function') to.focus();
        });
      };
    }, []);
  }

  // ---- Before the first document read ----------------------------------------------------

  // Until the store's first document read has answered, an empty list says nothing: a count
  // built from the documents is left out (`readCount`) and the list says it is loading (in a
  // table's empty row, with that row's own text class).
  // A count over a read cut at the newest documents is a lower bound, and says so ("100+").
  function readCount(store, n) {
    if (!store.docsRead) return null;
    return store.docsCut && typeof n === 'number' && n > 0 ? n.toLocaleString('en-IN') + '+' : n;
  }

  // The count of all documents: the service's total where it gives one.
  const allDocsCount = (store) =>
    store.docsCut && store.docsCut.total !== null && store.docsRead
      ? store.docsCut.total
      : readCount(store, store.docs.length);

  function DocsLoading({ className = 'empty' }) {
    return (
      <div className={className} data-loading role="status">
        Loading your documents…
      </div>
    );
  }

  // ---- Cut lists ----------------------------------------------------------------------------

  // The line under a list built from the store's documents when that read holds only the newest
  // ones (`cut`: the store's `docsCut`); nothing while it holds them all.
  function ListCutNote({ cut }) {
    if (!cut) return null;
    const shown = cut.shown.toLocaleString('en-IN');
    const text =
      cut.total === null
        ? 'Showing the newest ' + shown + ' documents — older ones are not listed here.'
        : 'Showing the newest ' +
          shown +
          ' of ' +
          cut.total.toLocaleString('en-IN') +
          ' documents — older ones are not listed here.';
    return (
      <div className="tiny mt12" data-list-cut role="note">
        {text}
      </div>
    );
  }

  // ---- Guarded actions ----------------------------------------------------------------------

  // One action per click: the second click of a double click (and the third of a triple) on a
  // button is no new press. A quick request is answered and its button free again before that
  // click arrives, so the guard below alone would let it start a second action.
  window.addEventListener(
    'click',
    (e) => {
      if (e.detail > 1 && e.target instanceof Element && e.target.closest('button, [role="button"]')) {
        e.stopPropagation();
        e.preventDefault();
      }
    },
    true,
  );

  const GUARD_ALL = {};

  // `[run, busy]` for an action that calls the service. `run(...args)` starts `action(...args)`
  // unless a run of the same key is still in flight, in which case it does nothing and resolves
  // undefined: the guard is taken at once, so a second click or key that lands before the
  // disabled state is drawn cannot start a second action. `keyOf(...args)` gives rows their own
  // guard (a key per row); without it the action runs once at a time. `busy(key)` says whether
  // that key's run is in flight, `busy()` whether any is.
  function useGuardedAction(action, keyOf) {
    const latest = useRef(action);
    latest.current = action;
    const keyRef = useRef(keyOf);
    keyRef.current = keyOf;
    const inFlight = useRef(new Set());
    const [keys, setKeys] = useState([]);
    const run = useCallback(async (...args) => {
      const key = keyRef.current ? keyRef.current(...args) : GUARD_ALL;
      if (inFlight.current.has(key)) return undefined;
      inFlight.current.add(key);
      setKeys([...inFlight.current]);
      try {
        return await latest.current(...args);
      } finally {
        inFlight.current.delete(key);
        setKeys([...inFlight.current]);
      }
    }, []);
    const busy = (key) => (key === undefined ? keys.length > 0 : keys.includes(key));
    return [run, busy];
  }

  // ---- Loads --------------------------------------------------------------------------------

  // Reads at mount and again whenever `deps` change: `read()` gives the answer (or a promise of
  // it), which goes to `on.ok`, and a failure to `on.failed`, but only while that read is
  // current. Once the component unmounts or `deps` change, an answer still on its way is for
  // what the screen no longer shows, and is dropped. The returned `reload()` reads again for the
  // same deps (after a change the screen made) and resolves once its answer is taken; of several
  // reloads, the last answer to arrive wins. A read that returns nothing reads nothing.
  function useLoad(read, deps, on) {
    const latest = useRef(null);
    latest.current = { read, on: on || {} };
    const round = useRef(0);
    const reload = useCallback(() => {
      const mine = round.current;
      const take = (what) => (answer) => {
        const handler = latest.current.on[what];
        if (round.current === mine && handler) handler(answer);
      };
      let answer;
      try {
        answer = latest.current.read();
      } catch (e) {
        answer = Promise.reject(e);
      }
      if (answer === undefined) return Promise.resolve();
      return Promise.resolve(answer).then(take('ok'), take('failed'));
    }, []);
    useEffect(() => {
      reload();
      return () => {
        round.current += 1;
      };
    }, deps);
    return reload;
  }

  // True while the component is mounted: an action that outlives its screen leaves the state of
  // a screen that is gone alone.
  function useMounted() {
    const mounted = useRef(true);
    useEffect(() => {
      mounted.current = true;
      return () => {
        mounted.current = false;
      };
    }, []);
    return mounted;
  }

  // ---- Reject with a reason -----------------------------------------------------------------

  // The reason for sending a draft back to Murva AI, and the confirm that sends it (never with
  // a blank reason) or the cancel. The screen keeps the reason and guards the confirm (`busy`
  // while it runs); `compact` is the one-line form of a list row, the confirm first.
  // An action can wait for long while the service cannot be reached: after a few seconds of
  // that, this says that the action is kept and goes through once the service answers. Its
  // region is there from the start, so that a screen reader hears the words when they come.
  const WAIT_SAY_MS = 4000;

  function WaitingNote({ busy }) {
    const reachable = useLinkState() === 'ok';
    const [long, setLong] = useState(false);
    useEffect(() => {
      setLong(false);
      if (!busy) return undefined;
      const timer = setTimeout(() => setLong(true), WAIT_SAY_MS);
      return () => clearTimeout(timer);
    }, [busy]);
    const say = busy && long && !reachable;
    return (
      <span className={say ? 'tiny wait-note' : 'wait-note'} role="status" data-waiting={say ? '' : undefined}>
        {say ? WAITING_TEXT : ''}
      </span>
    );
  }

  function RejectReasonBox({ reason, onReason, busy, placeholder, note, onConfirm, onCancel, inputRef, compact }) {
    const confirm = (
      <button
        type="button"
        className={compact ? 'btn btn-sm btn-danger' : 'btn btn-danger'}
        disabled={busy || !reason.trim()}
        onClick={() => onConfirm()}
      >
        <Ic.x />
        {busy ? 'Murva AI is reworking…' : 'Confirm reject'}
      </button>
    );
    const cancel = (
      <button type="button" className={compact ? 'btn btn-sm' : 'btn'} disabled={busy} onClick={() => onCancel()}>
        Cancel
      </button>
    );
    return (
      <>
        <div className="field-label">Reason for rejection</div>
        <textarea
          ref={inputRef}
          className={compact ? 'input reason-input reason-input-row' : 'input reason-input'}
          aria-label="Reason for rejection"
          placeholder={placeholder}
          value={reason}
          disabled={busy}
          onChange={(e) => onReason(e.target.value)}
        />
        <div className="tiny mt8">{note}</div>
        <WaitingNote busy={busy} />
        {compact ? (
          <div className="row gap8 mt8">
            {confirm}
            {cancel}
          </div>
        ) : (
          <div className="row gap10 mt16">
            <div className="spacer" />
            {cancel}
            {confirm}
          </div>
        )}
      </>
    );
  }

  function Drawer({ title, sub, onClose, children, footer, center }) {
    useEscape(() => onClose && onClose());
    const box = useRef(null);
    useDialogFocus(box);
    const titleId = React.useId();
    return (
      <>
        <div className="scrim" onClick={onClose} />
        <aside
          ref={box}
          role="dialog"
          aria-modal="true"
          aria-labelledby={titleId}
          tabIndex={-1}
          className={'drawer' + (center ? ' drawer-center' : '')}
        >
          <div className="dr-head row gap12 items-start">
            <div className="grow min0">
              <div id={titleId} className="drawer-title">{title}</div>
              {!blank(sub) && (
                <div className="tiny mt4">
                  {sub}
                </div>
              )}
            </div>
            <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
              <Ic.x />
            </button>
          </div>
          {/* A stop of its own: a region that scrolls is scrolled from the keyboard too. */}
          <div className="dr-body" tabIndex={0}>
            {children}
          </div>
          {footer && <div className="dr-foot">{footer}</div>}
        </aside>
      </>
    );
  }

  // ---- Service documents --------------------------------------------------------------------

  // A service document for frames and links, as a local object URL (api.mediaUrl): null while
  // it loads (or without a path), then {url, inert}, or {unavailable: true} for what is no
  // service document (a `javascript:` or another host's address) or could not be fetched.
  function useServiceDoc(path) {
    const [media, setMedia] = useState(null);
    useEffect(() => {
      setMedia(null);
      if (blank(path)) return undefined;
      let alive = true;
      let made = null;
      api.mediaUrl(path).then(
        (answer) => {
          made = answer.url;
          if (alive) setMedia(answer);
          else URL.revokeObjectURL(made);
        },
        (e) => {
          console.warn('document unavailable', e);
          if (alive) setMedia({ unavailable: true });
        },
      );
      return () => {
        alive = false;
        if (made) URL.revokeObjectURL(made);
      };
    }, [path]);
    return media;
  }

  // The frame of a service document: a type that could run script is framed without scripts.
  function DocFrame({ media, title, style, className }) {
    if (!media) return <div className={className} style={style} />;
    if (media.unavailable) {
      return (
        <div className={'doc-unavailable' + (className ? ' ' + className : '')} style={style}>
          Document unavailable
        </div>
      );
    }
    return (
      <iframe
        title={title}
        src={media.url}
        sandbox={media.inert ? undefined : ''}
        className={className}
        style={style}
      />
    );
  }

  // A link to a service document: an inert type opens in a new tab, anything else is saved.
  function DocLink({ media, children, ...props }) {
    if (!media || media.unavailable) return null;
    const open = media.inert
      ? { target: '_blank', rel: 'noopener noreferrer' }
      : { download: '' };
    return (
      <a {...props} {...open} href={media.url}>
        {children}
      </a>
    );
  }

  const TOAST_ICON = { bad: Ic.x, info: Ic.bolt, ok: Ic.check };

  const toastKind = (t) => (TOAST_ICON[t.kind] ? t.kind : 'ok');

  // Both regions are there before any toast, so that a screen reader hears each one that comes:
  // news politely, failures at once (their words go to the second region, hidden from sight,
  // and the toast itself is not read twice).
  function Toasts({ toasts }) {
    const list = toasts || [];
    return (
      <>
        <div className="toast-wrap" aria-live="polite">
          {list.map((t) => {
            const kind = toastKind(t);
            const Icon = TOAST_ICON[kind];
            return (
              <div key={t.id} className="toast" aria-hidden={kind === 'bad' ? 'true' : undefined}>
                <span className={'t-ic ' + kind}>
                  <Icon width={12} height={12} />
                </span>
                <span>{t.msg}</span>
              </div>
            );
          })}
        </div>
        <div className="sr-only" aria-live="assertive" data-toast-failures="">
          {list
            .filter((t) => toastKind(t) === 'bad')
            .map((t) => (
              <div key={t.id}>{t.msg}</div>
            ))}
        </div>
      </>
    );
  }

  // The colour comes from the service and goes into a style: only colour syntax is taken, so
  // a value can never load an address (url(...)) or add declarations. "#888" is written out in
  // six digits, so the alpha byte of the tint can follow.
  const HEX_COLOUR = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;
  const RGB_COLOUR = /^rgb\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*\)$/i;

  function avatarColours(color) {
    const text = typeof color === 'string' ? color.trim() : '';
    const hex = HEX_COLOUR.exec(text);
    if (hex) {
      const full = '#' + (hex[1].length === 3 ? hex[1].replace(/./g, (c) => c + c) : hex[1]);
      return { fg: full, bg: full + '22' };
    }
    const rgb = RGB_COLOUR.exec(text);
    if (rgb && rgb.slice(1).every((c) => Number(c) <= 255)) {
      const parts = rgb.slice(1).map(Number).join(', ');
      return { fg: 'rgb(' + parts + ')', bg: 'rgba(' + parts + ', 0.133)' };
    }
    return { fg: '#888888', bg: '#88888822' };
  }

  function BizAvatar({ biz, size = 30 }) {
    const b = biz || {};
    const colours = avatarColours(b.color);
    return (
      <div
        className="biz-avatar"
        style={{ width: size, height: size, background: colours.bg, color: colours.fg, fontSize: size * 0.42 }}
      >
        <bdi>{b.short}</bdi>
      </div>
    );
  }

  const ROLE_LABEL = {
    brand_ops: 'Brand Ops',
    finance: 'Finance team',
    bexta: 'Bexta admin',
    admin: 'Murva admin',
  };

  const roleLabel = (role) => ROLE_LABEL[role] || role;

  // ---- Account menu and profile -------------------------------------------------------------

  function initials(name) {
    const text = typeof name === 'string' ? name : '';
    return text ? text.slice(0, 2).toUpperCase() : '?';
  }

  function ProfileModal({ user, onClose, back }) {
    useEscape(onClose);
    const box = useRef(null);
    useDialogFocus(box, back);
    const company = user.company_name || user.business_name;
    const rows = [
      ['Name', user.name],
      ['Email', user.email],
      ['Role', user.role ? roleLabel(user.role) : ''],
      ['Company', company],
    ].filter(([, value]) => value);
    return (
      <div
        className="am-overlay"
        onMouseDown={(e) => {
          if (e.target === e.currentTarget) onClose();
        }}
      >
        <div
          ref={box}
          className="card card-pad profile-card"
          role="dialog"
          aria-modal="true"
          aria-label="Profile"
          tabIndex={-1}
        >
          <div className="row">
            <div className="section-title grow m0">
              Profile
            </div>
            <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
              <Ic.x />
            </button>
          </div>
          <div className="mt12">
            {rows.map(([label, value]) => (
              <div key={label} className="row profile-row">
                <span className="tiny text2">
                  {label}
                </span>
                <span className="semi">{value}</span>
              </div>
            ))}
          </div>
        </div>
      </div>
    );
  }

  // Escape closes the open menu (as the menu's own layer, over the screen's) and hands the focus
  // back to its chip.
  function MenuEscape({ onClose }) {
    useEscape(onClose);
    return null;
  }

  function AccountMenu({ user, logout }) {
    const [open, setOpen] = useState(false);
    const [profileOpen, setProfileOpen] = useState(false);
    const wrap = useRef(null);
    const chip = useRef(null);

    useEffect(() => {
      if (!open) return undefined;
      const onDown = (e) => {
        if (wrap.current && !wrap.current.contains(e.target)) setOpen(false);
      };
      document.addEventListener('mousedown', onDown);
      return () => document.removeEventListener('mousedown', onDown);
    }, [open]);

    const u = user || {};
    // Only the finance workspace has a team view; brand operations has its settings tab.
    const team = u.role === 'finance';
    const settings = u.role === 'finance' || u.role === 'brand_ops';
    const nav = (detail) => () => {
      setOpen(false);
      window.dispatchEvent(new CustomEvent('murva-nav', { detail }));
    };

    return (
      <div className="am-wrap" ref={wrap}>
        <button
          ref={chip}
          type="button"
          className="am-chip"
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          <span className="am-av">{initials(u.name)}</span>
          <span className="am-name">{u.name}</span>
          <Ic.chevron className={'chev' + (open ? ' chev-open' : '')} />
        </button>
        {open ? (
          <div className="am-menu" role="menu">
            <MenuEscape
              onClose={() => {
                setOpen(false);
                if (chip.current) chip.current.focus();
              }}
            />
            <div className="am-head">
              <div className="am-head-name">{u.name}</div>
              <div className="am-head-sub">{u.email || ''}</div>
              <div className="am-head-role">{roleLabel(u.role)}</div>
            </div>
            <button
              type="button"
              className="am-item"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                setProfileOpen(true);
              }}
            >
              Profile
            </button>
            {team ? (
              <button type="button" className="am-item" role="menuitem" onClick={nav('team')}>
                Team
              </button>
            ) : null}
            {settings ? (
              <button type="button" className="am-item" role="menuitem" onClick={nav('notif')}>
                Settings
              </button>
            ) : null}
            <div className="am-div" />
            <button
              type="button"
              className="am-item am-item-out"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                logout();
              }}
            >
              Log out
            </button>
          </div>
        ) : null}
        {profileOpen ? <ProfileModal user={u} onClose={() => setProfileOpen(false)} back={chip} /> : null}
      </div>
    );
  }

  function AppHeader({ sub, who, right, store }) {
    let identity = null;
    if (store && store.user) {
      identity = <AccountMenu user={store.user} logout={store.logout} store={store} />;
    } else if (who) {
      identity = (
        <div className="who">
          <span className="avatar">{who.av}</span>
          <div className="who-meta">
            <b>{who.name}</b>
            {who.role}
          </div>
        </div>
      );
    }
    return (
      <header className="appHeader">
        <div className="brand">
          <span className="logo">Murva AI</span>
          {sub && <span className="sub">{sub}</span>}
        </div>
        <div className="spacer" />
        {store && <TallyStatusPill presence={store.presence} />}
        {right}
        {identity}
      </header>
    );
  }

  function Tabs({ items, active, onChange }) {
    return (
      <nav className="tabs" role="tablist">
        {(items || []).map((it) => (
          <button
            type="button"
            key={it.id}
            role="tab"
            aria-selected={it.id === active}
            className={'tab' + (it.id === active ? ' on' : '')}
            onClick={() => onChange && onChange(it.id)}
          >
            {it.label}
            {it.count !== undefined && it.count !== null && (
              <span className="tcount">{it.count}</span>
            )}
          </button>
        ))}
      </nav>
    );
  }

  // ---- Settings and history -----------------------------------------------------------------

  function NotificationSettings() {
    const [items, setItems] = useState(null);
    const [failed, setFailed] = useState(false);
    const [attempt, setAttempt] = useState(0);

    useEffect(() => {
      let alive = true;
      setFailed(false);
      api.get('/api/notifications/me').then(
        (answer) => {
          if (alive) setItems((answer && answer.items) || []);
        },
        (e) => {
          console.warn('notification settings load failed', e);
          if (alive) setFailed(true);
        },
      );
      return () => {
        alive = false;
      };
    }, [attempt]);

    async function toggle(item, enabled) {
      try {
        const answer = await api.put('/api/notifications/me', {
          notif_type: item.notif_type,
          enabled,
        });
        if (answer && Array.isArray(answer.items)) setItems(answer.items);
      } catch (e) {
        // The switch stays as it was.
      }
    }

    if (items === null) {
      if (!failed) return <div className="empty">Loading…</div>;
      return (
        <div className="empty">
          <div className="e-t">Couldn't load your notification settings.</div>
          <button
            type="button"
            className="btn btn-sm mt12"
            onClick={() => setAttempt((n) => n + 1)}
          >
            <Ic.refresh />
            Try again
          </button>
        </div>
      );
    }
    return (
      <div>
        <div className="page-head">
          <div>
            <h1 className="ph-title">Notifications</h1>
            <div className="ph-sub">
              Choose which emails you receive. Some may be turned off by your Murva administrator.
            </div>
          </div>
        </div>
        <div className="card">
          {items.length === 0 && (
            <div className="biz-card notif-add">No notification settings for your role.</div>
          )}
          {items.map((it) => (
            <div key={it.notif_type} className="biz-card">
              <span className="k-ic notif-add-ic">
                <Ic.mail />
              </span>
              <div className="grow">
                <div className="biz-name">{it.label}</div>
                <div className="biz-meta">
                  {it.locked
                    ? 'Turned off by your Murva administrator'
                    : 'Email me when this happens'}
                </div>
              </div>
              <label className={'switch' + (it.locked ? ' switch-locked' : '')}>
                <input
                  type="checkbox"
                  aria-label={'Email me: ' + it.label}
                  checked={Boolean(it.enabled && it.allowed)}
                  disabled={Boolean(it.locked)}
                  onChange={(e) => toggle(it, e.target.checked)}
                />
                <span className="track" />
                <span className="knob" />
              </label>
            </div>
          ))}
        </div>
      </div>
    );
  }

  function fmtEventTime(iso) {
    if (!iso) return '';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return '';
    return d.toLocaleString(undefined, {
      month: 'short',
      day: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
    });
  }

  const _DIFF_HIDE = [
    'via',
    'provider',
    'finance_try',
    'kind',
    'attempt',
    'exception_id',
    'resolved',
    'voucher',
  ];

  const diffKey = (key) =>
    key
      .replace(/_/g, ' ')
      .split(' ')
      .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
      .join(' ');

  function diffValue(v) {
    if (blank(v)) return '∅';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }

  function DiffView({ diff }) {
    if (!isRecord(diff)) return null;
    const entries = Object.entries(diff).filter(([k]) => !_DIFF_HIDE.includes(k));
    if (!entries.length) return null;
    return (
      <div className="diff-list">
        {entries.map(([k, v]) => {
          const change = isRecord(v) && ('from' in v || 'to' in v);
          return (
            <div key={k} className="diff-line">
              <bdi className="muted-text">{diffKey(k)}</bdi>
              <span className="muted-text">{': '}</span>
              {change ? (
                <>
                  <bdi className="diff-old">{diffValue(v.from)}</bdi>
                  <span className="diff-arrow">→</span>
                  <bdi className="semi">{diffValue(v.to)}</bdi>
                </>
              ) : (
                <bdi className="semi">{diffValue(v)}</bdi>
              )}
            </div>
          );
        })}
      </div>
    );
  }

  // Service texts in one line, each isolated (a stray right-to-left mark in one cannot turn
  // the rest of the line around), joined by " · "; a missing one (no role, a time that does not
  // parse) leaves no stray separator. The empty text when none is there.
  // A service text with every direction embedding, override or isolate it opens closed at its
  // end. An isolating element should already stop them there, but an engine that lets an open
  // override run on would turn the rest of the line around.
  function bidiClosed(value) {
    const text = String(value);
    if (!/[\u202a-\u202e\u2066-\u2069]/.test(text)) return text;
    const open = [];
    for (const ch of text) {
      if ('\u202a\u202b\u202d\u202e'.includes(ch)) open.push('\u202c');
      else if ('\u2066\u2067\u2068'.includes(ch)) open.push('\u2069');
      else if (ch === '\u202c' && open.length && open[open.length - 1] === '\u202c') open.pop();
      else if (ch === '\u2069' && open.includes('\u2069')) open.length = open.lastIndexOf('\u2069');
    }
    return text + open.reverse().join('');
  }

  // A service text isolated from the line around it.
  const Iso = ({ children }) => <bdi>{blank(children) ? children : bidiClosed(children)}</bdi>;

  function joinIsolated(parts, sep = ' · ') {
    const shown = parts.filter((p) => !blank(p));
    if (!shown.length) return '';
    return shown.map((p, i) => (
      <React.Fragment key={i}>
        {i > 0 && sep}
        <Iso>{p}</Iso>
      </React.Fragment>
    ));
  }

  const MetaLine = ({ parts }) => <div className="tl-meta">{joinIsolated(parts)}</div>;

  function EventHistory({ events, title, max }) {
    if (!events) return null;
    let list = events.slice().reverse();
    if (typeof max === 'number') list = list.slice(0, max);
    return (
      <div className="card card-pad">
        <div className="section-title">{title || 'History'}</div>
        {list.length === 0 ? (
          <div className="tiny muted-text">
            No recorded events yet.
          </div>
        ) : (
          <div className="timeline">
            {list.map((ev, i) => {
              const transition = !blank(ev.from) && !blank(ev.to);
              return (
                <div key={ev.id === undefined ? i : ev.id} className="tl-item">
                  <div className="tl-rail">
                    <span className="tl-dot" />
                    <span className="tl-line" />
                  </div>
                  <div className="tl-body">
                    <div className="tl-t">
                      <bdi>{ev.label}</bdi>
                      {transition && ev.from !== ev.to && (
                        <span className="ev-transition">
                          <bdi>{ev.from}</bdi>
                          {' → '}
                          <bdi>{ev.to}</bdi>
                        </span>
                      )}
                    </div>
                    <MetaLine parts={[ev.actor, ev.roleLabel, fmtEventTime(ev.ts)]} />
                    <DiffView diff={ev.diff} />
                    {!blank(ev.comment) && !transition && (
                      <div className="tiny mt4 muted-text">
                        {ev.comment}
                      </div>
                    )}
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </div>
    );
  }

  // ---- Editing ------------------------------------------------------------------------------

  function InlineEdit({ value, onSave, placeholder, multiline, className, disabled }) {
    const saved = blank(value) ? '' : String(value);
    const [text, setText] = useState(saved);
    useEffect(() => setText(saved), [saved]);
    const commit = () => {
      if (text === saved || !onSave) return;
      // Kept as sent, so leaving the field again does not send the same text twice.
      const trimmed = text.trim();
      setText(trimmed);
      onSave(trimmed);
    };
    const props = {
      className: 'tv-edit-inp' + (className ? ' ' + className : ''),
      value: text,
      placeholder,
      disabled,
      onChange: (e) => setText(e.target.value),
      onBlur: commit,
    };
    if (multiline) return <textarea rows={2} {...props} />;
    return (
      <input
        {...props}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            e.currentTarget.blur();
          }
        }}
      />
    );
  }

  // ---- Celebration --------------------------------------------------------------------------

  const CONFETTI_COLOURS = ['#c5e063', '#8bbf3f', '#e0b34a', '#5aa9e6', '#e06a5a', '#7d5ae0'];

  function Confetti() {
    // Drawn once per showing, so a re-render does not make the pieces jump.
    const bits = useMemo(
      () =>
        Array.from({ length: 40 }, (_, i) => {
          const width = 6 + Math.random() * 6;
          return {
            background: CONFETTI_COLOURS[i % 6],
            left: Math.random() * 100 + '%',
            animationDelay: Math.random() * 0.3 + 's',
            animationDuration: 1.7 + Math.random() * 1.3 + 's',
            '--rot': Math.random() * 360 + 'deg',
            width,
            height: width * 0.45,
          };
        }),
      [],
    );
    return (
      <div className="confetti" aria-hidden="true">
        {bits.map((style, i) => (
          <span key={i} className="confetti-bit" style={style} />
        ))}
      </div>
    );
  }

  // ---- SLA countdown and escalation ---------------------------------------------------------

  // One interval for every live pill on the page, set only while one counts and the page is
  // shown: a timer that fires for nothing still wakes the page. A pill draws again only when
  // what it shows has changed: most show minutes, and a draw each second made garbage and work
  // for nothing.
  const _clockSubs = new Set();
  let _clockTimer = null;

  function _clockTick() {
    for (const fn of Array.from(_clockSubs)) {
      try {
        fn();
      } catch (e) {
        // One subscriber's failure must not stop the others.
      }
    }
  }

  function _setClock() {
    const wanted = _clockSubs.size > 0 && !document.hidden;
    if (wanted && _clockTimer === null) {
      _clockTimer = setInterval(_clockTick, 1000);
    } else if (!wanted && _clockTimer !== null) {
      clearInterval(_clockTimer);
      _clockTimer = null;
    }
  }
  document.addEventListener('visibilitychange', _setClock);

  // `shown()` is what the caller draws from the clock now, as a text; a tick that leaves it
  // unchanged draws nothing.
  function useNow(active, shown) {
    const [, setTick] = useState(0);
    const read = useRef(shown);
    const drawn = useRef(null);
    read.current = shown;
    drawn.current = active ? shown() : null;
    useEffect(() => {
      if (!active) return undefined;
      const bump = () => {
        if (read.current() !== drawn.current) setTick((n) => (n + 1) % 1e9);
      };
      _clockSubs.add(bump);
      _setClock();
      return () => {
        _clockSubs.delete(bump);
        _setClock();
      };
    }, [active]);
    return Date.now();
  }

  function fmtDur(secs) {
    let s = Math.round(Number(secs) || 0);
    if (s < 0) s = 0;
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const r = s % 60;
    if (h >= 1) return h + 'h ' + String(m).padStart(2, '0') + 'm';
    return m + ':' + String(r).padStart(2, '0');
  }

  // Made on first use: building a formatter costs the page's start several milliseconds.
  let _timeFormat = null;

  function _localTime(iso) {
    try {
      _timeFormat ||= new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
      return _timeFormat.format(new Date(iso));
    } catch (e) {
      return '';
    }
  }

  // The SLA figures are true at the service's `serverNow`. How far the service clock runs from
  // this device's is read when a `serverNow` is first seen, so a device clock that is off
  // does not move the countdown. A record drawn some time after it arrived reads the offset
  // short, so the largest reading of the last minute counts; older readings lapse in case the
  // device clock was set meanwhile.
  const _offsets = new Map(); // serverNow text -> {at: device ms when first seen, offset: ms}
  const OFFSETS_KEPT = 32;
  const OFFSET_LIFE_MS = 60000;

  function _secondsSince(serverNow) {
    const at = Date.parse(serverNow);
    if (!Number.isFinite(at)) return 0;
    const now = Date.now();
    if (!_offsets.has(serverNow)) {
      _offsets.set(serverNow, { at: now, offset: at - now });
      if (_offsets.size > OFFSETS_KEPT) _offsets.delete(_offsets.keys().next().value);
    }
    let offset = -Infinity;
    let newest = null;
    for (const reading of _offsets.values()) {
      if (now - reading.at <= OFFSET_LIFE_MS) offset = Math.max(offset, reading.offset);
      newest = reading;
    }
    if (offset === -Infinity) offset = newest.offset;
    return (now + offset - at) / 1000;
  }

  // What a counting pill shows at this moment: its class, figure and runway (null without one).
  function _slaFace(doc, compact) {
    const sla = doc.sla;
    const since = _secondsSince(sla.serverNow);
    if (sla.state === 'breached') {
      const over = Math.max(0, Math.round((Number(sla.overdueSeconds) || 0) + since));
      const text = fmtDur(over) + ' over' + (doc.escalationCount > 0 ? ' · escalated' : '');
      return { cls: 'sla-over', text, bar: null };
    }
    // Rounded once, so the colour and the figure agree at the threshold.
    const left = Math.max(0, Math.round((Number(sla.remainingSeconds) || 0) - since));
    const total = Number(sla.totalSeconds) || 0;
    const used = total > 0 ? Math.min(1, Math.max(0, 1 - left / total)) : 0;
    return {
      cls: left <= 1800 ? 'sla-warn' : 'sla-run',
      text: fmtDur(left) + ' left',
      bar: compact ? null : (used * 100).toFixed(1) + '%',
    };
  }

  function SlaTimer({ doc, compact }) {
    const sla = doc && doc.sla;
    const live =
      Boolean(sla) && (sla.state === 'running' || sla.state === 'breached') && !sla.paused;
    useNow(live, () => {
      const face = _slaFace(doc, compact);
      return face.cls + ' ' + face.text + ' ' + face.bar;
    });
    const counting =
      Boolean(sla) && sla.state !== 'cancelled' && sla.state !== 'handed_off' && !sla.paused;
    const face = counting ? _slaFace(doc, compact) : null;
    // Overdue pills pulse, paused or not, and so do those near their deadline.
    useMotion('sla', Boolean(sla) && (sla.state === 'breached' || (counting && face.cls !== 'sla-run')));
    if (!sla || sla.state === 'cancelled') return null;
    if (sla.state === 'handed_off') {
      return (
        <span className="sla sla-done" title="Murva delivered this to Finance's review queue">
          <Ic.check />
          {blank(sla.handoffSeconds) ? 'Handed off' : 'Handed off in ' + fmtDur(sla.handoffSeconds)}
        </span>
      );
    }
    const title =
      'Uploaded ' +
      _localTime(sla.startAt) +
      ' · due ' +
      _localTime(sla.deadlineAt) +
      ' (Murva 3h SLA, 9am–9pm)';
    const breached = sla.state === 'breached';
    if (sla.paused) {
      return (
        <span className={'sla ' + (breached ? 'sla-over' : 'sla-paused')} title={title}>
          <Ic.moon />
          {(breached ? 'Overdue · ' : '') +
            'Paused · resumes ' +
            (blank(sla.nextResumeAt) ? '9:00 AM' : _localTime(sla.nextResumeAt))}
        </span>
      );
    }
    return (
      <span className={'sla ' + face.cls} title={title}>
        <Ic.clock />
        {face.text}
        {face.bar !== null && (
          <span className="sla-bar">
            <span className="sla-bar-fill" style={{ width: face.bar }} />
          </span>
        )}
      </span>
    );
  }

  function EscalationBadge({ count }) {
    if (!count) return null;
    return (
      <span
        key={count}
        className="esc-badge"
        title={
          'Escalated ' +
          count +
          ' time' +
          (count > 1 ? 's' : '') +
          ' — clients want this prioritised'
        }
      >
        <Ic.bell width={12} height={12} />
        {count}
      </span>
    );
  }

  function EscalateButton({ doc, onEscalate }) {
    const [sent, setSent] = useState(false);
    const timer = useRef(null);
    useEffect(() => () => clearTimeout(timer.current), []);

    const [click, busy] = useGuardedAction(async () => {
      if (sent) return;
      try {
        const result = await onEscalate(doc.id);
        if (result) {
          setSent(true);
          timer.current = setTimeout(() => setSent(false), 4000);
        }
      } catch (e) {
        // The store's toast tells the user; the button stays.
      }
    });

    if (sent) {
      return (
        <span className="sla sla-done">
          <Ic.check />
          Notified
        </span>
      );
    }
    return (
      <button
        type="button"
        className="btn btn-sm btn-escalate"
        disabled={busy()}
        onClick={() => click()}
        title="Nudge Murva to prioritise this overdue note"
      >
        <Ic.bell />
        {busy() ? 'Notifying…' : 'Notify Murva'}
      </button>
    );
  }

  // ---- Tally gate ---------------------------------------------------------------------------

  function gateTexts(status, company) {
    switch (status) {
      case 'wrong_company':
        return {
          title: 'Tally has a different company open',
          msg: `Your Tally computer needs ${company} open to generate a credit note. Switch to ${company} in TallyPrime.`,
          pill: 'Wrong company open',
        };
      case 'tally_offline':
        return {
          title: "TallyPrime isn't open",
          msg: `The Murva app is running, but TallyPrime is closed on your Tally computer. Open Tally and load ${company} to continue.`,
          pill: 'Tally not open',
        };
      case 'another_device':
        return {
          title: 'Another device is serving Tally',
          msg: `Another computer is currently connected to ${company}. Use that one, or close Murva there and recheck.`,
          pill: 'Another device',
        };
      default:
        return {
          title: "Tally isn't connected",
          msg: `Generating a credit note needs Tally open and connected. Open the Murva app on your ${company} Tally computer, then recheck.`,
          pill: 'Tally offline',
        };
    }
  }

  // Fails open: without a bound presence nothing is gated; the service has the last word.
  function tallyGate(presence) {
    if (!presence || presence.bound !== true) return { ready: true, known: false, status: null };
    const status = blank(presence.status)
      ? presence.online === true
        ? 'in_sync'
        : 'offline'
      : presence.status;
    if (status === 'in_sync') return { ready: true, known: true, status };
    return {
      ready: false,
      known: true,
      status,
      ...gateTexts(status, presence.company_name || 'your company'),
    };
  }

  function TallyStatusPill({ presence }) {
    const gate = tallyGate(presence);
    if (!gate.known) return null;
    if (gate.ready) {
      return (
        <Badge tone="green" title="Tally is open and connected">
          Tally connected
        </Badge>
      );
    }
    return (
      <Badge tone="amber" spin title={gate.msg}>
        {gate.pill}
      </Badge>
    );
  }

  // `text` with each occurrence of the service text `value` isolated.
  function isolateIn(text, value) {
    if (blank(value)) return text;
    return text.split(value).map((piece, i) => (
      <React.Fragment key={i}>
        {i > 0 && <bdi>{value}</bdi>}
        {piece}
      </React.Fragment>
    ));
  }

  function TallyGateBanner({ presence, onRecheck }) {
    const [recheck, busy] = useGuardedAction(async () => {
      try {
        await onRecheck();
      } catch (e) {
        // A failed recheck only ends the checking state.
      }
    });
    const checking = busy();
    const gate = tallyGate(presence);
    useMotion('gate', gate.known && !gate.ready);
    if (!gate.known || gate.ready) return null;

    return (
      <div className="tally-gate" role="status">
        <span className="tg-ic">
          <Ic.plug width={16} height={16} />
        </span>
        <div className="tg-body">
          <div className="tg-title">{gate.title}</div>
          <div className="tg-msg">{isolateIn(gate.msg, presence.company_name)}</div>
        </div>
        {onRecheck && (
          <button
            type="button"
            className="btn btn-sm tg-btn"
            disabled={checking}
            onClick={() => recheck()}
            title="Check the Tally connection again now"
          >
            <Ic.refresh />
            {checking ? 'Checking…' : 'Recheck now'}
          </button>
        )}
      </div>
    );
  }

  // A row's "Generate Credit Note" under the gate. The tooltip sits on a wrapper: a disabled
  // button takes no pointer (the stylesheet turns its pointer events off), so a title of its
  // own would never show why it is disabled.
  function GenerateButton({ gate, busy, onGenerate }) {
    const title = gate.ready
      ? 'Generate this credit note'
      : gate.msg || 'Requires Tally open and connected';
    return (
      <span className="gen-wrap" title={title}>
        <button
          type="button"
          className="btn btn-sm btn-primary"
          disabled={busy || !gate.ready}
          onClick={onGenerate}
        >
          {gate.ready ? <Ic.bolt /> : <Ic.plug />}
          {busy ? 'Generating…' : 'Generate Credit Note'}
        </button>
      </span>
    );
  }

  // ---- Credit-note preview ------------------------------------------------------------------

  const EDITABLE_STATES = ['DRAFT', 'PENDING_APPROVAL', 'IN_EXCEPTION'];
  const LEG_POOL = {
    party: 'party',
    sales_return: 'sales',
    igst: 'igst',
    cgst: 'cgst',
    sgst: 'sgst',
  };
  // What a screen reader calls each ledger picker.
  const LEG_NAMES = {
    party: 'Party ledger',
    sales_return: 'Sales-return ledger',
    igst: 'IGST ledger',
    cgst: 'CGST ledger',
    sgst: 'SGST ledger',
  };
  const STAMP = /\s*\[MURVA:[^\]]*\]/g;
  const NO_CN = '—';

  // A date the picker can mean: a real calendar day in a year someone would book in.
  function plausibleDate(value) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value || '');
    if (!m) return false;
    const year = Number(m[1]);
    const day = new Date(Date.UTC(year, Number(m[2]) - 1, Number(m[3])));
    return year >= 1900 && year <= 2099 && day.toISOString().slice(0, 10) === value;
  }

  // The API helper's fallback message ends in "-> <status>"; that is no text for a user.
  function saveError(e) {
    const msg = e && typeof e.message === 'string' ? e.message : '';
    const cut = msg.lastIndexOf('->');
    const rest = (cut === -1 ? msg : msg.slice(cut + 2).replace(/^\s*\d+/, '')).trim();
    return rest || "Couldn't save this change.";
  }

  function voucherFigures(d, a) {
    const legs = (a && a.legs) || [];
    const partyLeg = legs.find((l) => l.is_party === true) || null;
    const ccLeg = legs.find((l) => !blank(l.cost_centre));
    let items;
    if (a && a.lines && a.lines.length) {
      items = a.lines.map((l) => ({
        name: l.name,
        qty: l.qty,
        unit: l.unit,
        rate: l.rate,
        amount: l.amount,
      }));
    } else if (a && a.inventory && a.inventory.length) {
      items = a.inventory.map((l) => ({
        name: l.stock_item,
        qty: l.qty,
        unit: l.unit,
        rate: l.rate,
        amount: l.amount,
      }));
    } else {
      items = (d.lines || []).map((l) => ({
        name: l.tallyItem || l.desc,
        qty: l.qty,
        unit: l.unit,
        rate: l.rate,
        amount: lineAmount(l),
      }));
    }
    let taxes = [];
    if (a && a.taxes && a.taxes.length) taxes = a.taxes;
    else if (d.taxes && d.taxes.length) taxes = d.taxes;
    else if (Number(d.tax)) taxes = [{ label: 'GST', value: d.tax }];
    const numbering = (a && a.numbering) || {};
    return {
      legs,
      partyLeg,
      partyName: (partyLeg && partyLeg.ledger) || d.vendor || '—',
      gstin: (a && a.party_gstin) || d.gstin,
      consignee: d.consigneeAddress,
      bill: (a && a.against_invoice) || d.invoice,
      costCentre: ccLeg ? ccLeg.cost_centre : '',
      number:
        (a && a.voucher_number) || numbering.number || (d.cnNo && d.cnNo !== NO_CN ? d.cnNo : ''),
      items,
      taxes,
      total: a && !blank(a.total) ? a.total : d.amount,
      totalQty: items.reduce((s, it) => s + (Number(it.qty) || 0), 0),
      balance: legs.reduce((s, l) => s + (l.side === 'Dr' ? 1 : -1) * (Number(l.amount) || 0), 0),
      blocked: Boolean(a) && !blank(a.outcome) && a.outcome !== 'VOUCHER',
    };
  }

  // The editing of a draft note: the ledger choices, the save in flight and its error, the rules
  // a save proposed, and what the date field and a ledger show while their change is saved.
  function useVoucherEdits({ d, docId, canEdit, onSaved }) {
    const [options, setOptions] = useState(null);
    const [saving, setSaving] = useState(false);
    const [error, setError] = useState('');
    const [chips, setChips] = useState([]);
    const [dateText, setDateText] = useState(d.docDate || '');
    const [pickedLeg, setPickedLeg] = useState(null);
    const dateKeyed = useRef(false);
    const dateSent = useRef(null);

    useEffect(() => {
      setOptions(null);
      if (!canEdit) return undefined;
      let alive = true;
      api.get(apiPath('/api/credit-notes/', docId, '/ledger-options')).then(
        (answer) => {
          if (alive && isRecord(answer)) setOptions(answer);
        },
        () => {
          // Without options every ledger stays plain text.
        },
      );
      return () => {
        alive = false;
      };
    }, [canEdit, docId]);

    // Chips and errors belong to the note they were raised on.
    useEffect(() => {
      setChips([]);
      setError('');
    }, [docId]);

    useEffect(() => {
      setDateText(d.docDate || '');
      dateSent.current = null;
    }, [d.docDate]);

    async function save(change, undo) {
      setSaving(true);
      setError('');
      try {
        const answer = await api.put(apiPath('/api/credit-notes/', docId, '/draft-edit'), change);
        const proposed =
          answer && Array.isArray(answer.proposed_rules) ? answer.proposed_rules : [];
        setChips(proposed.map((r) => ({ id: r.id, note: r.note, done: false, busy: false })));
        onSaved(answer);
      } catch (e) {
        setError(saveError(e));
        if (undo) undo();
      } finally {
        setSaving(false);
      }
    }

    function saveDate(value) {
      dateSent.current = value;
      save({ cn_date: value }, () => {
        dateSent.current = null;
        setDateText(d.docDate || '');
      });
    }

    function onDateKey(e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        e.currentTarget.blur();
      } else if (e.key !== 'Tab') {
        dateKeyed.current = true;
      }
    }

    function onDateChange(e) {
      const value = e.target.value;
      setDateText(value);
      // A typed date waits for the field to be left: every digit of a year changes the value.
      if (!dateKeyed.current && value && value !== d.docDate && plausibleDate(value))
        saveDate(value);
    }

    function onDateBlur() {
      dateKeyed.current = false;
      if (dateText && dateText !== (d.docDate || '') && dateText !== dateSent.current)
        saveDate(dateText);
    }

    function pickLedger(leg, ledger, isParty) {
      if (ledger === leg.ledger) return;
      setPickedLeg({ leg, ledger });
      const change = isParty
        ? { party_ledger: ledger }
        : { leg_line_no: leg.line_no, leg_ledger: ledger };
      save(change).then(() => setPickedLeg(null));
    }

    async function confirmRule(chip) {
      const mark = (fields) =>
        setChips((list) => list.map((c) => (c.id === chip.id ? { ...c, ...fields } : c)));
      mark({ busy: true });
      try {
        await api.post(apiPath('/api/feedback-rules/', chip.id, '/confirm'));
        mark({ done: true, busy: false });
      } catch (e) {
        mark({ busy: false });
        setError("Couldn't save that rule — try again from the edit.");
      }
    }

    const dropRule = (chip) => setChips((list) => list.filter((c) => c.id !== chip.id));

    return {
      options,
      saving,
      error,
      chips,
      dateText,
      pickedLeg,
      save,
      onDateKey,
      onDateChange,
      onDateBlur,
      pickLedger,
      confirmRule,
      dropRule,
    };
  }

  function VoucherBlocked({ a }) {
    return (
      <div className="tv-block">
        <Ic.shield />
        <span>
          <b>
            {'Not postable yet — '}
            <bdi>{a.outcome}</bdi>.
          </b>{' '}
          {a.detail ||
            'Ledger names are assigned once Tally is connected and the binding is confirmed.'}
        </span>
      </div>
    );
  }

  function VoucherHead({ d, f, canEdit, edits }) {
    return (
      <div className="tv-head">
        <div className="row gap12 tv-head-main">
          <span className="tv-badge">Credit Note</span>
          {canEdit ? (
            <span className="tv-no row gap6">
              No.
              <InlineEdit
                value={f.number}
                placeholder="CN number"
                className="tv-no-inp"
                disabled={edits.saving}
                onSave={(v) => edits.save({ voucher_number: v })}
              />
            </span>
          ) : (
            f.number && <span className="tv-no">{'No. ' + f.number}</span>
          )}
          {f.bill && (
            <span className="tiny">
              against original bill <span className="mono">{f.bill}</span>
            </span>
          )}
        </div>
        {canEdit ? (
          <input
            type="date"
            className="tv-edit-inp tv-date-inp"
            title="Credit-note date — this is what posts to Tally"
            aria-label="Credit-note date"
            value={edits.dateText}
            disabled={edits.saving}
            onKeyDown={edits.onDateKey}
            onChange={edits.onDateChange}
            onBlur={edits.onDateBlur}
          />
        ) : (
          <span className="tv-date">{d.docDate || d.fetched}</span>
        )}
      </div>
    );
  }

  function VoucherEditBar({ edits }) {
    return (
      <div className="tv-edit-bar">
        <span>
          {edits.saving
            ? 'Saving…'
            : 'Editable — date, ledgers, narration & number update the Tally XML below.'}
        </span>
        {edits.error && <span className="tv-edit-err">{edits.error}</span>}
      </div>
    );
  }

  // The rules a save proposed, each to keep for the brand or for this document only.
  function RuleChips({ edits }) {
    return (
      <div className="tv-rules tv-rules-list">
        {edits.chips.map((chip) =>
          chip.done ? (
            <div key={chip.id}>
              {'✓ Murva will remember: '}
              <b>{chip.note}</b>
            </div>
          ) : (
            <div key={chip.id} className="row gap8 wrap">
              <span>
                {'Remember for this brand — '}
                <b>{chip.note}</b>?
              </span>
              <button
                type="button"
                className="btn btn-sm"
                disabled={chip.busy}
                onClick={() => edits.confirmRule(chip)}
              >
                Yes, always
              </button>
              <button type="button" className="btn btn-sm btn-ghost" onClick={() => edits.dropRule(chip)}>
                Just this document
              </button>
            </div>
          ),
        )}
      </div>
    );
  }

  // The party and the debit note; joined to the consignee below it when there is one.
  function VoucherParty({ d, f, joined }) {
    return (
      <div className={'tv-party' + (joined ? ' tv-party-joined' : '')}>
        <div>
          <span className="tv-k">Party A/c name</span>
          <div className="tv-party-name">{f.partyName}</div>
          {f.gstin && <div className="mono tv-gstin">{'GSTIN ' + f.gstin}</div>}
        </div>
        <div>
          {f.costCentre && (
            <div className="mb8">
              <span className="tv-k">Cost Centre / Classes</span>
              <div>{f.costCentre}</div>
            </div>
          )}
          <span className="tv-k">Debit note</span>
          <div className="mono">{d.dnNo}</div>
        </div>
      </div>
    );
  }

  function VoucherConsignee({ f, canEdit, edits }) {
    return (
      <div className="tv-consignee">
        <span className="tv-k">Consignee (ship-to) address</span>
        {canEdit ? (
          <InlineEdit
            multiline
            value={f.consignee}
            placeholder="Ship-to address — leave blank to use the party's billing address"
            disabled={edits.saving}
            onSave={(v) => edits.save({ consignee_address: v })}
          />
        ) : (
          <div className="tv-consignee-text">{f.consignee}</div>
        )}
      </div>
    );
  }

  function VoucherItems({ f }) {
    return (
      <div className="tv-col">
        <table className="tv-tbl">
          <thead>
            <tr>
              <th>Name of Item</th>
              <th className="num">Qty</th>
              <th className="num">Rate</th>
              <th>per</th>
              <th className="num">Amount</th>
            </tr>
          </thead>
          <tbody>
            {f.items.map((it, i) => (
              <tr key={i}>
                <td>
                  <div className="tv-item-name mono">{it.name}</div>
                </td>
                <td className="num">{it.qty}</td>
                <td className="num">{fmtINR(it.rate)}</td>
                <td>{it.unit}</td>
                <td className="num">{fmtINR(it.amount)}</td>
              </tr>
            ))}
            {f.taxes.map((t, i) => (
              <tr key={'tax' + i} className="tv-tax">
                <td colSpan={4}>{t.label}</td>
                <td className="num">{fmtINR(t.value)}</td>
              </tr>
            ))}
          </tbody>
          <tfoot>
            <tr>
              <td>{f.totalQty ? f.totalQty + ' ' + ((f.items[0] && f.items[0].unit) || '') : ''}</td>
              <td colSpan={3} className="num tv-total-k">
                Total
              </td>
              <td className="num tv-total-v">{fmtINR(f.total)}</td>
            </tr>
          </tfoot>
        </table>
      </div>
    );
  }

  // A leg's ledger: a choice among the options of its kind while the note can be edited.
  function LedgerCell({ leg, f, canEdit, edits }) {
    const key = LEG_POOL[leg.role];
    const choices = edits.options && key && Array.isArray(edits.options[key]) ? edits.options[key] : [];
    if (!canEdit || !choices.length) return leg.ledger;
    const isParty = leg === f.partyLeg;
    const names = choices.map((c) => c.name);
    const picked = edits.pickedLeg;
    const shown = picked && picked.leg === leg ? picked.ledger : leg.ledger;
    return (
      <select
        className="tv-edit-sel"
        aria-label={LEG_NAMES[leg.role] || 'Ledger'}
        value={shown}
        disabled={edits.saving}
        onChange={(e) => edits.pickLedger(leg, e.target.value, isParty)}
      >
        {!names.includes(leg.ledger) && <option value={leg.ledger}>{leg.ledger}</option>}
        {choices.map((c, i) => (
          <option key={i} value={c.name}>
            {c.name}
          </option>
        ))}
      </select>
    );
  }

  function VoucherLedger({ f, canEdit, edits }) {
    const balanced = Math.abs(f.balance) < 0.01;
    return (
      <div className="tv-col">
        <table className="tv-tbl tv-ledger">
          <thead>
            <tr>
              <th>Ledger entry</th>
              <th className="num">Dr</th>
              <th className="num">Cr</th>
            </tr>
          </thead>
          <tbody>
            {f.legs.map((leg, i) => (
              <tr key={i}>
                <td>
                  <LedgerCell leg={leg} f={f} canEdit={canEdit} edits={edits} />
                  {!blank(leg.cost_centre) && <div className="tv-leg-cc">{'↳ ' + leg.cost_centre}</div>}
                </td>
                <td className="num">{leg.side === 'Dr' ? fmtINR(leg.amount) : ''}</td>
                <td className="num">{leg.side === 'Dr' ? '' : fmtINR(leg.amount)}</td>
              </tr>
            ))}
          </tbody>
          <tfoot>
            <tr>
              <td className="tv-total-k">{balanced ? 'Balanced' : 'Out of balance'}</td>
              <td colSpan={2} className="num tv-total-v">
                {balanced ? '✓' : fmtINR(f.balance)}
              </td>
            </tr>
          </tfoot>
        </table>
      </div>
    );
  }

  function VoucherNarration({ a, canEdit, edits }) {
    if (!canEdit) {
      return (
        a &&
        a.narration && (
          <div className="tv-narr">
            <span className="tv-k">Narration</span>
            <div>{a.narration}</div>
          </div>
        )
      );
    }
    return (
      <div className="tv-narr">
        <span className="tv-k">Narration</span>
        <InlineEdit
          multiline
          value={String((a && a.narration) || '').replace(STAMP, '')}
          placeholder="Narration"
          disabled={edits.saving}
          onSave={(v) => edits.save({ narration: v })}
        />
        <div className="tv-narr-note">The [MURVA:…] idempotency stamp is kept automatically.</div>
      </div>
    );
  }

  function CNPreview({ doc, acct, editable, docId, onSaved }) {
    const d = doc || {};
    const a = acct || null;
    const canEdit =
      Boolean(editable && !blank(docId) && onSaved && a) &&
      a.posted !== true &&
      EDITABLE_STATES.includes(String(a.state || '').toUpperCase());
    const edits = useVoucherEdits({ d, docId, canEdit, onSaved });
    const f = voucherFigures(d, a);
    const showConsignee = canEdit || !blank(f.consignee);

    return (
      <div className="tally-vch">
        {f.blocked && <VoucherBlocked a={a} />}
        <VoucherHead d={d} f={f} canEdit={canEdit} edits={edits} />
        {canEdit && <VoucherEditBar edits={edits} />}
        {canEdit && edits.chips.length > 0 && <RuleChips edits={edits} />}
        <VoucherParty d={d} f={f} joined={showConsignee} />
        {showConsignee && <VoucherConsignee f={f} canEdit={canEdit} edits={edits} />}
        <div className="tv-grid">
          <VoucherItems f={f} />
          {f.legs.length > 0 && <VoucherLedger f={f} canEdit={canEdit} edits={edits} />}
        </div>
        <VoucherNarration a={a} canEdit={canEdit} edits={edits} />
        {a && a.draft_xml && (
          <details className="tv-xml">
            <summary>View raw Tally XML — the exact import payload that posts</summary>
            <pre className="tv-xml-pre">{a.draft_xml}</pre>
          </details>
        )}
      </div>
    );
  }

  Object.assign(window, {
    Ic,
    Badge,
    StatusBadge,
    Pipeline,
    LineItems,
    Confidence,
    ConfidenceRing,
    Confetti,
    Drawer,
    useEscape,
    useDialogFocus,
    rowOpens,
    useGuardedAction,
    useLoad,
    useMounted,
    RejectReasonBox,
    WaitingNote,
    ListCutNote,
    readCount,
    allDocsCount,
    DocsLoading,
    useServiceDoc,
    DocFrame,
    DocLink,
    Toasts,
    BizAvatar,
    AppHeader,
    roleLabel,
    Tabs,
    CUSTOMER_STATUS,
    TimeFilter,
    withinRange,
    documentRows,
    BusinessSelect,
    PageHead,
    useDocumentFilters,
    DocumentList,
    DebitNoteDesk,
    RedHint,
    NotificationSettings,
    EventHistory,
    MetaLine,
    joinIsolated,
    bidiClosed,
    Iso,
    countText,
    DiffView,
    fmtEventTime,
    SlaTimer,
    EscalateButton,
    EscalationBadge,
    useNow,
    fmtDur,
    tallyGate,
    TallyStatusPill,
    TallyGateBanner,
    GenerateButton,
    PostBadge,
    CNPreview,
  });
})();
