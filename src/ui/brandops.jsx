// Module brandops: the workspace of the brand's operations staff, who start the pipeline. They
// bring debit notes in and generate credit notes; everything after generation is shown in the
// three-state operations view only.
(function () {
  'use strict';

  const { useState, useEffect, useRef } = React;

  const NO_APPROVER = 'No authorised finance approver is configured for your brand yet. Contact Bexta to set it up.';

  const FETCH_ERRORS = {
    no_finance_approver: NO_APPROVER,
    no_documents: 'No debit notes available from the source right now.',
  };

  function fetchError(result) {
    return FETCH_ERRORS[result.error] || "Couldn't fetch a debit note just now — please try again.";
  }

  function uploadError(result) {
    if (result.error === 'no_finance_approver') {
      return 'No authorised finance approver is configured for your brand yet.';
    }
    if (result.error === 'duplicate_dn') {
      return (result.verdict && result.verdict.message) || 'This debit note was already uploaded.';
    }
    return "Couldn't upload that PDF — please try again.";
  }

  function generateError(result) {
    if (result.error === 'duplicate_cn') {
      return (result.verdict && result.verdict.message) || 'A credit note for this debit note already exists in Tally.';
    }
    if (result.error === 'no_finance_approver') return NO_APPROVER;
    return "Couldn't generate the credit note just now — please try again.";
  }

  // Escalated notes first, then those still to generate, then the newest.
  function byPriority(a, b) {
    const esc = (b.escalationCount || 0) - (a.escalationCount || 0);
    if (esc !== 0) return esc;
    const avail = (b.status === 'received') - (a.status === 'received');
    if (avail !== 0) return avail;
    return String(b.createdAt || '').localeCompare(String(a.createdAt || ''));
  }

  function visibleRows(docs, range, filter) {
    return docs
      .filter((d) => withinRange(d.createdAt, range))
      .filter((d) => filter === 'all' || (filter === 'available') === (d.status === 'received'))
      .sort(byPriority);
  }

  function BrandOpsApp({ store }) {
    const [tab, setTab] = useState('create');
    const [range, setRange] = useState('all');
    const [filter, setFilter] = useState('all');
    const [err, setErr] = useState('');
    const fileInput = useRef(null);

    // The account menu's Settings opens this console's settings tab; it has no team view.
    useEffect(() => {
      const onNav = (e) => {
        if (e.detail === 'notif') setTab('notif');
      };
      window.addEventListener('murva-nav', onNav);
      return () => window.removeEventListener('murva-nav', onNav);
    }, []);

    const who = store.user || {};
    const brand = store.businesses[0] || store.bizById(who.business_id || '');
    const noApprover = !brand.email;
    const gate = tallyGate(store.presence);
    const tallyReady = gate.ready;
    const availableCount = store.docs.filter((d) => d.status === 'received').length;
    const rows = visibleRows(store.docs, range, filter);

    const [onFetch, fetchBusy] = useGuardedAction(async () => {
      setErr('');
      const result = await store.fetchDebitNote();
      if (!result.ok) setErr(fetchError(result));
    });
    const fetching = fetchBusy();

    const [upload, uploadBusy] = useGuardedAction(async (file) => {
      setErr('');
      const result = await store.uploadDebitNote(file);
      if (!result.ok) setErr(uploadError(result));
    });
    const uploading = uploadBusy();

    function onFile(e) {
      const file = e.target.files && e.target.files[0];
      // Cleared at once so that choosing the same file again is a change too.
      e.target.value = '';
      if (file) upload(file);
    }

    const [onGenerate, generating] = useGuardedAction(
      async (doc) => {
        setErr('');
        if (!tallyReady) {
          setErr(gate.msg || 'Generating a credit note needs Tally open and connected.');
          return;
        }
        if (noApprover) {
          setErr(
            'No authorised finance approver is configured for your brand yet. ' +
              'Contact Bexta to set it up before generating a credit note.',
          );
          return;
        }
        const result = await store.generateCreditNote(doc.id);
        if (!result.ok) setErr(generateError(result));
      },
      (doc) => doc.id,
    );

    const tabs = [
      { id: 'create', label: 'Debit Notes', count: availableCount !== 0 ? availableCount : null },
      { id: 'notif', label: 'Settings' },
    ];

    return (
      <div className="app">
        <AppHeader sub="Brand Operations" store={store} />
        <Tabs items={tabs} active={tab} onChange={setTab} />
        <div className="main">
          {tab === 'notif' ? (
            <div className="container" style={{ maxWidth: 920 }}>
              <NotificationSettings />
            </div>
          ) : (
            <div className="container">
              <div className="page-head">
                <div>
                  <div className="ph-title">Debit notes</div>
                  <div className="ph-sub">
                    Pick a debit note and generate its credit note — it's taken through the pipeline automatically.
                  </div>
                </div>
                <div className="spacer" />
                <TimeFilter value={range} onChange={setRange} />
              </div>
              <TallyGateBanner presence={store.presence} onRecheck={store.recheckTally} />
              {err ? (
                <div
                  className="hint mb20"
                  role="alert"
                  style={{ background: 'var(--red-bg)', color: 'var(--red-fg)', borderColor: '#f0cfc9' }}
                >
                  <Ic.x />
                  <span>{err}</span>
                </div>
              ) : (
                <div className="hint info mb20">
                  <Ic.bolt />
                  <span>
                    <b>{availableCount}</b>
                    {availableCount === 1 ? ' debit note' : ' debit notes'} ready to generate for{' '}
                    <bdi>{brand.name || 'your brand'}</bdi>. Generating moves a note to <b>Processing</b> until it's verified in
                    Tally.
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
                <input
                  ref={fileInput}
                  type="file"
                  accept="application/pdf,.pdf"
                  style={{ display: 'none' }}
                  onChange={onFile}
                />
                <button
                  type="button"
                  className="btn"
                  title="Upload a debit-note PDF from your computer"
                  disabled={uploading || noApprover}
                  onClick={() => fileInput.current && fileInput.current.click()}
                >
                  {uploading ? 'Uploading…' : 'Upload debit note (.pdf)'}
                </button>
                <button
                  type="button"
                  className="btn btn-primary"
                  title="Pull the next debit note from the source"
                  disabled={fetching || noApprover}
                  onClick={() => onFetch()}
                >
                  {fetching ? 'Fetching…' : 'Fetch debit note'}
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
                        <td colSpan={5} className="empty">
                          <div className="e-s">No debit notes in this view.</div>
                        </td>
                      </tr>
                    ) : (
                      rows.map((d) => (
                        <tr key={d.id} data-doc={d.id}>
                          <td className="doc-no mono">{d.dnNo}</td>
                          <td className="muted">{d.invoice || '—'}</td>
                          <td className="muted">{d.docDate || d.fetched}</td>
                          <td className="amt">{fmtINR(d.amount)}</td>
                          <td style={{ width: 230 }}>
                            <div className="stack gap6" style={{ alignItems: 'flex-start' }}>
                              {d.status === 'received' ? (
                                <GenerateButton
                                  gate={gate}
                                  busy={generating(d.id)}
                                  onGenerate={() => onGenerate(d)}
                                />
                              ) : (
                                <StatusBadge status={d.status} ops />
                              )}
                              <SlaTimer doc={d} />
                              {d.sla && d.sla.state === 'breached' ? (
                                <EscalateButton doc={d} onEscalate={store.escalate} />
                              ) : null}
                            </div>
                          </td>
                        </tr>
                      ))
                    )}
                  </tbody>
                </table>
              </div>
              <ListCutNote cut={store.docsCut} />
            </div>
          )}
        </div>
      </div>
    );
  }

  Object.assign(window, { BrandOpsApp });
})();
