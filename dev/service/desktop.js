'use strict';
// Desktop agents per business: who holds the bound company (fenced), what the
// last heartbeat said, and the queue of TallyPrime requests.

const normName = (s) =>
  String(s || '')
    .trim()
    .split(/\s+/u)
    .join(' ')
    .toLowerCase();

function sameCompany(binding, openGuid, openName) {
  const want = String(binding.company_guid || '').trim();
  const got = String(openGuid || '').trim();
  if (want && got) return want.toLowerCase() === got.toLowerCase();
  return openName != null && normName(openName) === normName(binding.company_name);
}

function desk(state, bid) {
  if (!state.desktop.has(bid)) state.desktop.set(bid, { holder: null, last: null });
  return state.desktop.get(bid);
}

// Before the onboarding pick an account still has a company id reserved for
// it; the agent gets it with a blank name, keeps asking for the binding and
// reports in, and hears "awaiting_pick".
function reservedCompanyId(state, bid) {
  if (!state.reservedCompanyIds.has(bid)) state.reservedCompanyIds.set(bid, state.nextCompanyId++);
  return state.reservedCompanyIds.get(bid);
}

function bindingAnswer(state, bid) {
  const b = state.bindings.get(bid);
  if (!b) {
    return {
      bound: true,
      company_id: reservedCompanyId(state, bid),
      company_name: '',
      company_guid: '',
    };
  }
  return {
    bound: true,
    company_id: b.company_id,
    company_name: b.company_name,
    company_guid: b.company_guid,
  };
}

const fresh = (state, at) => at !== undefined && state.now() - at < state.settings.presence_ttl_ms;

// A cycle that runs commands sends its next heartbeat only after them (up to 20 commands, each
// up to 130 + 900 + 130 s), so the agent's other requests keep its presence fresh as a
// heartbeat does.
function signOfLife(state, bid, worker_id) {
  const d = state.desktop.get(bid);
  if (!d) return;
  const now = state.now();
  if (d.holder && d.holder.worker_id === worker_id) d.holder.at = now;
  if (d.last && d.last.worker_id === worker_id) d.last.at = now;
}

// A lease whose result has not come within the longest a command can take was lost on its way
// (the next-command answer, or the desktop with it): the command goes back to the queue, and
// the holder that leased it gets a new fence. The lapsed lease is remembered: the desktop may
// only have slept with TallyPrime's answer in hand, and its late result still counts
// (acceptResult).
function reclaimLapsed(state, bid) {
  const now = state.now();
  const d = state.desktop.get(bid);
  for (const cmd of state.commands) {
    if (cmd.business_id !== bid || cmd.status !== 'leased') continue;
    if (now - Date.parse(cmd.lease.at) < state.settings.lease_ttl_ms) continue;
    if (d && d.holder && d.holder.fence_token === cmd.lease.fence_token) {
      d.holder.fence_token = ++state.fenceSeq;
    }
    cmd.lapsed = [...(cmd.lapsed || []), cmd.lease];
    cmd.status = 'queued';
    cmd.lease = null;
  }
}

// The holder of a company is the desktop that last reported it in sync; it
// keeps its fence token while its heartbeats stay fresh. Another desktop only
// takes over (with a new fence) once the holder has fallen silent or out of
// sync, so at most one desktop at a time may run a business's commands.
function heartbeat(state, bid, hb) {
  reclaimLapsed(state, bid);
  const binding = state.bindings.get(bid);
  const d = desk(state, bid);
  const now = state.now();
  const answer = (reason) => {
    d.last = { worker_id: hb.worker_id, at: now, reason };
    return { bound: true, dispatch: false, reason };
  };
  if (!binding) return answer('awaiting_pick');
  const held = d.holder && fresh(state, d.holder.at);
  if (held && d.holder.worker_id !== hb.worker_id) return answer('another_device');
  const release = () => {
    if (d.holder && d.holder.worker_id === hb.worker_id) d.holder = null;
  };
  if (!hb.tally_online) {
    release();
    return answer('tally_offline');
  }
  if (hb.company_id !== binding.company_id || !sameCompany(binding, hb.open_guid, hb.open_name)) {
    release();
    return answer('wrong_company');
  }
  if (!held) d.holder = { worker_id: hb.worker_id, fence_token: ++state.fenceSeq };
  d.holder.at = now;
  d.last = { worker_id: hb.worker_id, at: now, reason: 'in_sync' };
  return { bound: true, dispatch: true, fence_token: d.holder.fence_token };
}

function inSync(state, bid) {
  const d = state.desktop.get(bid);
  return Boolean(d && d.holder && fresh(state, d.holder.at));
}

// The web client's view: in sync while a holder is fresh, else the reason of
// the last fresh heartbeat, else no desktop is running ("tally_offline").
function presence(state, bid) {
  if (!bid) return { bound: false, status: null, online: false, company_name: null };
  const binding = state.bindings.get(bid);
  if (!binding) return { bound: false, status: 'awaiting_pick', online: false, company_name: null };
  const d = state.desktop.get(bid);
  let status = 'tally_offline';
  if (inSync(state, bid)) status = 'in_sync';
  else if (d && d.last && fresh(state, d.last.at)) status = d.last.reason;
  return { bound: true, status, online: status === 'in_sync', company_name: binding.company_name };
}

// onLease(cmd) and onResult(cmd) let the queuing side follow its command.
function enqueue(state, { business_id, xml, kind = 'raw', doc_id = null, onLease, onResult }) {
  const binding = state.bindings.get(business_id);
  const cmd = {
    id: state.newId('cmd'),
    business_id,
    company_id: binding ? binding.company_id : null,
    kind,
    doc_id,
    xml: String(xml ?? ''),
    status: 'queued',
    queued_at: new Date().toISOString(),
    lease: null,
    lapsed: [],
    result: null,
    onLease,
    onResult,
  };
  state.commands.push(cmd);
  return cmd;
}

const commandView = ({ onLease, onResult, ...cmd }) => cmd;

// Fenced: only the current holder, with its fence token and the bound company.
function checkFence(state, bid, { worker_id, fence_token, company_id }) {
  const binding = state.bindings.get(bid);
  const d = state.desktop.get(bid);
  return Boolean(
    binding &&
    d &&
    d.holder &&
    d.holder.worker_id === worker_id &&
    d.holder.fence_token === fence_token &&
    binding.company_id === company_id,
  );
}

function leaseNext(state, bid, lease) {
  signOfLife(state, bid, lease.worker_id);
  const cmd = state.commands.find(
    (c) => c.business_id === bid && c.status === 'queued' && c.company_id === lease.company_id,
  );
  if (!cmd) return null;
  cmd.status = 'leased';
  cmd.lease = { ...lease, at: new Date(state.now()).toISOString() };
  if (cmd.onLease) cmd.onLease(cmd);
  return cmd;
}

// A result is taken from the desktop that leased the command, under a fence it was leased with:
// the voucher ran with that authority even if the hold has moved on since. A lapsed lease's
// result still wins while the command waits in the queue again, or is leased again to the same
// desktop (which does not run a command twice); once another desktop holds it, that one's lease
// decides.
function acceptResult(state, cmd, { fence_token, company_id, raw, error }) {
  if (cmd.lease) signOfLife(state, cmd.business_id, cmd.lease.worker_id);
  const under = (lease) => lease.fence_token === fence_token && lease.company_id === company_id;
  const lapsed = (cmd.lapsed || []).find(under);
  if (cmd.status === 'leased') {
    if (!under(cmd.lease) && !(lapsed && lapsed.worker_id === cmd.lease.worker_id)) {
      return 'stale_fence';
    }
  } else if (cmd.status !== 'queued' || !lapsed) {
    return 'not_leased';
  }
  cmd.status = 'done';
  cmd.result = { raw, error, at: new Date().toISOString() };
  if (cmd.onResult) cmd.onResult(cmd);
  return null;
}

module.exports = {
  reservedCompanyId,
  bindingAnswer,
  heartbeat,
  presence,
  inSync,
  enqueue,
  commandView,
  checkFence,
  reclaimLapsed,
  leaseNext,
  acceptResult,
};
