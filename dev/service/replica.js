'use strict';
// The service's replica of each business's TallyPrime company, as one record per business in
// state.replicas (seeded from fixtures/replicas.json). The background sync copies the masters
// first, then the vouchers; here it runs one round each time the replica's state is read, so a
// test decides by reading how far the sync has come. A business gets its record at its first
// read; nothing syncs until a company is bound.
//
// Record: provisioned_state, masters, vouchers, objects (one per object type), masters_ready,
// masters_error, fully_synced; and how the sync goes: masters_total, vouchers_total, and the
// rounds after which the masters (masters_after) and the vouchers (vouchers_after) are in.

const FRESH = {
  masters_total: 248,
  vouchers_total: 1320,
  masters_after: 2,
  vouchers_after: 3,
  masters_error: false,
};

const MASTER_TYPES = ['GROUP', 'LEDGER', 'STOCKITEM'];
const OBJECT_TYPES = [...MASTER_TYPES, 'VOUCHER'];

function replicaOf(state, bid) {
  let r = state.replicas.find((x) => x.business_id === bid);
  if (!r) {
    r = { business_id: bid, provisioned_state: state.bindings.has(bid) ? 'ACTIVE' : 'UNPROBED', ...FRESH };
    state.replicas.push(r);
  }
  if (typeof r.rounds !== 'number') {
    Object.assign(r, { rounds: 0, masters: 0, vouchers: 0, objects: r.objects || [] });
    settle(state, r);
  }
  return r;
}

const share = (r, total, after) => (r.rounds >= after ? total : Math.floor((total * r.rounds) / after));

// The figures and flags as far as the rounds so far have come.
function settle(state, r) {
  r.masters_ready = r.masters_ready === true || r.rounds >= r.masters_after;
  r.fully_synced = r.fully_synced === true || (r.masters_ready && r.rounds >= r.vouchers_after);
  r.masters = r.masters_ready ? r.masters_total : share(r, r.masters_total, r.masters_after);
  r.vouchers = r.fully_synced ? r.vouchers_total : share(r, r.vouchers_total, r.vouchers_after);
  if (r.rounds === 0 && !r.masters_ready) return;
  const at = r.last_round_at || new Date(state.now()).toISOString();
  for (const type of OBJECT_TYPES) {
    let o = r.objects.find((x) => x.object_type === type);
    if (!o) {
      o = { object_type: type, last_alter_id: 0, last_delta_at: at, reconcile_mismatch_count: 0 };
      r.objects.push(o);
    }
    o.replica_ready = MASTER_TYPES.includes(type) ? r.masters_ready : r.fully_synced;
    o.last_poll_at = at;
    o.status = o.replica_ready ? 'IDLE' : r.masters_error && o.object_type !== 'VOUCHER' ? 'ERROR' : 'SYNCING';
  }
}

// One round of the background sync of the bound company.
function runRound(state, r) {
  if (r.fully_synced || !state.bindings.has(r.business_id)) return;
  if (r.provisioned_state === 'UNPROBED') r.provisioned_state = 'ACTIVE';
  r.rounds += 1;
  r.last_round_at = new Date(state.now()).toISOString();
  for (const o of r.objects) o.last_alter_id += 40;
  settle(state, r);
}

// The answer of GET /api/tally/replica/{bid}/state; the read lets the sync move one round on.
function stateView(state, bid) {
  const r = replicaOf(state, bid);
  runRound(state, r);
  const binding = state.bindings.get(bid) || null;
  return {
    provisioned_state: r.provisioned_state,
    tally_company_name: binding ? binding.company_name : null,
    bound_company_guid: binding ? binding.company_guid : null,
    masters: r.masters,
    vouchers: r.vouchers,
    objects: r.objects.map((o) => ({ ...o })),
    masters_ready: r.masters_ready,
    masters_error: Boolean(r.masters_error),
    fully_synced: r.fully_synced,
  };
}

module.exports = { replicaOf, runRound, stateView };
