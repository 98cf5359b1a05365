// Module brandops: the workspace of the brand's operations staff, who start the pipeline. They
// bring debit notes in and generate credit notes; everything after generation is shown in the
// three-state operations view only.
(function () {
  'use strict';

  const { useState, useEffect } = React;

  const NO_APPROVER = 'No authorised finance approver is configured for your brand yet. Contact Bexta to set it up.';

  const FETCH_ERRORS = {
    no_finance_approver: NO_APPROVER,
    no_documents: 'No debit notes available from the source right now.',
  };

  function fetchError(result) {
    return (
      FETCH_ERRORS[result.error] || result.message || "Couldn't fetch a debit note just now — please try again."
    );
  }

  function uploadError(result) {
    if (result.error === 'no_finance_approver') {
      return 'No authorised finance approver is configured for your brand yet.';
    }
    if (result.error === 'duplicate_dn') {
      return (result.verdict && result.verdict.message) || 'This debit note was already uploaded.';
    }
    return result.message || "Couldn't upload that PDF — please try again.";
  }

  function generateError(result) {
    if (result.error === 'duplicate_cn') {
      return (result.verdict && result.verdict.message) || 'A credit note for this debit note already exists in Tally.';
    }
    if (result.error === 'no_finance_approver') return NO_APPROVER;
    return result.message || "Couldn't generate the credit note just now — please try again.";
  }

  const BRAND_WORDS = { upload: uploadError, generate: generateError };

  // Pulls the next debit note from the source, once at a time.
  function FetchButton({ store, say, disabled }) {
    const [onFetch, fetchBusy] = useGuardedAction(async () => {
      say('');
      const result = await store.fetchDebitNote();
      if (!result.ok) say(fetchError(result));
    });
    const fetching = fetchBusy();
    return (
      <>
        <button
          type="button"
          className="btn btn-primary"
          title="Pull the next debit note from the source"
          disabled={fetching || disabled}
          onClick={() => onFetch()}
        >
          {fetching ? 'Fetching…' : 'Fetch debit note'}
        </button>
        <WaitingNote busy={fetching} />
      </>
    );
  }

  function BrandOpsApp({ store }) {
    const [tab, setTab] = useState('create');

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
    const availableCount = store.docs.filter((d) => d.status === 'received').length;

    const tabs = [
      { id: 'create', label: 'Debit Notes', count: availableCount !== 0 ? readCount(store, availableCount) : null },
      { id: 'notif', label: 'Settings' },
    ];

    return (
      <div className="app">
        <AppHeader sub="Brand Operations" store={store} />
        <Tabs items={tabs} active={tab} onChange={setTab} />
        <main className="main">
          {tab === 'notif' ? (
            <div className="container bo-container">
              <NotificationSettings />
            </div>
          ) : (
            <div className="container">
              <DebitNoteDesk
                store={store}
                title="Debit notes"
                sub="Pick a debit note and generate its credit note — it's taken through the pipeline automatically."
                hint={
                  <>
                    {' for '}
                    <bdi>{brand.name || 'your brand'}</bdi>. Generating moves a note to <b>Processing</b> until it's verified in
                    Tally.
                  </>
                }
                words={BRAND_WORDS}
                blocked={() =>
                  noApprover
                    ? 'No authorised finance approver is configured for your brand yet. ' +
                      'Contact Bexta to set it up before generating a credit note.'
                    : ''
                }
                noApprover={noApprover}
                actions={(say) => <FetchButton store={store} say={say} disabled={noApprover} />}
                invoiceClass="muted"
                empty={
                  <td colSpan={5} className="empty">
                    {store.docsRead ? <div className="e-s">No debit notes in this view.</div> : <DocsLoading className="e-s" />}
                  </td>
                }
              />
              <ListCutNote cut={store.docsCut} />
            </div>
          )}
        </main>
      </div>
    );
  }

  Object.assign(window, { BrandOpsApp });
})();
