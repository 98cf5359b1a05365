// Module approval: the page behind the one-click approve and reject links of the approval
// e-mails. It stands alone: the link's token is the approver's only credential.
(function () {
  'use strict';

  const { useState, useEffect, useCallback } = React;

  // Whatever session this browser holds is not the link's: the requests go out without a bearer,
  // so a stale session can neither be used here nor be signed out by a refused link.
  async function linkRequest(method, path, body) {
    const init = { method, headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) init.body = JSON.stringify(body);
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw { unreachable: true };
    }
    // Only a final refusal means the link is spent; a request that may go through when tried
    // again (too many at once, timed out, too early) says nothing about the link.
    if (res.status === 429) throw { throttled: true };
    if (res.status >= 500 || res.status === 408 || res.status === 425) throw { unreachable: true };
    if (res.status < 200 || res.status > 299) throw { unreachable: false };
    if ((res.headers.get('content-type') || '').indexOf('application/json') === -1) return null;
    const text = await res.text();
    return text.trim() === '' ? null : JSON.parse(text);
  }

  // The token is one path segment. A whole segment of dots would still be read as a step up
  // after encoding, and the service never issues one.
  function linkPath(token, action) {
    if (token === '.' || token === '..') return null;
    return apiPath('/api/approvals/', token) + (action ? '/' + action : '');
  }

  function StatusIcon({ good, cross }) {
    const Glyph = cross ? Ic.x : Ic.check;
    return (
      <div className={'k-ic ap-status ' + (good ? 'ap-status-good' : 'ap-status-bad')}>
        <Glyph />
      </div>
    );
  }

  function Outcome({ good, cross, title, line, action }) {
    return (
      <div className="card card-pad center">
        <StatusIcon good={good} cross={cross} />
        <div className="mt16 ap-outcome">{title}</div>
        <div className="tiny mt8">{line}</div>
        <div className="mt20">{action}</div>
      </div>
    );
  }

  const portalLink = (
    <a className="btn btn-sm" href="/">
      Go to portal
    </a>
  );

  function ApprovalCard({ doc, biz, rejecting, reason, setReason, busy, onApprove, onOpenReject, onCancel, onReject }) {
    return (
      <div className="card card-pad">
        <div className="row gap12 mb20">
          <BizAvatar biz={biz} size={42} />
          <div className="grow">
            <div className="serif22">{doc.cnNo}</div>
            <div className="tiny">
              <bdi>{biz.name}</bdi> · against <bdi>{doc.invoice}</bdi>
            </div>
          </div>
          <div className="right">
            <div className="tiny">Total credit</div>
            <div className="serif24">{fmtINR(doc.amount)}</div>
          </div>
        </div>
        <div className="hint info mb16">
          <Ic.shield />
          <span>
            You're approving as the authorised finance email for <bdi>{biz.name}</bdi>. Approving
            posts this entry to Tally automatically.
          </span>
        </div>
        <LineItems doc={doc} />
        {rejecting ? (
          <div className="mt20">
            <div className="field-label">Reason for rejection</div>
            <textarea
              className="input ap-reason"
              placeholder="e.g. Amount doesn't match our debit note…"
              value={reason}
              onChange={(e) => setReason(e.target.value)}
            />
            <div className="row gap10 mt16">
              <button
                type="button"
                className="btn grow justify-center"
                disabled={busy}
                onClick={onCancel}
              >
                Cancel
              </button>
              <button
                type="button"
                className="btn btn-danger grow justify-center"
                disabled={busy}
                onClick={onReject}
              >
                <Ic.x />
                Confirm reject
              </button>
            </div>
          </div>
        ) : (
          <div className="row gap10 mt20">
            <button
              type="button"
              className="btn btn-danger btn-lg grow justify-center basis0"
              disabled={busy}
              onClick={onOpenReject}
            >
              <Ic.x />
              Reject
            </button>
            <button
              type="button"
              className="btn btn-primary btn-lg grow justify-center basis0"
              disabled={busy}
              onClick={onApprove}
            >
              <Ic.check />
              Approve &amp; post
            </button>
          </div>
        )}
      </div>
    );
  }

  function ApprovalLanding({ token }) {
    const [state, setState] = useState('loading');
    const [doc, setDoc] = useState(null);
    const [biz, setBiz] = useState(null);
    const [result, setResult] = useState(null);
    const [rejecting, setRejecting] = useState(false);
    const [reason, setReason] = useState('');
    const [busy, setBusy] = useState(false);
    // The step that could not reach the service, run again by "Try again".
    const [retry, setRetry] = useState(null);

    const fail = useCallback((e, again) => {
      if (e && (e.unreachable || e.throttled)) {
        setRetry(() => again);
        setState(e.throttled ? 'throttled' : 'unreachable');
      } else {
        setState('invalid');
      }
    }, []);

    const load = useCallback(async () => {
      setState('loading');
      const path = linkPath(token);
      if (!path) {
        setState('invalid');
        return;
      }
      try {
        const answer = await linkRequest('GET', path);
        if (!answer) throw { unreachable: false };
        setDoc(answer);
        setBiz(answer.business || { name: answer.biz, short: '?', color: '#888' });
        setState('ready');
      } catch (e) {
        fail(e, load);
      }
    }, [token, fail]);

    useEffect(() => {
      load();
    }, [load]);

    const [decide] = useGuardedAction(async (action, body) => {
      const again = () => decide(action, body);
      const path = linkPath(token, action);
      setBusy(true);
      try {
        const answer = await linkRequest('POST', path, body);
        setResult(answer && answer.status);
        setState('done');
      } catch (e) {
        fail(e, again);
      }
      setBusy(false);
    });

    let card;
    if (state === 'loading') {
      card = (
        <div className="card card-pad center">
          Loading…
        </div>
      );
    } else if (state === 'invalid') {
      card = (
        <Outcome
          cross
          title="Link no longer valid"
          line="This approval link has already been used or has expired. Open the portal to check the latest status."
          action={portalLink}
        />
      );
    } else if (state === 'unreachable' || state === 'throttled') {
      const throttled = state === 'throttled';
      card = (
        <Outcome
          cross
          title={throttled ? 'Too many attempts' : "Couldn't reach Murva"}
          line={
            throttled
              ? 'Too many attempts just now — try again in a moment.'
              : 'The approval page could not be reached just now. Check your connection and try again.'
          }
          action={
            <button type="button" className="btn btn-sm" onClick={() => retry && retry()}>
              <Ic.refresh />
              Try again
            </button>
          }
        />
      );
    } else if (state === 'done') {
      const cancelled = result === 'cancelled';
      card = (
        <Outcome
          good={result === 'verified_in_tally' || result === 'approved'}
          cross={cancelled}
          title={cancelled ? 'Credit note rejected' : 'Approved — posting to Tally'}
          line={cancelled ? 'Bexta has been notified.' : 'The entry is on its way to Tally. No manual entry needed.'}
          action={portalLink}
        />
      );
    } else if (doc && biz) {
      card = (
        <ApprovalCard
          doc={doc}
          biz={biz}
          rejecting={rejecting}
          reason={reason}
          setReason={setReason}
          busy={busy}
          onApprove={() => decide('approve')}
          onOpenReject={() => setRejecting(true)}
          onCancel={() => setRejecting(false)}
          onReject={() => decide('reject', { reason })}
        />
      );
    }

    return (
      <div className="ap-page">
        <div className="ap-col">
          <div className="row gap10 mb20 ap-brand">
            <span className="ap-mark">Murva AI</span>
            <span className="tiny">Credit Note Approval</span>
          </div>
          {card}
        </div>
      </div>
    );
  }

  Object.assign(window, { ApprovalLanding });
})();
