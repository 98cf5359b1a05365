'use strict';
// The operator's Tally sync console: the tools that reach TallyPrime through the business's
// desktop queue (sync, live probe, test vouchers), the last voucher sent, reloading the sample
// documents, and the engine binding (fixtures/engine_bindings.json) with its confirmation. The
// replica itself is dev/service/replica.js; its state read is routes/finance-replica.js.

const { fail, HttpError } = require('../toolkit');
const { voucherXml, parseImportReply } = require('../tally');
const desktop = require('../desktop');
const replica = require('../replica');

// How long a request waits for the agent before it gives up (the command stays queued).
const AGENT_WAIT_MS = 120000;

function businessInScope(ctx) {
  const business = ctx.state.business(ctx.params.bid);
  if (!business || !ctx.inScope(business.id)) fail(404, 'Not found');
  return business;
}

// The path's business with its binding (null when none is bound yet).
function bound(ctx) {
  const business = businessInScope(ctx);
  return { business, binding: ctx.state.bindings.get(business.id) || null };
}

// Queues `xml` for the business's desktop and resolves the command once the agent has posted
// its result back.
function viaDesktop(state, bid, { xml, kind }) {
  if (!state.bindings.has(bid)) fail(409, 'No Tally company is bound to this business yet.');
  if (!desktop.inSync(state, bid)) fail(409, 'connector_offline');
  return new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new HttpError(504, 'The Murva app did not answer in time — the request stays queued.')),
      AGENT_WAIT_MS,
    );
    timer.unref();
    desktop.enqueue(state, {
      business_id: bid,
      xml,
      kind,
      onResult: (cmd) => {
        clearTimeout(timer);
        resolve(cmd);
      },
    });
  });
}

function engineOf(state, bid) {
  state.engine_bindings ||= [];
  let e = state.engine_bindings.find((x) => x.business_id === bid);
  if (!e) {
    e = {
      business_id: bid,
      suggestion: { ledger_count: 0, party: { count: 0 }, roles: {}, missing_required: ['party', 'sales_return'] },
      confirmed_binding: { lines: [], is_valid: false, exists: false, voucher_type_name: null, invalid_reason: '' },
    };
    state.engine_bindings.push(e);
  }
  return e;
}

const engineView = ({ business_id, ...view }) => view;

const esc = (v) =>
  String(v ?? '').replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// A delta export of each mirrored object type past its watermark (from 0 when forced).
function syncXml(companyName, objects, force) {
  const collections = objects
    .map((o) => {
      const from = force ? 0 : Number(o.last_alter_id) || 0;
      const name = esc(o.object_type);
      return (
        `<COLLECTION NAME="MurvaDelta${name}" ISMODIFY="No"><TYPE>${name}</TYPE>` +
        '<NATIVEMETHOD>GUID</NATIVEMETHOD><NATIVEMETHOD>ALTERID</NATIVEMETHOD>' +
        `<FILTER>MurvaPast${name}</FILTER></COLLECTION>` +
        `<SYSTEM TYPE="Formulae" NAME="MurvaPast${name}">$ALTERID &gt; ${from}</SYSTEM>`
      );
    })
    .join('');
  return (
    '<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>' +
    '<TYPE>Collection</TYPE><ID>MurvaReplicaDelta</ID></HEADER><BODY><DESC><STATICVARIABLES>' +
    `<SVCURRENTCOMPANY>${esc(companyName)}</SVCURRENTCOMPANY>` +
    '<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES>' +
    `<TDL><TDLMESSAGE>${collections}</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>`
  );
}

const COMPANIES_XML =
  '<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>' +
  '<TYPE>Collection</TYPE><ID>ListOfLoadedCompanies</ID></HEADER><BODY><DESC>' +
  '<STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES>' +
  '<TDL><TDLMESSAGE><COLLECTION NAME="ListOfLoadedCompanies" ISINITIALIZE="Yes">' +
  '<TYPE>Company</TYPE><FETCH>NAME, GUID</FETCH></COLLECTION></TDLMESSAGE></TDL>' +
  '</DESC></BODY></ENVELOPE>';

const VOUCHER_KINDS = new Set(['voucher_import', 'test_post']);
const PULLED = ['GROUP', 'LEDGER', 'STOCKITEM', 'VOUCHER'];

// The ledgers a test voucher books to: the confirmed binding's, else the derived suggestion's.
function testLedgers(engine) {
  const lines = engine.confirmed_binding.lines || [];
  const roles = engine.suggestion.roles || {};
  const pick = (role) => {
    const line = lines.find((l) => l.leg_role === role);
    if (line) return line.ledger;
    return roles[role] && roles[role].guid ? roles[role].name : null;
  };
  return { party: pick('party'), salesReturn: pick('sales_return') };
}

// The most recent composed credit note of the business: its exact strings.
function lastComposed(state, bid) {
  const docs = state.documents.filter((d) => d.biz === bid && d.accounting && d.accounting.legs);
  return docs.length ? docs[docs.length - 1] : null;
}

function testVoucher(ctx, business, binding) {
  const { query, state } = ctx;
  const date = query.get('date') || '';
  if (!/^\d{8}$/.test(date)) fail(400, 'date must be YYYYMMDD');
  const amtText = query.get('amt');
  const amount = amtText === null ? 1 : Number(amtText);
  if (!Number.isFinite(amount) || amount <= 0) fail(400, 'amt must be a positive amount');
  const { party, salesReturn } = testLedgers(engineOf(state, business.id));
  if (!party || !salesReturn) fail(409, 'Confirm the engine binding first: no party or sales-return ledger.');
  const real = query.get('real') === '1' ? lastComposed(state, business.id) : null;
  if (query.get('real') === '1' && !real) fail(409, 'No composed credit note to mirror for this business.');
  const acc = real ? real.accounting : {};
  const stamp = Date.now().toString(36).toUpperCase();
  const realParty = real && (acc.legs.find((l) => l.is_party) || {}).ledger;
  const doc = {
    docDate: date,
    cnNo: real ? acc.voucher_number || real.cnNo : `MURVA-TEST-${stamp}`,
    invoice: real ? acc.against_invoice || real.invoice : query.get('ref') === '1' ? `MURVA-TEST-REF-${stamp}` : '',
    vendor: realParty || party,
    gstin: real ? acc.party_gstin || real.gstin : query.get('gstin') === '1' ? business.gst || '' : '',
    accounting: {
      narration: real ? acc.narration : 'Murva ₹1 test voucher — safe to delete',
      legs: [
        { ledger: salesReturn, side: 'Dr', amount, role: 'sales_return', is_party: false },
        { ledger: realParty || party, side: 'Cr', amount, role: 'party', is_party: true },
      ],
    },
  };
  return { doc, xml: voucherXml(doc, binding.company_name) };
}

const routes = [
  {
    method: 'POST',
    path: '/api/tally/replica/{bid}/sync',
    async handle(ctx) {
      const { state } = ctx;
      const { business, binding } = bound(ctx);
      const force = ctx.query.get('force') === 'true';
      const r = replica.replicaOf(state, business.id);
      const objects = r.objects.length ? r.objects : PULLED.map((object_type) => ({ object_type }));
      const xml = syncXml(binding ? binding.company_name : '', objects, force);
      const cmd = await viaDesktop(state, business.id, { xml, kind: 'replica_sync' });
      const failed = cmd.result.error !== null;
      // A pull that came back leaves the replica caught up; a failed one marks it in error.
      r.masters_error = failed;
      if (!failed && !r.fully_synced) {
        r.rounds = Math.max(r.rounds, r.masters_after, r.vouchers_after) - 1;
        replica.runRound(state, r);
      } else {
        const now = new Date(state.now()).toISOString();
        for (const o of r.objects) Object.assign(o, { last_poll_at: now, status: failed ? 'ERROR' : 'IDLE' });
      }
      return {
        business_id: business.id,
        force,
        command_id: cmd.id,
        status: failed ? 'error' : 'ok',
        error: cmd.result.error,
        objects: objects.map((o) => o.object_type),
      };
    },
  },
  {
    method: 'GET',
    path: '/api/tally/replica/{bid}/diagnose',
    async handle(ctx) {
      const { business, binding } = bound(ctx);
      const cmd = await viaDesktop(ctx.state, business.id, { xml: COMPANIES_XML, kind: 'diagnose' });
      const raw = cmd.result.raw;
      return {
        business_id: business.id,
        command_id: cmd.id,
        request: 'ListOfLoadedCompanies',
        bound_company: binding.company_name,
        bound_company_loaded: raw !== null && raw.includes(esc(binding.company_name)),
        raw,
        error: cmd.result.error,
      };
    },
  },
  {
    method: 'GET',
    path: '/api/tally/replica/{bid}/last-voucher',
    handle(ctx) {
      const business = businessInScope(ctx);
      const cmd = ctx.state.commands.findLast(
        (c) => c.business_id === business.id && VOUCHER_KINDS.has(c.kind),
      );
      if (!cmd) {
        return { business_id: business.id, sent: null, message: 'No voucher has been sent to Tally for this business yet.' };
      }
      return {
        business_id: business.id,
        command_id: cmd.id,
        kind: cmd.kind,
        doc_id: cmd.doc_id,
        status: cmd.status,
        queued_at: cmd.queued_at,
        xml: cmd.xml,
        response: cmd.result ? cmd.result.raw : null,
        error: cmd.result ? cmd.result.error : null,
        answered_at: cmd.result ? cmd.result.at : null,
      };
    },
  },
  {
    method: 'POST',
    path: '/api/tally/replica/{bid}/reload-samples',
    async handle(ctx) {
      const { state } = ctx;
      const bid = businessInScope(ctx).id;
      // A fresh copy of the fixtures, with their times moved to now like a reset does.
      const { State } = require('../state');
      const samples = new State();
      await samples.reset();
      const gone = state.documents.filter((d) => d.biz === bid);
      for (const d of gone) state.files.delete(String(d.id));
      state.documents = state.documents.filter((d) => d.biz !== bid);
      state.exceptions = state.exceptions.filter((x) => x.biz !== bid);
      const loaded = samples.documents.filter((d) => d.biz === bid);
      for (const d of loaded) {
        state.documents.push(d);
        state.files.set(String(d.id), samples.files.get(String(d.id)));
      }
      state.exceptions.push(...samples.exceptions.filter((x) => x.biz === bid));
      return { business_id: bid, removed: gone.length, loaded: loaded.length };
    },
  },
  {
    method: 'POST',
    path: '/api/tally/replica/{bid}/test-post',
    async handle(ctx) {
      const { state } = ctx;
      const { business, binding } = bound(ctx);
      if (!binding) fail(409, 'No Tally company is bound to this business yet.');
      const { doc, xml } = testVoucher(ctx, business, binding);
      const cmd = await viaDesktop(state, business.id, { xml, kind: 'test_post' });
      const { raw, error } = cmd.result;
      return {
        business_id: business.id,
        command_id: cmd.id,
        voucher_number: doc.cnNo,
        amount: doc.accounting.legs[0].amount,
        request_xml: xml,
        response: raw,
        error,
        outcome: error !== null ? { ok: false, error } : parseImportReply(raw),
      };
    },
  },
  {
    method: 'GET',
    path: '/api/tally/binding/{bid}/engine-view',
    handle(ctx) {
      return engineView(engineOf(ctx.state, businessInScope(ctx).id));
    },
  },
  {
    method: 'POST',
    path: '/api/tally/binding/{bid}/confirm',
    handle(ctx) {
      const { state } = ctx;
      const bid = businessInScope(ctx).id;
      const engine = engineOf(state, bid);
      const { suggestion, confirmed_binding: confirmed } = engine;
      const lines = Object.values(suggestion.roles || {})
        .filter((role) => role.guid)
        .map((role) => ({ ledger: role.name, leg_role: role.leg_role, nature: role.nature, gst_rate: null }));
      if (!lines.length) fail(409, 'Nothing to confirm — no ledgers were derived for this company.');
      const missing = suggestion.missing_required || [];
      const valid = missing.length === 0;
      Object.assign(confirmed, {
        lines,
        exists: true,
        is_valid: valid,
        voucher_type_name: confirmed.voucher_type_name || 'Credit Note',
        invalid_reason: valid ? '' : `Missing required roles: ${missing.join(', ')}`,
      });
      const r = replica.replicaOf(state, bid);
      if (valid && r) r.provisioned_state = 'BOUND';
      return engineView(engine);
    },
  },
];

// Everything but the state read (which the finance walkthrough polls) is the operator's.
module.exports = routes.map((r) => (r.roles ? r : { ...r, roles: ['admin'] }));
