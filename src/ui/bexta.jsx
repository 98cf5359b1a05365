// Module bexta: the partner console. The partner sends debit notes in for many businesses and
// watches them through the pipeline; it keeps each business's authorised finance address and
// reads the audit log, but approves nothing. Its document drawer, BextaDrawer, is shared with
// the operator console, which opens it editable.
(function () {
  'use strict';

  const { useState, useEffect, useMemo, useDeferredValue } = React;

  const PARTNER_SERVICE = 'Bexta Connect';
  const SAMPLE_FINANCE_EMAIL = 'finance@yourbrand.example';
  const NO_CN = '—';
  const AUDIT_SHOWN = 120;

  const blank = (v) => v === undefined || v === null || v === '';
  const hasCreditNote = (doc) => !blank(doc.cnNo) && doc.cnNo !== NO_CN;

  // ---- Documents ----------------------------------------------------------------------------

  function BextaStat({ n, label, tone }) {
    return (
      <div className="right">
        <div className="bx-stat" style={tone ? { color: tone } : undefined}>
          {n}
        </div>
        <div className="tiny bx-stat-sub">{label}</div>
      </div>
    );
  }

  const TYPE_COLUMN = {
    head: 'Type',
    first: true,
    cell: (d) => (
      <td>
        <span className="type-chip">{hasCreditNote(d) ? 'credit_note' : 'debit_note'}</span>
      </td>
    ),
  };

  function BextaDocuments({ store, filters, onOpen }) {
    const { docs } = store;
    const inPipeline = docs.filter((d) => STATUS_GROUPS.pipeline.includes(d.status)).length;
    const confirmed = docs.filter((d) => d.status === 'verified_in_tally').length;
    return (
      <>
        <div className="page-head">
          <div>
            <div className="ph-title">Documents</div>
            <div className="ph-sub">Live status of every debit &amp; credit note you've originated.</div>
          </div>
          <div className="spacer" />
          <div className="row bx-stats">
            <BextaStat n={inPipeline} label="In pipeline" />
            <BextaStat n={confirmed} label="Confirmed" tone="var(--green-fg)" />
          </div>
        </div>
        <DocumentList
          docs={docs}
          businesses={store.businesses}
          bizById={store.bizById}
          filters={filters}
          onOpen={onOpen}
          column={TYPE_COLUMN}
          ops
          emptyText="No documents match this filter."
        />
      </>
    );
  }

  // ---- Businesses ---------------------------------------------------------------------------

  // The helper's fallback message ("PUT /api/... -> 400") means nothing to a user.
  function failureReason(e) {
    const msg = e && typeof e.message === 'string' ? e.message.trim() : '';
    return /->\s*\d+$/.test(msg) ? '' : msg;
  }

  function BextaBusinesses({ store }) {
    const [editing, setEditing] = useState(null);
    const [text, setText] = useState('');
    const businesses = store.businesses;

    function startEdit(b) {
      setEditing(b.id);
      setText(b.email || '');
    }

    // Same request and refresh as the store's setBizEmail, which swallows failures; a save that
    // did not happen must not look as if it had.
    const [save] = useGuardedAction(
      async (bid) => {
        const email = text.trim();
        setEditing(null);
        try {
          await api.put(apiPath('/api/businesses/', bid, '/finance-email'), { email });
        } catch (e) {
          console.warn('finance email save failed', e);
          const reason = failureReason(e);
          store.toast("Couldn't save the finance email" + (reason ? ' — ' + reason : ' — try again'), 'bad');
          return;
        }
        await store.refresh();
      },
      (bid) => bid,
    );

    return (
      <>
        <div className="page-head">
          <div>
            <div className="ph-title">Businesses</div>
            <div className="ph-sub">
              Authorised finance email per business — only this address can approve their credit notes.
            </div>
          </div>
        </div>
        <div className="hint info mb16">
          <Ic.shield />
          <span>
            You manage <b>{businesses.length} businesses</b>. Each needs one authorised finance email. Approvals from
            any other address are blocked.
          </span>
        </div>
        <div className="card">
          {businesses.map((b) => (
            <div key={b.id} className="biz-card" data-biz={b.id}>
              <BizAvatar biz={b} size={36} />
              <div className="grow min0">
                <div className="biz-name">{b.name}</div>
                <div className="biz-meta mono">{b.gst}</div>
              </div>
              <div className="row gap8 w320 shrink0">
                {editing === b.id ? (
                  <>
                    <input
                      className="input email-input grow min0"
                      type="email"
                      autoFocus
                      aria-label={'Finance email for ' + b.name}
                      placeholder={SAMPLE_FINANCE_EMAIL}
                      value={text}
                      onChange={(e) => setText(e.target.value)}
                    />
                    <button
                      type="button"
                      className="btn btn-primary btn-sm"
                      title="Save"
                      aria-label="Save"
                      onClick={() => save(b.id)}
                    >
                      <Ic.check />
                    </button>
                    <button
                      type="button"
                      className="btn btn-sm"
                      title="Cancel"
                      aria-label="Cancel"
                      onClick={() => setEditing(null)}
                    >
                      <Ic.x />
                    </button>
                  </>
                ) : !blank(b.email) ? (
                  <>
                    <Ic.mail className="bx-mail-ic" />
                    <span className="mono grow bx-mail">{b.email}</span>
                    <button type="button" className="btn btn-ghost btn-sm" onClick={() => startEdit(b)}>
                      Edit
                    </button>
                  </>
                ) : (
                  <>
                    <span className="badge amber">
                      <span className="b-dot" />
                      No approver set
                    </span>
                    <span className="grow" />
                    <button type="button" className="btn btn-sm" onClick={() => startEdit(b)}>
                      Set email
                    </button>
                  </>
                )}
              </div>
              <div className="bx-count">
                <Badge tone={b.live ? 'green' : 'gray'}>{b.live ? 'Live' : 'Paused'}</Badge>
              </div>
            </div>
          ))}
        </div>
      </>
    );
  }

  // ---- Audit log ----------------------------------------------------------------------------

  // Made on first use, not while the page starts.
  let auditTimeFormat = null;

  function fmtAuditTime(iso) {
    if (!iso) return '';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return '';
    auditTimeFormat ||= new Intl.DateTimeFormat('en-IN', {
      day: '2-digit',
      month: 'short',
      year: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
    });
    return auditTimeFormat.format(d);
  }

  // Each event with the text a search looks in (act, who, meta, lower-cased), built once per
  // answer: a keystroke then only compares texts, however long the history.
  function auditIndex(items) {
    return items.map((e) => {
      const meta = blank(e.meta) ? '' : JSON.stringify(e.meta);
      const key = [e.act, e.who, meta]
        .filter((v) => !blank(v))
        .map((v) => String(v).toLowerCase())
        .join('\u0000');
      return { e, key };
    });
  }

  // The first `limit` events that pass the filter and the search, in order.
  function auditMatches(index, bizFilter, search, limit) {
    const term = search.trim().toLowerCase();
    const out = [];
    for (const { e, key } of index) {
      if (out.length >= limit) break;
      if (bizFilter !== 'all' && String(e.bizId) !== String(bizFilter)) continue;
      if (term && !key.includes(term)) continue;
      out.push(e);
    }
    return out;
  }

  // A status key as the status model names it; a key it does not know as it came.
  const statusLabel = (key) =>
    Object.prototype.hasOwnProperty.call(STATUS, key) ? STATUS[key].label : key;

  function AuditEvent({ e }) {
    const transition = !blank(e.from) && !blank(e.to);
    return (
      <div className="tl-item">
        <div className="tl-rail">
          <span className="tl-dot" />
          <span className="tl-line" />
        </div>
        <div className="tl-body">
          <div className="tl-t">
            <bdi>{e.act}</bdi>
            {transition && e.from !== e.to && (
              <span className="mono bx-transition">
                <bdi>{statusLabel(e.from)}</bdi>
                {' → '}
                <bdi>{statusLabel(e.to)}</bdi>
              </span>
            )}
          </div>
          <MetaLine parts={[e.who, e.roleLabel, e.biz, fmtAuditTime(e.t)]} />
          <DiffView diff={e.diff} />
          {!blank(e.comment) && !transition && (
            <div className="tiny mt4 muted-text">
              {e.comment}
            </div>
          )}
        </div>
      </div>
    );
  }

  function BextaAudit({ businesses }) {
    const [items, setItems] = useState(null);
    const [bizFilter, setBizFilter] = useState('all');
    const [search, setSearch] = useState('');

    useLoad(() => api.get('/api/audit-log'), [], {
      ok: (answer) => setItems(answer && Array.isArray(answer.items) ? answer.items : []),
      failed: (e) => {
        console.warn('audit log load failed', e);
        setItems([]);
      },
    });

    const index = useMemo(() => (items === null ? [] : auditIndex(items)), [items]);
    // The field answers each key at once; the list follows when the page has time.
    const term = useDeferredValue(search);
    const shown = useMemo(() => auditMatches(index, bizFilter, term, AUDIT_SHOWN), [index, bizFilter, term]);
    let body;
    if (items === null) body = <EmptyState sub="Loading…" />;
    else if (shown.length === 0) body = <EmptyState sub="No audit events match this filter." />;
    else {
      body = (
        <div className="timeline">
          {shown.map((e, i) => (
            <AuditEvent key={e.id === undefined || e.id === null ? 'i' + i : e.id} e={e} />
          ))}
        </div>
      );
    }

    return (
      <>
        <div className="page-head">
          <div>
            <div className="ph-title">Audit Log</div>
            <div className="ph-sub">Every state change across your businesses — who did what, and when.</div>
          </div>
        </div>
        <div className="toolbar">
          <BusinessSelect businesses={businesses} value={bizFilter} onChange={setBizFilter} />
          <input
            className="input bx-search"
            type="search"
            aria-label="Search"
            placeholder="Search by credit note number…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        <div className="card card-pad">{body}</div>
      </>
    );
  }

  // ---- Document detail drawer ---------------------------------------------------------------

  function stagesOf(doc, biz) {
    const entry = STATUS[doc.status];
    // A status outside the model has no step: nothing past the fetch counts as reached.
    const step = (entry && entry.step) || 0;
    const cancelled = doc.status === 'cancelled';
    const reached = (n) => (step >= n ? 'done' : 'pending');
    let review;
    if (cancelled) review = { state: 'failed', meta: doc.rejectReason || '' };
    else if (step >= 5) review = { state: 'done', meta: 'Approved' };
    else review = { state: step === 4 ? 'active' : 'pending', meta: 'Pending' };
    return [
      {
        title: 'Debit note fetched via API',
        state: 'done',
        meta: joinIsolated([doc.dnNo, doc.fetched]),
      },
      {
        title: 'Credit note generated',
        state: reached(2),
        meta: hasCreditNote(doc) ? doc.cnNo : 'Awaiting Murva admin gate',
      },
      { title: 'Portal entry created', state: reached(3), meta: 'Linked to ' + (doc.invoice || '') },
      { title: 'Finance team notified', state: reached(4), meta: biz.email || 'No approver configured' },
      { title: cancelled ? 'Rejected by finance' : 'Finance review', ...review },
      { title: 'Posted to Tally', state: step >= 6 && !cancelled ? 'done' : 'pending', meta: '' },
      { title: 'Confirmed in Tally', state: doc.status === 'verified_in_tally' ? 'done' : 'pending', meta: '' },
    ];
  }

  function StageTimeline({ stages }) {
    return (
      <div className="timeline">
        {stages.map((s) => (
          <div
            key={s.title}
            className={'tl-item' + (s.state === 'pending' ? ' pending' : s.state === 'active' ? ' active' : '')}
            data-state={s.state}
          >
            <div className="tl-rail">
              <span className={'tl-dot' + (s.state === 'failed' ? ' tl-dot-failed' : '')} />
              <span className="tl-line" />
            </div>
            <div className="tl-body">
              <div className="tl-t">{s.title}</div>
              {!blank(s.meta) && <div className="tl-meta">{s.meta}</div>}
            </div>
          </div>
        ))}
      </div>
    );
  }

  function NumberingLine({ numbering }) {
    if (numbering.missing === true) {
      return (
        <div className="hint bx-numbering">
          <Ic.shield className="bx-numbering-ic" />
          <span>
            <b>No voucher number.</b> The brand's Tally shows no credit-note series to continue, and numbering is
            strictly manual — this note will not post until Murva assigns a number in the brand's own style.
          </span>
        </div>
      );
    }
    return (
      <div className="bx-numbering-text" data-numbering>
        {'Voucher number '}
        <b className="mono">{numbering.number}</b>
        {' — '}
        {numbering.source === 'manual' ? (
          'set manually by Murva admin'
        ) : (
          <>
            {"continues the brand's own series"}
            {!blank(numbering.last_number) && (
              <>
                {' (last in Tally: '}
                <span className="mono">{numbering.last_number}</span>
                {')'}
              </>
            )}
          </>
        )}
        .
      </div>
    );
  }

  // A reason written as a sentence already ends in a full stop; the hint adds its own.
  const sentence = (text) => String(text).trim().replace(/\.+$/, '');

  function BextaDrawer({ doc, biz, onClose, admin }) {
    const [detail, setDetail] = useState(null);
    const [acct, setAcct] = useState(null);
    const b = biz || {};
    const cn = hasCreditNote(doc);

    // Read at opening, when the document changes, and the moment it gets its credit note.
    // A failed read leaves the cards in their not-loaded form.
    useLoad(
      () => {
        setDetail(null);
        setAcct(null);
        if (cn) return api.get(apiPath('/api/credit-notes/', doc.id));
        return undefined;
      },
      [doc.id, cn],
      { ok: onSaved },
    );

    function onSaved(next) {
      if (!next) return;
      setDetail(next);
      setAcct(next.accounting || null);
    }

    const entry = STATUS[doc.status];
    const numbering = acct && acct.numbering;
    const hasInventory = Boolean(acct) && Array.isArray(acct.inventory) && acct.inventory.length > 0;
    const writePreview = Boolean(acct) && (Boolean(numbering) || hasInventory || !blank(acct.draft_xml));
    const sub = (
      <span className="row gap6">
        <BizAvatar biz={b} size={18} />
        <span>
          <bdi>{b.name || ''}</bdi>
          {' · against '}
          <bdi>{doc.invoice || ''}</bdi>
        </span>
      </span>
    );

    return (
      <Drawer center title={cn ? doc.cnNo : doc.dnNo} sub={sub} onClose={onClose}>
        <div className="stack gap16">
          <div className="row gap12">
            <StatusBadge status={doc.status} ops={!admin} />
            <div className="spacer" />
            <div className="serif22">{fmtINR(doc.amount)}</div>
          </div>

          <div className="card card-pad">
            <div className="section-title">Pipeline progress</div>
            <Pipeline status={doc.status} compact />
            {entry && entry.blurb && (
              <div className="tiny mt12" data-blurb>
                {entry.blurb}
              </div>
            )}
          </div>

          {doc.status === 'cancelled' && (
            <div className="hint" role="note">
              <Ic.x className="shrink0" />
              <span>
                <b>Rejected.</b> {blank(doc.rejectReason) ? '' : sentence(doc.rejectReason) + '. '}No further action
                available from here.
              </span>
            </div>
          )}

          <div className="card card-pad" data-card="voucher">
            <div className="row gap12 mb12">
              <div className="section-title m0">
                Credit note — Tally voucher
              </div>
              <div className="spacer" />
              {acct && <PostBadge acct={acct} />}
            </div>
            <CNPreview doc={detail || doc} acct={acct} editable={Boolean(admin)} docId={doc.id} onSaved={onSaved} />
            {acct && acct.ar_impact && (
              <div className="mt12 bx-drawer-note">
                Downstream impact: <b>{acct.ar_impact.ledger}</b> (Accounts Receivable) is reduced by{' '}
                <b>{fmtINR(acct.ar_impact.amount)}</b> — Tally applies this automatically when the voucher posts.
              </div>
            )}
          </div>

          {writePreview && (
            <div className="card card-pad stack gap12" data-card="write-preview">
              <div className="section-title m0">
                Tally write preview — actuals
              </div>
              {numbering && <NumberingLine numbering={numbering} />}
              {!blank(acct.draft_xml) && (
                <details>
                  <summary className="bx-xml-toggle">
                    Draft import XML — exactly what will be sent to Tally
                  </summary>
                  <pre className="mono bx-xml">{acct.draft_xml}</pre>
                </details>
              )}
            </div>
          )}

          <div className="card card-pad" data-card="timeline">
            <div className="section-title">Timeline</div>
            <StageTimeline stages={stagesOf(doc, b)} />
          </div>

          {detail && detail.history && <EventHistory events={detail.history} title="Full history" />}
        </div>
      </Drawer>
    );
  }

  // ---- Console shell ------------------------------------------------------------------------

  function BextaApp({ store }) {
    const [tab, setTab] = useState('docs');
    const filters = useDocumentFilters();
    const [openId, setOpenId] = useState(null);

    const tabs = [
      {
        id: 'docs',
        label: 'Documents',
        count: allDocsCount(store),
      },
      { id: 'biz', label: 'Businesses', count: store.businesses.length },
      { id: 'audit', label: 'Audit Log' },
    ];
    const openDoc = openId === null ? null : store.docs.find((d) => d.id === openId) || null;

    let view;
    if (tab === 'biz') view = <BextaBusinesses store={store} />;
    else if (tab === 'audit') view = <BextaAudit docs={store.docs} bizById={store.bizById} businesses={store.businesses} />;
    else {
      view = <BextaDocuments store={store} filters={filters} onOpen={setOpenId} />;
    }
    if (!store.docsRead && tab !== 'biz') view = <DocsLoading />;

    return (
      <div className="app">
        <AppHeader sub={PARTNER_SERVICE + ' — Automated Document Posting'} store={store} />
        <Tabs items={tabs} active={tab} onChange={setTab} />
        <main className="main">
          <div className="container">
            {view}
            {tab === 'biz' ? null : <ListCutNote cut={store.docsCut} />}
          </div>
        </main>
        {openDoc && <BextaDrawer doc={openDoc} biz={store.bizById(openDoc.biz)} onClose={() => setOpenId(null)} />}
      </div>
    );
  }

  Object.assign(window, { BextaApp, BextaDrawer });
})();
