// Module admin: the operator console. Operators span every business: they verify fetched debit
// notes at the gate, release or reject composed drafts, keep each business's gates, recipients and
// notification switches, resolve exceptions, and watch each business's TallyPrime replica.
(function () {
  'use strict';

  const { useState, useEffect, useRef, useMemo, useCallback } = React;

  const isGateDoc = (d) => STATUS_GROUPS.gate.includes(d.status);
  const countWhere = (docs, statuses) => docs.filter((d) => statuses.includes(d.status)).length;

  // The store's actions toast what the service did; an operator must also see that an approve,
  // reject, save or switch did not happen.
  async function unlessDone(done, store, failMsg) {
    const ok = await done;
    if (!ok) store.toast(failMsg, 'bad');
    return ok;
  }

  const rejectAtGate = (store, id) => unlessDone(store.adminReject(id), store, 'Reject failed — try again');
  const releaseDraft = (store, id) => unlessDone(store.draftApprove(id), store, 'Approve failed');
  const saveGateEdit = (store, id, edit, failMsg) => unlessDone(store.adminEdit(id, edit), store, failMsg);

  // ---- Overview -----------------------------------------------------------------------------

  function ConnLine({ label, ok }) {
    const known = ok === true || ok === false;
    const color = !known ? 'var(--text-3)' : ok ? 'var(--green-fg)' : 'var(--red-fg)';
    return (
      <div className="row gap8 conn-line" data-conn={label}>
        <span className="bizdot" style={{ background: color }} />
        <span>{label}</span>
        <span className="spacer" />
        <span className="tiny bold" style={{ color }}>
          {!known ? 'Checking…' : ok ? 'Healthy' : 'Down'}
        </span>
      </div>
    );
  }

  const TINTS = {
    amber: ['var(--amber-bg)', 'var(--amber-fg)'],
    blue: ['var(--blue-bg)', 'var(--blue-fg)'],
    teal: ['var(--teal-bg)', 'var(--teal-fg)'],
    green: ['var(--green-bg)', 'var(--green-fg)'],
    gray: ['var(--gray-bg)', 'var(--gray-fg)'],
  };

  function FigureTile({ label, icon: Icon, tint, value, foot, onClick }) {
    const [bg, fg] = TINTS[tint];
    return (
      <div
        className={'kpi' + (onClick ? ' kpi-link' : '')}
        data-kpi={label}
        onClick={onClick}
      >
        <div className="k-top">
          <span className="k-label">{label}</span>
          <span className="k-ic" style={{ background: bg, color: fg }}>
            <Icon />
          </span>
        </div>
        <div className="k-val">{value}</div>
        <div className="k-foot">{foot}</div>
      </div>
    );
  }

  function AdminOverview({ store, onGoQueue }) {
    const { docs, businesses } = store;
    const [connectors, setConnectors] = useState(null);

    useLoad(() => api.get('/api/admin/overview'), [docs.length], {
      ok: (answer) => setConnectors((answer && answer.connectors) || null),
      failed: () => setConnectors(null),
    });

    const gate = countWhere(docs, STATUS_GROUPS.gate);
    const gateOn = businesses.filter((b) => b.manual_approval === true).length;
    const conn = connectors || {};
    return (
      <>
        <PageHead
          title="Operations overview"
          sub={'Every credit note across all ' + businesses.length + ' businesses, end to end.'}
        />
        <div className="kpis">
          <FigureTile
            label="At Murva admin gate"
            icon={Ic.shield}
            tint="amber"
            value={gate}
            foot={gate > 0 ? 'Awaiting your approval →' : 'Queue clear'}
            onClick={gate > 0 ? onGoQueue : undefined}
          />
          <FigureTile
            label="In finance review"
            icon={Ic.mail}
            tint="blue"
            value={countWhere(docs, STATUS_GROUPS.review)}
            foot="Awaiting finance teams"
          />
          <FigureTile
            label="Posting / in-flight"
            icon={Ic.tally}
            tint="teal"
            value={countWhere(docs, STATUS_GROUPS.flight)}
            foot="Moving to Tally"
          />
          <FigureTile
            label="Confirmed"
            icon={Ic.check}
            tint="green"
            value={countWhere(docs, STATUS_GROUPS.confirmed)}
            foot={countWhere(docs, ['cancelled']) + ' rejected'}
          />
        </div>
        <div className="row gap16 ov-row">
          <div className="card grow min0">
            <div className="card-pad ov-card-head">
              <div className="section-title">By business</div>
            </div>
            <div className="tbl-wrap">
              <table className="tbl">
                <thead>
                  <tr>
                    <th>Business</th>
                    <th>In pipeline</th>
                    <th>Confirmed</th>
                    <th>Approver</th>
                  </tr>
                </thead>
                <tbody>
                  {businesses.map((b) => {
                    const own = docs.filter((d) => d.biz === b.id);
                    return (
                      <tr key={b.id} data-biz={b.id}>
                        <td>
                          <div className="row gap10">
                            <BizAvatar biz={b} size={26} />
                            <span>{b.name}</span>
                          </div>
                        </td>
                        <td>{own.filter((d) => !STATUS_GROUPS.done.includes(d.status)).length}</td>
                        <td>{countWhere(own, STATUS_GROUPS.confirmed)}</td>
                        <td>
                          <Badge tone={b.email ? 'green' : 'amber'}>{b.email ? 'Set' : 'Missing'}</Badge>
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          </div>
          <div className="card card-pad w320 shrink0">
            <div className="section-title">Murva admin gate</div>
            <div className="row gap10 mb8 items-start">
              <span className={'k-ic gate-ic' + (gateOn > 0 ? ' gate-ic-on' : '')}>
                <Ic.shield />
              </span>
              <div>
                <div className="semi">
                  {'Verify gate on for ' + gateOn + ' of ' + businesses.length}
                </div>
                <div className="tiny">
                  Set per company in Settings — on for new brands, off once their debit notes are
                  reliably clean.
                </div>
              </div>
            </div>
            {gate > 0 && (
              <button
                type="button"
                className="btn btn-primary mt8 w100 justify-center"
                onClick={onGoQueue}
              >
                {'Review ' + gate + ' waiting'}
              </button>
            )}
            <div className="divider" />
            <div className="section-title">Tally status</div>
            <ConnLine label="Tally (desktop app)" ok={conn.tally} />
            <ConnLine label="Debit note source" ok={conn.debit_api} />
            <ConnLine label="Mail delivery (Resend)" ok={conn.smtp} />
          </div>
        </div>
      </>
    );
  }

  // ---- Approval Queue -----------------------------------------------------------------------

  // Groups by business, each keeping the store's order, ordered by business name.
  function queueGroups(docs, bizById) {
    const groups = new Map();
    for (const d of docs) {
      if (!groups.has(d.biz)) groups.set(d.biz, []);
      groups.get(d.biz).push(d);
    }
    const name = (bid) => String(bizById(bid).name || '');
    return [...groups.entries()]
      .map(([bid, list]) => ({ bid, list }))
      .sort((a, b) => name(a.bid).localeCompare(name(b.bid)));
  }

  // A document's card: what it is, which opens it (`number`, `tag` and the line under them), its
  // amount and the decision buttons (`actions`).
  function DocCard({ d, number, tag, line, onOpen, actions, amountClass }) {
    return (
      <>
        <div className="grow card-open" onClick={() => onOpen(d.id)}>
          <div className="row gap10">
            <span className="mono card-no">{number}</span>
            {tag}
            <SlaTimer doc={d} compact />
          </div>
          <div className="tiny mt4">{line}</div>
        </div>
        {actions.before}
        <div className={'amt card-amt' + (amountClass ? ' ' + amountClass : '')}>{fmtINR(d.amount)}</div>
        <div className="row gap8">
          <button type="button" className="btn btn-sm" onClick={() => onOpen(d.id)}>
            {actions.open}
          </button>
          <button type="button" className="btn btn-sm btn-danger" disabled={actions.rejectBusy} onClick={actions.reject}>
            <Ic.x />
            Reject
          </button>
          <button type="button" className="btn btn-sm btn-primary" disabled={actions.approveBusy} onClick={actions.approve}>
            <Ic.check />
            {actions.approveLabel}
          </button>
        </div>
      </>
    );
  }

  function QueueCard({ d, approve, reject, onOpen }) {
    // One decision at a time: approve and reject share the guard.
    const [run, running] = useGuardedAction((action) => action(d.id));
    const busy = running();
    return (
      <div className="card card-pad row gap16 mb8" data-doc={d.id}>
        <DocCard
          d={d}
          number={<Iso>{d.dnNo}</Iso>}
          line={
            <>
              {'Against '}
              <Iso>{d.invoice}</Iso>
              {' · ' + countText((d.lines || []).length, 'line item')}
              {d.fetched ? ' · ' : null}
              {d.fetched ? <Iso>{d.fetched}</Iso> : null}
            </>
          }
          onOpen={onOpen}
          amountClass="card-amt-right"
          actions={{
            before: (
              <div className="queue-confidence">
                <div className="tiny mb4">Confidence</div>
                <Confidence value={d.confidence} />
              </div>
            ),
            open: 'Verify',
            reject: () => run(reject),
            rejectBusy: busy,
            approve: () => run(approve),
            approveBusy: busy,
            approveLabel: 'Approve',
          }}
        />
      </div>
    );
  }

  // The operator's two queues in their words: the page head, and the empty state instead of it.
  const QUEUE_WORDS = {
    gate: {
      title: 'Approval Queue',
      sub: 'Verify the scanned details against the source PDF, edit if wrong, then approve to let Murva generate the credit note.',
      emptyTitle: 'Queue is clear',
      emptySub: 'No fetched debit notes are waiting for approval. Only companies with the verify gate on appear here.',
    },
    drafts: {
      title: 'Draft Review',
      sub: "Each draft was composed against the company's real Tally ledgers. Open to inspect the exact double entry, then approve to release it to brand finance.",
      emptyTitle: 'No drafts waiting',
      emptySub: "Composed credit-note drafts appear here for Murva review before the brand's finance team can see them.",
    },
  };

  function QueueScreen({ count, words, children }) {
    if (count === 0) return <EmptyState icon={Ic.check} title={words.emptyTitle} sub={words.emptySub} />;
    return (
      <>
        <PageHead title={words.title} sub={words.sub} />
        {children}
      </>
    );
  }

  function AdminQueue({ docs, bizById, approve, reject, onOpen }) {
    return (
      <QueueScreen count={docs.length} words={QUEUE_WORDS.gate}>
        <div className="hint mb20">
          <Ic.shield />
          <span>
            Only debit notes from companies with the <b>verify gate on</b> wait here. Open one to
            check its scanned fields against the source document, correct anything wrong, then
            approve.
          </span>
        </div>
        {queueGroups(docs, bizById).map(({ bid, list }) => {
          const biz = bizById(bid);
          return (
            <div key={bid} className="mb20" data-group={bid}>
              <div className="row gap10 mb8">
                <BizAvatar biz={biz} size={26} />
                <b>{biz.name}</b>
                <span className="tiny count-chip">{list.length}</span>
              </div>
              {list.map((d) => (
                <QueueCard key={d.id} d={d} approve={approve} reject={reject} onOpen={onOpen} />
              ))}
            </div>
          );
        })}
      </QueueScreen>
    );
  }

  // ---- Draft Review -------------------------------------------------------------------------

  function DraftRow({ d, biz, approve, reject, onOpen }) {
    // An open reject and its reason come back after the session ends and the operator signs in again.
    const [boxOpen, setBoxOpen] = useKept('draft-rejecting-' + d.id, false);
    const [reason, setReason] = useKept('draft-reason-' + d.id, '');
    const [release, releaseBusy] = useGuardedAction(() => approve(d.id));

    const closeBox = () => {
      setBoxOpen(false);
      setReason('');
    };
    const [confirmReject, rejectBusy] = useGuardedAction(async () => {
      const text = reason.trim();
      if (!text) return;
      try {
        await reject(d.id, text);
      } finally {
        closeBox();
      }
    });

    return (
      <div className="card mb8" data-doc={d.id}>
        <div className="card-pad row gap16">
          <BizAvatar biz={biz} />
          <DocCard
            d={d}
            number={d.cnNo}
            tag={<span className="tiny">{'from ' + d.dnNo}</span>}
            line={
              <>
                <bdi>{biz.name}</bdi>
                {' · against '}
                <bdi>{d.invoice}</bdi>
                {' · ' + countText((d.lines || []).length, 'line item')}
              </>
            }
            onOpen={onOpen}
            actions={{
              open: 'Inspect',
              reject: () => setBoxOpen((open) => !open),
              approve: () => release(),
              approveBusy: releaseBusy(),
              approveLabel: 'Approve & release',
            }}
          />
        </div>
        {boxOpen && (
          <div className="card-pad reject-row-box">
            <RejectReasonBox
              compact
              reason={reason}
              onReason={setReason}
              busy={rejectBusy()}
              placeholder="e.g. Wrong sales-return ledger — should post to Sales Return, not promotions."
              note="Your reason goes straight to Murva AI — it reworks the draft, then you review the updated version before releasing to finance."
              onConfirm={confirmReject}
              onCancel={closeBox}
            />
          </div>
        )}
      </div>
    );
  }

  function AdminDrafts({ docs, bizById, approve, reject, onOpen }) {
    return (
      <QueueScreen count={docs.length} words={QUEUE_WORDS.drafts}>
        {docs.map((d) => (
          <DraftRow key={d.id} d={d} biz={bizById(d.biz)} approve={approve} reject={reject} onOpen={onOpen} />
        ))}
      </QueueScreen>
    );
  }

  // ---- All Documents ------------------------------------------------------------------------

  const INVOICE_COLUMN = { head: 'Invoice', cell: (d) => <td className="muted mono">{d.invoice}</td> };

  function AdminAll(props) {
    return (
      <>
        <PageHead
          title="All Documents"
          sub="Master view across every business and pipeline stage."
        />
        <DocumentList {...props} column={INVOICE_COLUMN} />
      </>
    );
  }

  // ---- Verify drawer ------------------------------------------------------------------------

  // Shown when a document has no source file: a page of the service, fetched like any service
  // document and framed without scripts (it is HTML).
  const GATE_PDF = '/static/sample-debit-note.html';

  const FLAG_LABEL = {
    'missing:note_no': 'Debit note number missing',
    'missing:date': 'Date missing',
    'missing:gstin': 'GSTIN missing',
    'missing:invoice': 'Invoice reference missing',
    'missing:total': 'Total missing',
    'missing:lines': 'No line items found',
    subtotal_mismatch: "Line items don't sum to the printed subtotal",
    total_mismatch: 'Subtotal + tax ≠ the printed total',
  };
  const LINE_ISSUE = { missing_sku: 'SKU missing', amount_mismatch: 'Amount ≠ qty × rate' };

  function flagLabel(flag) {
    if (Object.prototype.hasOwnProperty.call(FLAG_LABEL, flag)) return FLAG_LABEL[flag];
    const m = /^line:([^:]+):(.*)$/.exec(String(flag));
    if (m) {
      const known = Object.prototype.hasOwnProperty.call(LINE_ISSUE, m[2]);
      return 'Line ' + m[1] + ': ' + (known ? LINE_ISSUE[m[2]] : m[2]);
    }
    return flag;
  }

  const SAFE_MATCH = ['confirmed', 'high'];
  const gateLineKey = (l) => String(l.desc || l.sku || '').trim();
  const absent = (v) => v === undefined || v === null || v === '';
  const asText = (v) => (absent(v) ? '' : String(v));

  // The typed text of a quantity or rate, as a number; null unless it is one.
  function typedNumber(text) {
    const t = String(text).trim();
    if (t === '') return null;
    const n = Number(t);
    return Number.isFinite(n) ? n : null;
  }

  // The document's own amount when it gives one, else quantity times rate (to the paisa).
  function workingAmount(line) {
    if (!absent(line.amount)) return Number(line.amount);
    const qty = typedNumber(line.qty);
    const rate = typedNumber(line.rate);
    return qty === null || rate === null ? 0 : Math.round(qty * rate * 100) / 100;
  }

  function workingLines(doc) {
    return (doc.lines || []).map((l) => ({
      sku: asText(l.sku),
      desc: asText(l.desc),
      tallyItem: asText(l.tallyItem),
      qty: asText(l.qty),
      unit: asText(l.unit),
      rate: asText(l.rate),
      gst: l.gst,
      amount: l.amount,
      item: asText(l.tallyItem),
    }));
  }

  function preselect(lines, options) {
    const entries = (options && options.lines) || {};
    return lines.map((l) => {
      if (l.item) return l;
      const entry = entries[gateLineKey(l)];
      if (entry && SAFE_MATCH.includes(entry.confidence) && entry.stock_item) {
        return { ...l, item: String(entry.stock_item) };
      }
      return l;
    });
  }

  // Index of the first line whose quantity or rate is not a number, or -1.
  const badLine = (lines) =>
    lines.findIndex((l) => typedNumber(l.qty) === null || typedNumber(l.rate) === null);

  function editBody(invoice, lines) {
    return {
      fields: { invoice },
      lines: lines.map((l) => ({
        sku: l.sku,
        desc: l.desc,
        unit: l.unit,
        qty: typedNumber(l.qty),
        rate: typedNumber(l.rate),
        gst: l.gst,
        amount: workingAmount(l),
        item: l.item || '',
      })),
    };
  }

  function StockItemCell({ line, options, onPick }) {
    if (!options) {
      const known = line.item || line.tallyItem;
      return known ? (
        <span className="mono">{known}</span>
      ) : (
        <span className="faint">…</span>
      );
    }
    const entry = (options.lines || {})[gateLineKey(line)] || {};
    const suggested = Array.isArray(entry.candidates) ? entry.candidates.map(String) : [];
    const all = (Array.isArray(options.stock_items) ? options.stock_items.map(String) : []).filter(
      (name) => !suggested.includes(name),
    );
    // An item chosen earlier that the company no longer lists must still show as chosen.
    if (line.item && !suggested.includes(line.item) && !all.includes(line.item)) {
      all.push(line.item);
    }
    return (
      <select
        className="select gate-field gl-pick"
        aria-label={'Tally item for ' + (line.desc || line.sku)}
        title={line.item || undefined}
        value={line.item}
        onChange={(e) => onPick(e.target.value)}
      >
        <option value="">— pick Tally item —</option>
        {suggested.length > 0 && (
          <optgroup label="Suggested">
            {suggested.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </optgroup>
        )}
        <optgroup label="All stock items">
          {all.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </optgroup>
      </select>
    );
  }

  const TEXT_ENTRY = /^(INPUT|TEXTAREA|SELECT)$/;

  function GateHead({ doc, biz, onClose }) {
    return (
      <div className="gm-head">
        <BizAvatar biz={biz} size={34} />
        <div className="grow min0">
          <div className="mono gm-no">{doc.dnNo}</div>
          <div className="tiny">
            <bdi>{biz.name}</bdi>
            {' · verify the scanned fields against the source document'}
          </div>
        </div>
        <div className="gm-confidence">
          <Confidence value={doc.confidence} />
        </div>
        <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
          <Ic.x />
        </button>
      </div>
    );
  }

  function GateFlags({ flags }) {
    if (flags.length === 0) return null;
    return (
      <div className="card card-pad mb16 gate-flags" data-flags>
        <div className="row gap8 gate-flags-head">
          <Ic.shield />
          <span>
            {flags.length + ' ' + (flags.length === 1 ? 'thing' : 'things') + ' to verify against the source'}
          </span>
        </div>
        {flags.map((f, i) => (
          <div key={i} className="mt8 gate-flag">
            {'• ' + flagLabel(f)}
          </div>
        ))}
      </div>
    );
  }

  function GateInvoice({ doc, invoice, setInvoice }) {
    const meta = [
      ['Vendor:', doc.vendor, false],
      ['GSTIN:', doc.gstin, true],
      ['Date:', doc.docDate, false],
      ['Tax:', doc.taxLabel, false],
    ];
    return (
      <div className="card card-pad mb16">
        <label className="field-label" htmlFor="gate-invoice">
          Invoice / reference number
        </label>
        <input id="gate-invoice" className="input w100" value={invoice} onChange={(e) => setInvoice(e.target.value)} />
        <div className="tiny mt8">
          {meta.map(([label, value, mono], i) => (
            <React.Fragment key={label}>
              {i > 0 && ' · '}
              <b>{label}</b>{' '}
              <bdi className={mono ? 'mono' : undefined}>{absent(value) ? '—' : String(value)}</bdi>
            </React.Fragment>
          ))}
        </div>
      </div>
    );
  }

  // The line table, its fields smaller than elsewhere so that it fits half the window with
  // every figure whole: the description wraps, the figures never do.
  function GateLines({ doc, lines, options, invalid, setLine }) {
    const numberInput = (i, key, label) => {
      const bad = invalid === i && typedNumber(lines[i][key]) === null;
      return (
        <input
          className={'input gate-field gl-num ' + (key === 'qty' ? 'gl-qty' : 'gl-rate')}
          aria-label={label + ' of line ' + (i + 1)}
          aria-invalid={bad ? 'true' : undefined}
          inputMode="decimal"
          value={lines[i][key]}
          onChange={(e) => setLine(i, { [key]: e.target.value })}
        />
      );
    };
    return (
      <div className="card card-pad">
        <div className="section-title">Line items — SKU mapping (editable)</div>
        <div className="scroll-x">
          <table className="li-tbl gate-lines">
            <thead>
              <tr>
                <th className="gl-sku">SKU</th>
                <th>Description</th>
                <th className="gl-item">Tally item</th>
                <th className="num">Qty</th>
                <th className="num">Rate</th>
                <th className="num">Amount</th>
              </tr>
            </thead>
            <tbody>
              {lines.length === 0 ? (
                <tr>
                  <td colSpan={6} className="tiny">
                    No line items were found on the document.
                  </td>
                </tr>
              ) : (
                lines.map((l, i) => (
                  <tr key={i} data-line={i + 1}>
                    <td>
                      <input
                        className="input mono gate-field gl-sku-input"
                        aria-label={'SKU of line ' + (i + 1)}
                        value={l.sku}
                        title={l.sku || undefined}
                        onChange={(e) => setLine(i, { sku: e.target.value })}
                        size={Math.max(String(l.sku || '').length, 6)}
                      />
                    </td>
                    <td className="gl-desc">{l.desc}</td>
                    <td>
                      <StockItemCell line={l} options={options} onPick={(item) => setLine(i, { item })} />
                    </td>
                    <td className="num">{numberInput(i, 'qty', 'Quantity')}</td>
                    <td className="num">{numberInput(i, 'rate', 'Rate')}</td>
                    <td className="num gl-figure" data-amount>
                      {fmtINR(workingAmount(l))}
                    </td>
                  </tr>
                ))
              )}
            </tbody>
            <tfoot>
              <tr>
                <td colSpan={3}>Subtotal</td>
                <td colSpan={3} className="num gl-figure">{fmtINR(doc.taxable)}</td>
              </tr>
              <tr>
                <td colSpan={3}>
                  <bdi>{doc.taxLabel || 'Tax'}</bdi>
                </td>
                <td colSpan={3} className="num gl-figure">{fmtINR(doc.tax)}</td>
              </tr>
              <tr className="gl-total">
                <td colSpan={3}>Total</td>
                <td colSpan={3} className="num gl-figure">{fmtINR(doc.amount)}</td>
              </tr>
            </tfoot>
          </table>
        </div>
        <div className="tiny mt8">
          Totals are taken from the document as printed (these debit notes carry tax at the
          document level).
        </div>
      </div>
    );
  }

  // Reject, save and approve share the drawer's one guard (`busy`).
  function GateFoot({ busy, reject, save, approve }) {
    return (
      <div className="gm-foot">
        <button type="button" className="btn btn-danger" disabled={busy} onClick={() => reject()}>
          <Ic.x />
          Reject
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => save()}>
          Save edits
        </button>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => approve()}>
          <Ic.check />
          Approve
        </button>
      </div>
    );
  }

  function AdminGateDrawer({ doc, biz, store, onClose }) {
    const b = biz || {};
    const [invoice, setInvoice] = useState(asText(doc.invoice));
    const [lines, setLines] = useState(() => workingLines(doc));
    const [detail, setDetail] = useState(null);
    const [options, setOptions] = useState(null);
    const [invalid, setInvalid] = useState(-1);
    const close = useRef(onClose);
    close.current = onClose;

    useLoad(() => api.get(apiPath('/api/credit-notes/', doc.id)), [doc.id, doc.status], {
      ok: (answer) => setDetail(answer || null),
      failed: () => setDetail(null),
    });
    useLoad(() => api.get(apiPath('/api/credit-notes/', doc.id, '/sku-options')), [doc.id, doc.status], {
      ok: (answer) => {
        setOptions(answer || null);
        if (answer) setLines((current) => preselect(current, answer));
      },
      failed: () => setOptions(null),
    });

    const box = useRef(null);
    useDialogFocus(box);

    // Escape closes from anywhere but a field, where it would throw away what is being typed.
    useEscape((e) => {
      const t = e.target;
      if (t && (TEXT_ENTRY.test(t.tagName || '') || t.isContentEditable)) return;
      close.current();
    });

    const source = useServiceDoc(doc.pdfUrl || GATE_PDF);

    const setLine = (i, patch) => {
      setLines((current) => current.map((l, j) => (j === i ? { ...l, ...patch } : l)));
      if (invalid === i) setInvalid(-1);
    };

    // The body to send, or null (with a toast) when a quantity or rate is not a number.
    function checkedBody() {
      const bad = badLine(lines);
      setInvalid(bad);
      if (bad !== -1) {
        store.toast('Line ' + (bad + 1) + ': quantity and rate must be numbers', 'bad');
        return null;
      }
      return editBody(invoice, lines);
    }

    // Save, approve and reject share one guard: one of them at a time, once per click.
    const [act, acting] = useGuardedAction((step) => step());
    const busy = acting();

    const save = () =>
      act(async () => {
        const edit = checkedBody();
        if (!edit) return;
        await saveGateEdit(store, doc.id, edit, "Couldn't save the edits — try again");
      });

    // The corrections go in first; an approval of fields the service did not take is no approval.
    const approve = () =>
      act(async () => {
        const edit = checkedBody();
        if (!edit) return;
        const saved = await saveGateEdit(
          store,
          doc.id,
          edit,
          "Couldn't save the edits — not approved",
        );
        if (!saved) return;
        const id = doc.id;
        const approveDoc = store.adminApprove;
        close.current();
        await approveDoc(id);
      });

    const reject = () =>
      act(async () => {
        const id = doc.id;
        close.current();
        await rejectAtGate(store, id);
      });

    return (
      <div ref={box} className="gate-modal" role="dialog" aria-modal="true" aria-label={'Verify ' + doc.dnNo} tabIndex={-1}>
        <GateHead doc={doc} biz={b} onClose={onClose} />
        <div className="gate-split">
          <div className="gp-doc">
            <DocFrame media={source} title="Fetched debit note (source)" />
          </div>
          <div className="gp-fields">
            <div className="hint info mb16">
              <Ic.shield />
              <span>
                {'These fields were ' +
                  (doc.source === 'ocr' ? 'OCR-read from a scanned PDF' : 'extracted from the PDF') +
                  ' on the left. Check them, correct anything wrong, then approve to let Murva generate the credit note.'}
              </span>
            </div>
            <GateFlags flags={Array.isArray(doc.flags) ? doc.flags : []} />
            <GateInvoice doc={doc} invoice={invoice} setInvoice={setInvoice} />
            <GateLines doc={doc} lines={lines} options={options} invalid={invalid} setLine={setLine} />
            {detail && detail.history && (
              <div className="mt20">
                <EventHistory events={detail.history} title="History — every change to this document" />
              </div>
            )}
          </div>
        </div>
        <GateFoot busy={busy} reject={reject} save={save} approve={approve} />
      </div>
    );
  }

  // ---- Console shell ------------------------------------------------------------------------

  function GatePill({ gateOn, total }) {
    return (
      <span data-gate-pill className="gate-pill">
        <span className={'bizdot gate-dot' + (gateOn > 0 ? ' gate-dot-on' : '')} />
        {'Verify gate on for ' + gateOn + '/' + total}
      </span>
    );
  }

  function AdminApp({ store }) {
    const { docs, businesses, bizById } = store;
    // The tab comes back after the session ends and the operator signs in again, with the forms
    // kept on it.
    const [tab, setTab] = useKept('admin-tab', 'overview');
    const filters = useDocumentFilters();
    const [detailId, setDetailId] = useState(null);
    const [verifyId, setVerifyId] = useState(null);
    // The drawer opened last is drawn last, on top, as it is the one Escape closes first.
    const [verifyOnTop, setVerifyOnTop] = useState(true);
    const openDetail = (id) => {
      setDetailId(id);
      setVerifyOnTop(false);
    };
    const openVerify = (id) => {
      setVerifyId(id);
      setVerifyOnTop(true);
    };
    const [openExceptions, setOpenExceptions] = useState(0);

    // After every document read (each answer is a new list): an exception comes and goes with a
    // status change, not with a new document. A failed read leaves the last count.
    useLoad(() => api.get('/api/exceptions?status=OPEN'), [docs], {
      ok: (answer) => {
        if (answer && typeof answer.total === 'number') setOpenExceptions(answer.total);
      },
    });

    const gate = docs.filter(isGateDoc);
    const drafts = docs.filter((d) => d.status === 'draft');
    const gateOn = businesses.filter((b) => b.manual_approval === true).length;
    const tabs = [
      { id: 'overview', label: 'Overview' },
      { id: 'queue', label: 'Approval Queue', count: readCount(store, gate.length) },
      { id: 'drafts', label: 'Draft Review', count: readCount(store, drafts.length || undefined) },
      {
        id: 'all',
        label: 'All Documents',
        count: allDocsCount(store),
      },
      { id: 'exceptions', label: 'Exceptions', count: openExceptions || undefined },
      { id: 'loops', label: 'Feedback Loops' },
      { id: 'replica', label: 'Tally Sync' },
      { id: 'settings', label: 'Settings' },
    ];
    const goQueue = () => setTab('queue');

    let view;
    if (tab === 'queue') {
      view = (
        <AdminQueue
          docs={gate}
          bizById={bizById}
          approve={store.adminApprove}
          reject={(id) => rejectAtGate(store, id)}
          onOpen={openVerify}
        />
      );
    } else if (tab === 'drafts') {
      view = (
        <AdminDrafts
          docs={drafts}
          bizById={bizById}
          approve={(id) => releaseDraft(store, id)}
          reject={store.draftReject}
          onOpen={openDetail}
        />
      );
    } else if (tab === 'all') {
      view = (
        <AdminAll
          docs={docs}
          businesses={businesses}
          bizById={bizById}
          filters={filters}
          onOpen={openDetail}
        />
      );
    } else if (tab === 'exceptions') {
      view = <AdminExceptions store={store} />;
    } else if (tab === 'loops') {
      view = <AdminFeedbackLoops store={store} onGoExceptions={() => setTab('exceptions')} />;
    } else if (tab === 'replica') {
      view = <AdminReplica store={store} />;
    } else if (tab === 'settings') {
      view = (
        <AdminSettings
          businesses={businesses}
          setBizGate={store.setBizGate}
          setBizFinanceGate={store.setBizFinanceGate}
          pending={gate.length}
          store={store}
        />
      );
    } else {
      view = <AdminOverview store={store} onGoQueue={goQueue} />;
    }
    if (!store.docsRead && ['overview', 'queue', 'drafts', 'all'].includes(tab)) view = <DocsLoading />;

    const detailDoc = detailId === null ? null : docs.find((d) => d.id === detailId) || null;
    const verifyDoc = verifyId === null ? null : docs.find((d) => d.id === verifyId) || null;
    const detailLayer = detailDoc && (
      <BextaDrawer
        key="detail"
        doc={detailDoc}
        biz={bizById(detailDoc.biz)}
        onClose={() => setDetailId(null)}
        admin
      />
    );
    const verifyLayer = verifyDoc && (
      <AdminGateDrawer
        key={'verify-' + verifyDoc.id}
        doc={verifyDoc}
        biz={bizById(verifyDoc.biz)}
        store={store}
        onClose={() => setVerifyId(null)}
      />
    );
    return (
      <div className="app">
        <AppHeader
          sub="Operations Console"
          store={store}
          right={<GatePill gateOn={gateOn} total={businesses.length} />}
        />
        <Tabs items={tabs} active={tab} onChange={setTab} />
        <main className="main">
          <div className="container">
            {view}
            {tab === 'queue' || tab === 'drafts' || tab === 'all' ? <ListCutNote cut={store.docsCut} /> : null}
          </div>
        </main>
        {verifyOnTop ? [detailLayer, verifyLayer] : [verifyLayer, detailLayer]}
      </div>
    );
  }
  // ---- Settings, recipients, notifications, feedback loops, exceptions, Tally sync ----------

  const deskHas = (o, k) => o !== null && o !== undefined && o[k] !== undefined && o[k] !== null && o[k] !== '';
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // A failure as text for the result panel: the API error's message, or the bare text a native
  // command rejects with.
  const failText = (e) => (e && typeof e.message === 'string' ? e.message : String(e || ''));

  // A failed operator action the screen would otherwise leave unseen.
  const failToast = (store, what) => store.toast(what + ' — try again', 'bad');

  function Switch({ checked, disabled, onChange, label }) {
    return (
      <label className="switch" aria-label={label}>
        <input
          type="checkbox"
          checked={Boolean(checked)}
          disabled={Boolean(disabled)}
          onChange={(e) => onChange(e.target.checked)}
        />
        <span className="track" />
        <span className="knob" />
      </label>
    );
  }

  // ---- Settings ------------------------------------------------------------------------------

  function Accordion({ icon, iconBg, iconFg, title, sub, defaultOpen, children }) {
    const [open, setOpen] = useState(Boolean(defaultOpen));
    return (
      <div className={'acc' + (open ? ' open' : '')}>
        <button type="button" className="acc-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          <span className="acc-ic" style={{ background: iconBg, color: iconFg }}>
            {icon}
          </span>
          <span>
            <div className="acc-tt">{title}</div>
            <div className="acc-sub">{sub}</div>
          </span>
          <span className="acc-chev">
            <Ic.chevron />
          </span>
        </button>
        {open ? <div className="acc-body">{children}</div> : null}
      </div>
    );
  }

  // One gate row per business; `change` is the store's gate action for this gate.
  function GateRows({ businesses, store, gate, change }) {
    const [turn, turning] = useGuardedAction(
      (b, on) => unlessDone(change(b.id, on), store, gate.failMsg),
      (b) => b.id,
    );
    return (
      <div className="card mt12">
        {businesses.map((b) => {
          const on = Boolean(b[gate.key]);
          return (
            <div key={b.id} className="biz-card" data-biz={b.id}>
              <BizAvatar biz={b} />
              <div className="grow">
                <div className="biz-name">{b.name}</div>
                <div className="biz-meta">{on ? gate.onMeta : gate.offMeta}</div>
              </div>
              <Badge tone={on ? 'amber' : 'gray'} className="badge-switch">
                {on ? gate.onBadge : 'Off'}
              </Badge>
              <Switch checked={on} disabled={turning(b.id)} label={gate.label + ' ' + b.name} onChange={(v) => turn(b, v)} />
            </div>
          );
        })}
      </div>
    );
  }

  const VERIFY_GATE = {
    key: 'manual_approval',
    label: 'Verify gate for',
    onMeta: 'Gate on — debit notes wait for your review',
    offMeta: 'Gate off — debit notes flow straight to credit-note creation',
    onBadge: 'On',
    failMsg: "Couldn't change the verify gate — try again",
  };

  const FINANCE_GATE = {
    key: 'finance_approval_required',
    label: 'Finance approval for',
    onMeta: 'Approval required — credit notes wait for finance',
    offMeta: 'Approval off — credit notes auto-approve and queue for Tally',
    onBadge: 'Required',
    failMsg: "Couldn't change finance approval — try again",
  };

  function AdminSettings({ businesses, setBizGate, setBizFinanceGate, pending, store }) {
    const list = businesses || [];
    const gateOn = list.filter((b) => b.manual_approval).length;
    const financeOn = list.filter((b) => b.finance_approval_required).length;
    return (
      <div>
        <div className="page-head">
          <div>
            <div className="ph-title">Settings</div>
            <div className="ph-sub">
              Open a section to manage it. Verify gate is per company; notifications are master controls.
            </div>
          </div>
        </div>
        <Accordion
          icon={<Ic.shield />}
          iconBg="var(--amber-bg)"
          iconFg="var(--amber-fg)"
          title="Verify gate — per company"
          sub={
            'On for ' +
            gateOn +
            ' of ' +
            list.length +
            " · controls which brands' debit notes you review before a credit note is generated"
          }
          defaultOpen
        >
          <div className="hint mt12">
            <Ic.shield className="shrink0" />
            <span>
              Turn the gate <b>on</b> for a new company so each fetched debit note waits in the Approval Queue for
              you to verify before Murva generates the credit note. Switch it <b>off</b> once their debit notes are
              reliably clean — those flow straight through.
              {pending > 0 ? ' ' + pending + ' waiting at the gate now.' : ''}
            </span>
          </div>
          <GateRows businesses={list} store={store} gate={VERIFY_GATE} change={setBizGate} />
        </Accordion>
        <Accordion
          icon={<Ic.shield />}
          iconBg="var(--blue-bg)"
          iconFg="var(--blue-fg)"
          title="Finance approval — per company"
          sub={
            'Required for ' +
            financeOn +
            ' of ' +
            list.length +
            " · controls whether a brand's finance team must approve each credit note before it posts to Tally"
          }
        >
          <div className="hint mt12">
            <Ic.shield className="shrink0" />
            <span>
              Keep this <b>on</b> so each credit note waits for the brand's finance team to approve (by email or
              portal) before Murva posts it to Tally. Switch it <b>off</b> to auto-approve credit notes the moment
              they're created and queue them straight for posting — the approval email becomes informational
              only. Posting itself is unchanged: an entry still only writes once the Murva app is online and Tally
              is open.
            </span>
          </div>
          <GateRows businesses={list} store={store} gate={FINANCE_GATE} change={setBizFinanceGate} />
        </Accordion>
        <Accordion
          icon={<Ic.mail />}
          iconBg="var(--blue-bg)"
          iconFg="var(--blue-fg)"
          title="Notifications — master control"
          sub="Decide which emails each persona is allowed to receive; they opt in or out within what you allow"
        >
          <AdminNotifications store={store} />
        </Accordion>
        <Accordion
          icon={<Ic.mail />}
          iconBg="var(--teal-bg)"
          iconFg="var(--teal-fg)"
          title="Recipient email IDs — per company"
          sub="The actual inboxes Murva sends to for each business — finance (approval/review) and brand ops (status). Add as many as you like."
        >
          <AdminRecipients businesses={list} store={store} />
        </Accordion>
      </div>
    );
  }

  // Cells grouped by e-mail type, in the order each type first appears.
  function matrixCards(cells) {
    const cards = [];
    const byType = new Map();
    for (const cell of cells) {
      let card = byType.get(cell.notif_type);
      if (!card) {
        card = { type: cell.notif_type, title: cell.type_label, cells: [] };
        byType.set(cell.notif_type, card);
        cards.push(card);
      }
      card.cells.push(cell);
    }
    return cards;
  }

  function AdminNotifications({ store }) {
    const [cells, setCells] = useState(null);
    useLoad(() => api.get('/api/notifications/master'), [], {
      ok: (a) => {
        if (a && Array.isArray(a.cells)) setCells(a.cells);
      },
      failed: (e) => console.warn('notification master load failed', e),
    });

    const cellKey = (cell) => cell.role + '\u0000' + cell.notif_type;
    const [turn, turning] = useGuardedAction(async (cell, allowed) => {
      try {
        const a = await api.put('/api/notifications/master', { role: cell.role, notif_type: cell.notif_type, allowed });
        if (a && Array.isArray(a.cells)) setCells(a.cells);
      } catch (e) {
        console.warn('notification master change failed', e);
        failToast(store, "Couldn't change that notification");
      }
    }, cellKey);

    if (cells === null) return <div className="empty">Loading…</div>;
    return (
      <div className="stack gap12 mt12">
        <div className="hint info">
          <Ic.mail className="shrink0" />
          <span>
            Turning a cell <b>off</b> here disables that email for everyone in that persona and <b>locks</b> their
            own toggle. An email sends only when it's allowed here <b>and</b> the user has opted in.
          </span>
        </div>
        {matrixCards(cells).map((card) => (
          <div key={card.type} className="card" data-notif={card.type}>
            <div className="card-pad biz-name notif-biz-head" data-title>{card.title}</div>
            {card.cells.map((cell) => (
              <div key={cell.role} className="biz-card" data-role={cell.role}>
                <div className="grow">
                  <div className="biz-name">{cell.role_label}</div>
                  <div className="biz-meta">
                    {cell.allowed ? 'Allowed to receive this email' : 'Blocked — persona cannot receive or enable this'}
                  </div>
                </div>
                <Badge tone={cell.allowed ? 'green' : 'gray'} className="badge-switch">
                  {cell.allowed ? 'Allowed' : 'Off'}
                </Badge>
                <Switch
                  checked={cell.allowed}
                  disabled={turning(cellKey(cell))}
                  label={card.title + ' for ' + cell.role_label}
                  onChange={(v) => turn(cell, v)}
                />
              </div>
            ))}
          </div>
        ))}
      </div>
    );
  }

  const RCHANNELS = [
    { key: 'finance', label: 'Finance — approval & review emails' },
    { key: 'brand_ops', label: 'Brand ops — generation & status updates' },
  ];

  const NO_RECIPIENTS = { finance: [], brand_ops: [] };

  function AdminRecipients({ businesses, store }) {
    return (
      <div className="stack gap12 mt12">
        <div className="hint info">
          <Ic.mail className="shrink0" />
          <span>
            Add the email IDs Murva communicates with for each company. Type an address and press <b>Enter</b> (or
            Add) to register it; add several per channel. These are the recipients used for live sends.
          </span>
        </div>
        {businesses.length === 0 ? (
          <div className="tiny muted">No businesses yet.</div>
        ) : (
          businesses.map((b) => <RecipientCard key={b.id} biz={b} store={store} />)
        )}
      </div>
    );
  }

  function RecipientCard({ biz, store }) {
    const [grouping, setGrouping] = useState(null);
    useLoad(() => store.listRecipients(biz.id), [biz.id], {
      ok: (g) => setGrouping(isObj(g) ? g : NO_RECIPIENTS),
      failed: (e) => {
        console.warn('recipients load failed', e);
        setGrouping(NO_RECIPIENTS);
      },
    });
    const g = grouping || NO_RECIPIENTS;
    return (
      <div className="card card-pad" data-recipients={biz.id}>
        <div className="row gap10 mb16">
          <BizAvatar biz={biz} />
          <div className="biz-name">{biz.name}</div>
        </div>
        <div className="stack gap12">
          {RCHANNELS.map((ch) => (
            <ChannelEditor
              key={ch.key}
              label={ch.label}
              channel={ch.key}
              biz={biz}
              store={store}
              list={Array.isArray(g[ch.key]) ? g[ch.key] : []}
              onChange={setGrouping}
            />
          ))}
        </div>
      </div>
    );
  }

  function ChannelEditor({ label, channel, biz, store, list, onChange }) {
    const [text, setText] = useState('');

    const [add, addBusy] = useGuardedAction(async () => {
      const email = text.trim();
      if (!email) return;
      const g = await store.addRecipient(biz.id, channel, email);
      if (g) {
        onChange(g);
        setText('');
      }
    });
    const adding = addBusy();

    const [remove, removing] = useGuardedAction(
      async (rid) => {
        const g = await store.removeRecipient(biz.id, rid);
        if (g) onChange(g);
      },
      (rid) => rid,
    );

    return (
      <div data-channel={channel}>
        <div className="field-label">{label}</div>
        <div className="row gap8 mb8 wrap">
          {list.length === 0 ? (
            <div className="tiny muted">No recipients yet — falls back to the company default.</div>
          ) : (
            list.map((r) => (
              <span key={r.id} className="badge gray channel-badge">
                {r.email}
                <button
                  type="button"
                  className="icon-btn channel-remove"
                  title="Remove"
                  aria-label={'Remove ' + r.email}
                  disabled={removing(r.id)}
                  onClick={() => remove(r.id)}
                >
                  <Ic.x />
                </button>
              </span>
            ))
          )}
        </div>
        <div className="row gap8">
          <input
            className="input grow"
            type="email"
            value={text}
            placeholder="accounts@brand.example — press Enter to add"
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                add();
              }
            }}
          />
          <button type="button" className="btn btn-sm" disabled={adding || !text.trim()} onClick={add}>
            Add
          </button>
        </div>
      </div>
    );
  }

  // ---- Exceptions ----------------------------------------------------------------------------

  const isOpenExc = (x) => String((x && x.status) || '').toUpperCase() === 'OPEN';

  function optionOf(o) {
    if (typeof o === 'string') return { value: o, label: o };
    const v = isObj(o) ? o : {};
    return { value: v.id || v.label || 'resolve', label: v.label || v.id || 'Resolve' };
  }

  const toolsOf = (answer) =>
    (Array.isArray(answer && answer.trace) ? answer.trace : [])
      .map((t) => (t && t.tool) || '')
      .filter(Boolean)
      .join(' → ');

  // What the card says after "Murva AI:" about the last feedback answer, and in which colour.
  function feedbackLine(a) {
    const tools = toolsOf(a);
    const provider = typeof a.provider === 'string' ? a.provider : '';
    if (a.resolved === true) {
      return {
        color: 'var(--green-fg)',
        text: 'applied your feedback — the draft moved forward.' + (tools ? ' (' + tools + ')' : ''),
      };
    }
    if (a.advanced_to) {
      return {
        color: 'var(--amber-fg)',
        text: (
          <>
            {'applied your fix' + (tools ? ' (' + tools + ')' : '') + ' — now blocked on the next issue: '}
            <b>{String(a.advanced_to)}</b>
            {(a.advanced_detail ? ' — ' + a.advanced_detail : '') + '. Give feedback for that below.'}
          </>
        ),
      };
    }
    if (provider === 'disabled') return { text: 'the agent is turned off in this environment.' };
    if (/no key|unavailable/i.test(provider)) return { text: 'not configured here (no API key).' };
    return {
      text:
        'couldn’t resolve it yet.' +
        (tools ? ' It tried: ' + tools : ' Try more specific guidance, or use a deterministic action below.'),
    };
  }

  const EXC_FILTERS = [
    ['all', 'All'],
    ['OPEN', 'Open'],
    ['resolved', 'Resolved'],
  ];

  function AdminExceptions({ store }) {
    const [filter, setFilter] = useState('all');
    const [items, setItems] = useState(null);
    const seq = useRef(0);

    // Only the answer to the latest read is shown, so quick filter changes cannot cross.
    const load = useCallback(async () => {
      const mine = ++seq.current;
      let next;
      try {
        const a = await store.listExceptions(filter);
        next = a && Array.isArray(a.items) ? a.items : [];
      } catch (e) {
        console.warn('exceptions load failed', e);
        next = [];
      }
      if (mine === seq.current) setItems(next);
    }, [filter]);

    useEffect(() => {
      load();
    }, [load]);

    useEffect(() => () => {
      seq.current = -1;
    }, []);

    if (items === null) return <div className="empty">Loading…</div>;
    const ordered = [...items.filter(isOpenExc), ...items.filter((x) => !isOpenExc(x))];

    return (
      <div>
        <div className="page-head">
          <div>
            <div className="ph-title">Exceptions</div>
            <div className="ph-sub">
              Open items need a human; resolved ones STAY here as an audit record of who fixed what. No entry is
              ever faked.
            </div>
          </div>
          <div className="spacer" />
          <div className="row gap8">
            {EXC_FILTERS.map(([value, label]) => (
              <button
                key={value}
                type="button"
                className={'btn btn-sm' + (filter === value ? ' btn-primary' : '')}
                aria-pressed={filter === value}
                onClick={() => setFilter(value)}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
        <div className="hint mb16">
          <Ic.shield className="shrink0" />
          <span>
            Each item is a document the engine could not compose or post cleanly (no reference invoice, unbalanced
            entry, missing ledger, unmapped SKU, Tally offline/rejection). <b>Open</b> ones hold in Processing — give
            feedback and the agent recomposes. <b>Resolved</b> ones remain for audit, tagged with who resolved them
            (finance / Murva).
          </span>
        </div>
        {ordered.length === 0 ? (
          <EmptyState
            icon={<Ic.check />}
            title={filter === 'resolved' ? 'No resolved exceptions yet' : 'No exceptions'}
            sub={
              filter === 'OPEN'
                ? 'Nothing open — every flagged item has been resolved.'
                : 'Every composed credit note balanced and posted cleanly.'
            }
          />
        ) : (
          <div className="stack gap12">
            {ordered.map((x) => (
              <ExceptionCard key={x.id} exc={x} store={store} onResolved={load} />
            ))}
          </div>
        )}
      </div>
    );
  }

  function Fact({ label, value }) {
    return (
      <span>
        {label}: <b>{value}</b>
      </span>
    );
  }

  function CaseBox({ exc, fmtINR }) {
    const c = exc.case;
    if (!isObj(c) || Object.keys(c).length === 0) return null;
    const money = (k) => (deskHas(c, k) ? fmtINR(c[k]) : null);
    const rows = [
      [
        ['Debit note', deskHas(c, 'dnNo') ? c.dnNo : null],
        ['Customer', deskHas(c, 'party') ? c.party : null],
        ['Credit note', deskHas(c, 'cnNo') ? c.cnNo : exc.murvaId || null],
        ['Original invoice', deskHas(c, 'invoice') ? c.invoice : '— none —'],
        ['Nature', deskHas(c, 'nature') ? c.nature : '— not set —'],
      ],
      [
        ['Taxable', money('taxable')],
        ['GST', money('tax')],
        ['Total', money('total')],
        ['GSTIN', deskHas(c, 'gstin') ? c.gstin : null],
      ],
    ];
    return (
      <div className="mt8 case-box">
        <div className="tiny muted case-box-title">Case</div>
        {rows.map((row, i) => (
          <div key={i} className="row gap16 mt8 case-box-facts">
            {row
              .filter(([, v]) => v !== null && v !== undefined && v !== '')
              .map(([label, v]) => (
                <Fact key={label} label={label} value={String(v)} />
              ))}
          </div>
        ))}
      </div>
    );
  }

  function ExceptionCard({ exc, store, onResolved }) {
    // What the operator wrote comes back after the session ends and they sign in again.
    const [note, setNote] = useKept('exception-note-' + exc.id, '');
    const [feedback, setFeedback] = useKept('exception-feedback-' + exc.id, '');
    const [result, setResult] = useState(null);
    const open = isOpenExc(exc);
    const options = (Array.isArray(exc.options) ? exc.options : []).map(optionOf);

    const [resolve, resolveBusy] = useGuardedAction(async (option) => {
      const a = await store.resolveException(exc.id, option, note);
      if (a !== null && a !== undefined) onResolved();
    });
    const resolving = resolveBusy();

    const [sendFeedback, feedbackBusy] = useGuardedAction(async () => {
      if (!feedback.trim()) return;
      const a = await store.sendAgentFeedback(exc.id, feedback);
      setResult(isObj(a) ? a : null);
      setFeedback('');
      if (isObj(a) && (a.resolved === true || a.advanced_to)) onResolved();
    });
    const working = feedbackBusy();

    const where = [exc.biz, exc.gateLabel || 'stage ' + exc.stage];
    if (exc.murvaId || exc.docId) where.push(exc.murvaId || exc.docId);
    if (exc.reasoner) where.push(exc.reasoner);
    const line = result ? feedbackLine(result) : null;
    const retryWith = exc.recommendation || (options[0] && options[0].value) || 'resolved';

    return (
      <div className={'card card-pad' + (open ? ' card-warn' : '')} data-exc={exc.id}>
        <div className="row gap10">
          <Badge tone="amber">{exc.kind}</Badge>
          <span className="tiny muted">{joinIsolated(where)}</span>
          <span className="spacer" />
          {open ? (
            <Badge tone="amber">Open</Badge>
          ) : (
            <Badge tone="green">
              {exc.resolvedVia === 'finance_review' ? 'Resolved · by finance' : 'Resolved · by Murva'}
            </Badge>
          )}
        </div>
        <CaseBox exc={exc} fmtINR={store.fmtINR} />
        <div className="mt12 semi">
          {exc.reason}
        </div>
        {exc.why && exc.why !== exc.reason ? (
          <div className="mt8">
            <b>Why it failed:</b> {exc.why}
          </div>
        ) : null}
        {exc.explanation ? (
          <div className="mt8">
            <b>Engine:</b> {exc.explanation}
          </div>
        ) : null}
        {exc.recommendation ? (
          <div className="mt8">
            <b>Recommended:</b> {exc.recommendation}
          </div>
        ) : null}
        {open ? (
          <>
            <div className="mt12 exc-resolved">
              <div className="section-title exc-resolved-title">Ask Murva AI to fix it</div>
              <textarea
                className="input w100"
                rows={2}
                value={feedback}
                disabled={working}
                placeholder="Tell Murva AI what to do — e.g. “book the offset to Sales Return - QC” or “post this as New Ref”."
                onChange={(e) => setFeedback(e.target.value)}
              />
              <button
                type="button"
                className="btn btn-primary btn-sm mt8"
                disabled={working || !feedback.trim()}
                onClick={() => sendFeedback()}
              >
                {working ? 'Murva AI is working…' : 'Give feedback to Murva AI'}
              </button>
              {line ? (
                <div className="mt8" data-feedback-result style={line.color ? { color: line.color } : undefined}>
                  <b>Murva AI:</b> {line.text}
                </div>
              ) : null}
            </div>
            <div className="mt12">
              <input
                className="input w100"
                value={note}
                placeholder="Note / original invoice number (used by ‘Supply the original invoice number’)"
                onChange={(e) => setNote(e.target.value)}
              />
              <div className="row gap8 mt8 wrap">
                <button type="button" className="btn btn-sm" disabled={resolving} onClick={() => resolve(retryWith)}>
                  {resolving ? 'Retrying…' : 'Resolve & retry now'}
                </button>
                {options.length ? <span className="tiny muted">or:</span> : null}
                {options.map((o, i) => (
                  <button
                    key={i}
                    type="button"
                    className="btn btn-sm"
                    data-option={o.value}
                    disabled={resolving}
                    onClick={() => resolve(o.value)}
                  >
                    {o.label}
                  </button>
                ))}
              </div>
              <div className="tiny muted mt8">
                Give Murva AI free-text guidance above, or use a deterministic action here (post as New Ref, supply
                the invoice, hold). Resolving re-runs the compose.
              </div>
            </div>
          </>
        ) : null}
      </div>
    );
  }

  // ---- Feedback loops ------------------------------------------------------------------------

  function fmtWhen(iso) {
    if (!iso) return '—';
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? '—' : d.toLocaleString();
  }

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

  function Metric({ n, label, size = 22 }) {
    return (
      <div>
        <div className="metric-n" style={{ fontSize: size }}>
          {num(n)}
        </div>
        <div className="tiny muted">{label}</div>
      </div>
    );
  }

  function GateCode({ gate }) {
    return (
      <span className="badge gate-code">{gate}</span>
    );
  }

  // One feedback gate: who reviews it, what it feeds the agent, and its counts.
  function GateLoop({ g, onGoExceptions }) {
    const open = num(g.openExceptions) > 0;
    const quiet = num(g.openExceptions) + num(g.resolvedExceptions) + num(g.learnedRules) + num(g.humanQueue) === 0;
    return (
      <div className={'card card-pad' + (open ? ' card-warn' : '')} data-gate={g.gate}>
        <div className="row gap10">
          <GateCode gate={g.gate} />
          <span className="semi">{g.label}</span>
          <span className="tiny muted">reviewer: {g.reviewer}</span>
          <span className="spacer" />
          <span className="tiny muted">last activity: {fmtWhen(g.lastActivity)}</span>
        </div>
        <div className="tiny mt8">Signal into the agent: {g.signal}</div>
        <div className="row gap16 mt12">
          <Metric size={18} n={g.openExceptions} label="Open" />
          <Metric size={18} n={g.resolvedExceptions} label="Resolved" />
          <Metric size={18} n={g.agentResolved} label="Agent-resolved" />
          <Metric size={18} n={g.learnedRules} label="Learned rules" />
          <Metric size={18} n={g.humanQueue} label="Humans waiting" />
          <span className="spacer" />
          {g.gate === 'FB2' && open ? (
            <button type="button" className="btn btn-sm btn-primary" onClick={onGoExceptions}>
              Open Exceptions →
            </button>
          ) : null}
        </div>
        {quiet ? <div className="tiny muted mt8">No activity recorded on this loop yet.</div> : null}
      </div>
    );
  }

  function AgentMemory({ memory }) {
    return (
      <LoopSection
        title="Agent memory — what Murva AI reads on a failed case"
        hint={
          <>
            These human-confirmed rules are injected verbatim into <b>agent.cn-write</b>'s prompt (as “Learned
            rules for this company”) whenever it is handed feedback for a failed case. Nothing here was
            auto-learned — each was confirmed by a human before the agent could load it. This is the functional
            input the agent reasons from.
          </>
        }
        rows={memory}
        emptyTitle="No learned rules yet"
        emptySub="When you resolve a case and save it as a rule, it appears here and the agent starts using it."
      >
        <table className="tbl" data-table="memory">
          <thead>
            <tr>
              <th>Gate</th>
              <th>Scope</th>
              <th>Action / note</th>
              <th className="num">Hits</th>
              <th>Confirmed by</th>
            </tr>
          </thead>
          <tbody>
            {memory.map((m, i) => (
              <tr key={m.id || i}>
                <td>
                  <GateCode gate={m.gate} />
                </td>
                <td>{m.scope || '—'}</td>
                <td>{m.note || (m.action ? JSON.stringify(m.action) : '—')}</td>
                <td className="num right">{num(m.hits)}</td>
                <td>{m.confirmedBy || m.proposedBy || '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </LoopSection>
    );
  }

  function ResolutionRow({ r }) {
    const tools = Array.isArray(r.tools) ? r.tools.filter(Boolean) : [];
    return (
      <tr>
        <td>
          <GateCode gate={r.gate} />
        </td>
        <td>
          <b>{r.cnNo || r.dnNo || '#' + r.id}</b>
          {r.party ? <div className="tiny muted">{r.party}</div> : null}
        </td>
        <td>{r.why || r.kind}</td>
        <td>
          <span className={'badge' + (r.by === 'agent' ? ' badge-agent' : ' amber')}>{r.by}</span>
        </td>
        <td>
          {r.note ? r.note : r.option ? <span className="muted">option: {r.option}</span> : null}
          {tools.length ? <div className="tiny muted">tools: {tools.join(' → ')}</div> : null}
        </td>
        <td>{r.becameRule ? <Badge tone="green">saved</Badge> : <span className="muted">—</span>}</td>
        <td className="tiny">{fmtWhen(r.at)}</td>
      </tr>
    );
  }

  function ResolutionLedger({ resolutions }) {
    return (
      <LoopSection
        title="Resolution ledger — how each exception was resolved"
        hint="Every resolved case: what failed, and the exact input that closed it — a deterministic option, a human's free-text note, or the agent's tool trace. This is the history the learned rules above are distilled from."
        rows={resolutions}
        emptyTitle="No resolved cases yet"
        emptySub="Resolved exceptions and their fixes will be listed here."
      >
        <table className="tbl" data-table="resolutions">
          <thead>
            <tr>
              <th>Gate</th>
              <th>Case</th>
              <th>Failure</th>
              <th>Resolved by</th>
              <th>Input that resolved it</th>
              <th>Rule?</th>
              <th>When</th>
            </tr>
          </thead>
          <tbody>
            {resolutions.map((r, i) => (
              <ResolutionRow key={r.id || i} r={r} />
            ))}
          </tbody>
        </table>
      </LoopSection>
    );
  }

  function AdminFeedbackLoops({ store, onGoExceptions }) {
    const [summary, setSummary] = useState(null);
    const [failed, setFailed] = useState(false);
    const load = useLoad(() => store.loopsSummary(), [], {
      ok: (s) => {
        setSummary(isObj(s) ? s : {});
        setFailed(false);
      },
      failed: (e) => {
        console.warn('loop summary load failed', e);
        setFailed(true);
      },
    });

    if (failed) return <EmptyState icon={<Ic.shield />} title="Couldn't load loop health" sub="Try refreshing." />;
    if (summary === null) return <div className="empty">Loading…</div>;
    const totals = isObj(summary.totals) ? summary.totals : {};
    const gates = Array.isArray(summary.gates) ? summary.gates : [];
    return (
      <div>
        <div className="page-head">
          <div>
            <div className="ph-title">Feedback Loops</div>
            <div className="ph-sub">
              The 5 feedback gates (FB1–FB5) that feed the Murva AI agent — aggregated live from the tables
              (exceptions, learned rules, doc status). This is the source of truth, not a snapshot.
            </div>
          </div>
          <div className="spacer" />
          <button type="button" className="btn btn-sm" onClick={load}>
            <Ic.refresh />
            Refresh
          </button>
        </div>
        <div className="card card-pad row gap16 mb20 loops-head">
          <Metric n={totals.openExceptions} label="Open exceptions" />
          <Metric n={totals.agentResolved} label="Agent-resolved" />
          <Metric n={totals.learnedRules} label="Learned rules" />
          <Metric n={totals.humanQueue} label="Humans waiting" />
          <Metric n={totals.resolvedExceptions} label="Resolved (total)" />
        </div>
        <div className="section-title">Loops by gate</div>
        <div className="stack gap12 mb20">
          {gates.map((g, i) => (
            <GateLoop key={g.gate || i} g={g} onGoExceptions={onGoExceptions} />
          ))}
        </div>
        <AgentMemory memory={Array.isArray(summary.agentMemory) ? summary.agentMemory : []} />
        <ResolutionLedger resolutions={Array.isArray(summary.resolutions) ? summary.resolutions : []} />
      </div>
    );
  }

  // A titled part of the loops view: its hint, then its table, or an empty state with no rows.
  function LoopSection({ title, hint, rows, emptyTitle, emptySub, children }) {
    return (
      <>
        <div className="section-title">{title}</div>
        <div className="hint info mb16">
          <Ic.shield className="shrink0" />
          <span>{hint}</span>
        </div>
        {rows.length === 0 ? (
          <EmptyState icon={<Ic.check />} title={emptyTitle} sub={emptySub} />
        ) : (
          <div className="card mb20 loops-table">{children}</div>
        )}
      </>
    );
  }

  // ---- Tally sync ----------------------------------------------------------------------------

  const STATE_BADGE = { BOUND: 'green', ACTIVE: 'green', BLOCKED: 'amber', UNPROBED: 'gray' };

  const LEG_LABEL = {
    party: 'Party (Sundry Debtors)',
    sales_return: 'Sales return',
    cgst: 'CGST',
    sgst: 'SGST',
    igst: 'IGST',
    cess: 'Cess',
    round_off: 'Round-off',
  };

  const legLabel = (role, nature) =>
    (Object.prototype.hasOwnProperty.call(LEG_LABEL, role) ? LEG_LABEL[role] : role) + (nature ? ' · ' + nature : '');

  function relTime(iso) {
    const at = iso ? new Date(iso).getTime() : NaN;
    if (Number.isNaN(at)) return 'never';
    const s = Math.max(0, Math.round((Date.now() - at) / 1000));
    if (s < 60) return s + 's ago';
    if (s < 3600) return Math.round(s / 60) + 'm ago';
    return Math.round(s / 3600) + 'h ago';
  }

  function Stat({ k, v }) {
    return (
      <div>
        <div className="stat-value">{v}</div>
        <div className="biz-meta">{k}</div>
      </div>
    );
  }

  // The tool row: each button belongs to a kind, and only a running kind's buttons wait.
  const REPLICA_TOOLS = [
    { kind: 'sync', label: 'Sync now', busy: 'Syncing…', method: 'post', path: '/sync', wrap: 'synced' },
    { kind: 'sync', label: 'Force full', title: 'Ignore watermarks and re-pull', method: 'post', path: '/sync?force=true', wrap: 'synced' },
    { kind: 'probe', label: 'Diagnose Tally', title: 'Live probe of the connected Tally — shows raw response', busy: 'Probing…', method: 'get', path: '/diagnose' },
    { kind: 'voucher', label: 'Last Tally voucher', title: "The last voucher we sent + Tally's response", busy: 'Loading…', method: 'get', path: '/last-voucher' },
    { kind: 'reload', label: 'Reload all sample docs', title: "Wipe this brand's docs (keeps binding) and load all samples as available", busy: 'Reloading…', method: 'post', path: '/reload-samples', wrap: 'reloaded' },
    { kind: 'test', label: 'Test (+gstin)', title: '₹1 test + PARTYGSTIN', busy: 'Posting…', method: 'post', path: '/test-post?date=20260620&gstin=1' },
    { kind: 'test', label: 'Test (+ref)', title: '₹1 test + REFERENCE', method: 'post', path: '/test-post?date=20260620&ref=1' },
    { kind: 'test', label: 'Test (exact real)', title: '₹1 test mirroring the EXACT real voucher strings (slashes + narration)', method: 'post', path: '/test-post?date=20260620&real=1' },
    { kind: 'test', label: 'Test (₹18,672)', title: 'Real strings + the real ₹18,672 amount', method: 'post', path: '/test-post?date=20260620&real=1&amt=18672.00' },
  ];

  const REPLICA_FAILED = { failed: true };

  function AdminReplica({ store }) {
    const businesses = store.businesses || [];
    const [bid, setBid] = useState(() => (businesses[0] && businesses[0].id) || '');
    const [rep, setRep] = useState(null);
    const [panel, setPanel] = useState(null);
    const seq = useRef(0);
    const alive = useRef(true);

    useEffect(
      () => () => {
        alive.current = false;
      },
      [],
    );

    // The business list may arrive after the tab is shown: take its first business then.
    useEffect(() => {
      if (!bid && businesses.length) setBid(businesses[0].id);
    }, [bid, businesses]);

    const base = apiPath('/api/tally/replica/', bid);

    const readState = useCallback(async () => {
      if (!bid) return;
      const mine = ++seq.current;
      setRep(null);
      let next;
      try {
        const a = await api.get(apiPath('/api/tally/replica/', bid, '/state'));
        next = isObj(a) && !a.error ? a : REPLICA_FAILED;
      } catch (e) {
        console.warn('replica state load failed', e);
        next = REPLICA_FAILED;
      }
      if (alive.current && mine === seq.current) setRep(next);
    }, [bid]);

    useEffect(() => {
      readState();
    }, [readState]);

    const [runTool, running] = useGuardedAction(
      async (tool) => {
        setPanel(null);
        try {
          const a = tool.method === 'get' ? await api.get(base + tool.path) : await api.post(base + tool.path, {});
          if (!alive.current) return;
          setPanel(tool.wrap ? { [tool.wrap]: a } : a);
          if (tool.kind === 'sync') readState();
        } catch (e) {
          if (alive.current) setPanel({ error: failText(e) });
        }
      },
      (tool) => tool.kind,
    );

    return (
      <div>
        <div className="page-head">
          <div>
            <div className="ph-title">Tally Sync</div>
            <div className="ph-sub">
              The GUID-keyed replica of each client's Tally — masters &amp; vouchers, kept fresh by the background
              sync. Review the auto-derived ledger binding and confirm it here.
            </div>
          </div>
        </div>
        <div className="hint info mb16">
          <Ic.tally className="shrink0" />
          <span>
            Reading a client's Tally is <b>automatic</b> when their Murva app is online — there's no client-facing
            button. This console shows what we've mirrored and lets ops confirm the role → ledger map (by stable
            GUID) before any credit note is posted.
          </span>
        </div>
        <div className="row gap8 mb16 wrap">
          <select className="select" value={bid} aria-label="Business" onChange={(e) => setBid(e.target.value)}>
            {businesses.map((b) => (
              <option key={b.id} value={b.id}>
                {b.name}
              </option>
            ))}
          </select>
          {REPLICA_TOOLS.map((t) => (
            <button
              key={t.label}
              type="button"
              className="btn btn-sm"
              title={t.title}
              data-tool={t.label}
              disabled={!bid || running(t.kind)}
              onClick={() => runTool(t)}
            >
              {running(t.kind) && t.busy ? t.busy : t.label}
            </button>
          ))}
        </div>
        {panel !== null ? (
          <div className="card card-pad mb16 replica-card" data-panel>
            <div className="section-title">Tally diagnostic (raw)</div>
            <pre className="replica-xml">{JSON.stringify(panel, null, 2)}</pre>
          </div>
        ) : null}
        {rep === null ? (
          <div className="empty">Loading…</div>
        ) : rep === REPLICA_FAILED ? (
          <div className="empty">
            <div className="e-s">Could not load replica state.</div>
          </div>
        ) : (
          <ReplicaCard rep={rep} bid={bid} store={store} onConfirmed={readState} />
        )}
      </div>
    );
  }

  function ReplicaCard({ rep, bid, store, onConfirmed }) {
    const objects = Array.isArray(rep.objects) ? rep.objects : [];
    const tone = (s) => (s === 'IDLE' ? 'green' : s === 'ERROR' ? 'amber' : 'gray');
    return (
      <div className="stack gap12">
        <div className="card card-pad" data-replica>
          <div className="row gap10">
            <div className="section-title mb0">
              Replica
            </div>
            <span className="spacer" />
            <Badge tone={STATE_BADGE[rep.provisioned_state] || 'gray'}>{String(rep.provisioned_state ?? '')}</Badge>
          </div>
          <div className="biz-meta" data-company>
            <bdi>{rep.tally_company_name || '(no company bound)'}</bdi>
            {rep.bound_company_guid ? ' · ' + String(rep.bound_company_guid).slice(0, 8) : ''}
          </div>
          <div className="row gap16 mt12">
            <Stat k="Masters mirrored" v={rep.masters} />
            <Stat k="Vouchers mirrored" v={rep.vouchers} />
          </div>
          {objects.length === 0 ? (
            <div className="tiny muted mt12">No sync has run yet for this company.</div>
          ) : (
            <div className="mt12">
              {objects.map((o, i) => (
                <div key={o.object_type || i} className="biz-card" data-object={o.object_type}>
                  <div className="grow">
                    <div className="biz-name">
                      {o.object_type}{' '}
                      {o.replica_ready ? <Badge tone="green">ready</Badge> : null}
                    </div>
                    <div className="biz-meta">
                      {'AlterID ' +
                        o.last_alter_id +
                        ' · Last poll ' +
                        relTime(o.last_poll_at) +
                        ' · Last delta ' +
                        relTime(o.last_delta_at) +
                        (o.reconcile_mismatch_count ? ' · ' + o.reconcile_mismatch_count + ' mismatch' : '')}
                    </div>
                  </div>
                  <Badge tone={tone(o.status)}>{o.status || '—'}</Badge>
                </div>
              ))}
            </div>
          )}
        </div>
        <ReplicaBinding bid={bid} store={store} onConfirmed={onConfirmed} />
      </div>
    );
  }

  function ReplicaBinding({ bid, store, onConfirmed }) {
    return <EngineMapping bid={bid} store={store} onConfirmed={onConfirmed} />;
  }

  function BindingRow({ name, meta, pill, tone }) {
    return (
      <div className="biz-card">
        <div className="grow">
          <div className="biz-name">{name}</div>
          <div className="biz-meta">{meta}</div>
        </div>
        <Badge tone={tone} className="badge-binding">
          {pill}
        </Badge>
      </div>
    );
  }

  function EngineMapping({ bid, store, onConfirmed }) {
    const [view, setView] = useState(null);
    const path = apiPath('/api/tally/binding/', bid);

    // Each read starts from the loading state, the reread after a confirm too.
    const load = useLoad(
      () => {
        setView(null);
        return api.get(path + '/engine-view');
      },
      [bid],
      {
        ok: (a) => setView(isObj(a) ? a : { error: true }),
        failed: (e) => setView({ error: failText(e) }),
      },
    );

    const [confirm, confirmBusy] = useGuardedAction(async () => {
      try {
        await api.post(path + '/confirm', {});
        await load();
        if (onConfirmed) onConfirmed();
      } catch (e) {
        console.warn('binding confirm failed', e);
        failToast(store, "Couldn't confirm the binding");
      }
    });
    const confirming = confirmBusy();

    let body;
    if (view === null) {
      body = <div className="tiny muted">Loading engine binding…</div>;
    } else if (view.error !== undefined && view.error !== null) {
      body = (
        <div className="hint">
          <span>
            Could not load the engine binding{typeof view.error === 'string' ? ': ' + view.error : ''}.
          </span>
        </div>
      );
    } else {
      const s = isObj(view.suggestion) ? view.suggestion : {};
      const c = isObj(view.confirmed_binding) ? view.confirmed_binding : {};
      const lines = Array.isArray(c.lines) ? c.lines : [];
      const roles = isObj(s.roles) ? Object.entries(s.roles) : [];
      const missing = Array.isArray(s.missing_required) ? s.missing_required : [];
      const party = isObj(s.party) ? s.party : {};
      body = (
        <>
          <div className="row gap10">
            <div className="section-title mb0">
              Engine binding — derived from your Tally chart
            </div>
            <span className="spacer" />
            {c.is_valid ? (
              <Badge tone="green">Valid</Badge>
            ) : (
              <Badge tone="amber">{c.exists ? 'Incomplete' : 'Not confirmed'}</Badge>
            )}
          </div>
          <div className="biz-meta mt8">
            {(s.ledger_count || 0) + ' ledgers · ' + (party.count || 0) + ' debtor parties. Roles derive from each ledger\'s '}
            <b>group + GST metadata</b>
            {'; the party resolves per credit note by GSTIN. Voucher type: ' + (c.voucher_type_name || '—') + '.'}
          </div>
          {c.invalid_reason ? <div className="hint mt8">{c.invalid_reason}</div> : null}
          <div className="section-title mt12">{'Confirmed binding (' + lines.length + ')'}</div>
          {lines.length === 0 ? (
            <div className="tiny muted">No confirmed binding yet — confirm the derived one below.</div>
          ) : (
            <div data-confirmed>
              {lines.map((l, i) => (
                <BindingRow
                  key={i}
                  name={l.ledger}
                  meta={
                    legLabel(l.leg_role, l.nature) +
                    (l.gst_rate !== undefined && l.gst_rate !== null && l.gst_rate !== '' ? ' · ' + l.gst_rate + '%' : '')
                  }
                  pill="Bound"
                  tone="green"
                />
              ))}
            </div>
          )}
          {roles.length ? (
            <>
              <div className="section-title mt12">Derived suggestion</div>
              <div data-suggestion>
                {roles.map(([role, e]) => {
                  const entry = isObj(e) ? e : {};
                  return (
                    <BindingRow
                      key={role}
                      name={entry.name || '— none —'}
                      meta={
                        legLabel(entry.leg_role || role, entry.nature) +
                        (entry.confidence !== undefined && entry.confidence !== null ? ' · ' + entry.confidence : '')
                      }
                      pill={entry.guid ? 'Found' : 'Missing'}
                      tone={entry.guid ? 'green' : 'amber'}
                    />
                  );
                })}
              </div>
            </>
          ) : null}
          {missing.length ? (
            <div className="hint mt8">
              <span>
                Missing required roles: <b>{missing.join(', ')}</b> — posting blocks until these are bound.
              </span>
            </div>
          ) : null}
          <button type="button" className="btn btn-sm btn-primary mt12" disabled={confirming} onClick={() => confirm()}>
            {confirming ? 'Confirming…' : c.exists ? 'Re-confirm binding' : 'Confirm binding'}
          </button>
        </>
      );
    }
    return (
      <div className="card card-pad" data-engine>
        {body}
      </div>
    );
  }

  Object.assign(window, { AdminApp });
})();
