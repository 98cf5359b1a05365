'use strict';
// The desktop road: the onboarding pick, and the agent's binding, heartbeat,
// command queue and results; presence is the web client's view of it.

const { fail, noContent, LARGE_BODY_LIMIT } = require('../toolkit');
const desktop = require('../desktop');

const isText = (v) => typeof v === 'string';
const isInt = (v) => Number.isSafeInteger(v);

function ownBusiness(user) {
  if (!user.business_id) fail(403, 'no_business');
  return user.business_id;
}

// Query integers arrive as decimal text.
function intParam(query, name) {
  const v = query.get(name);
  if (v === null || !/^-?\d+$/.test(v) || !Number.isSafeInteger(Number(v))) {
    fail(400, `${name} must be an integer`);
  }
  return Number(v);
}

module.exports = [
  {
    method: 'POST',
    path: '/api/desktop/pick',
    roles: ['finance'],
    // Binds the account's business to the TallyPrime company picked on this
    // PC; the company's identity becomes the business's.
    handle({ state, user, json }) {
      const bid = ownBusiness(user);
      const body = json() || {};
      for (const k of ['name', 'guid', 'gstin', 'books_from']) {
        if (body[k] !== undefined && body[k] !== null && !isText(body[k])) {
          fail(400, `${k} must be text`);
        }
      }
      const name = (body.name || '').trim();
      if (!name) fail(400, 'Pick a company first.');
      const guid = (body.guid || '').trim();
      const gstin = (body.gstin || '').trim().toUpperCase();
      // One company's books belong to one business: known by its GUID, else by its name.
      const sameName = (a, b) => a.toLowerCase() === String(b || '').trim().toLowerCase();
      for (const other of state.bindings.values()) {
        if (other.business_id === bid) continue;
        const taken =
          guid && other.company_guid ? other.company_guid === guid : sameName(name, other.company_name);
        if (taken) {
          fail(
            409,
            `${name} is already connected to another Murva account. Pick your own company, or ask Murva support to move it.`,
          );
        }
      }
      const prev = state.bindings.get(bid);
      // The same company keeps its id; the first pick takes the reserved one.
      let companyId;
      if (!prev) companyId = desktop.reservedCompanyId(state, bid);
      else if (guid && prev.company_guid === guid) companyId = prev.company_id;
      else companyId = state.nextCompanyId++;
      const binding = {
        business_id: bid,
        company_id: companyId,
        company_name: name,
        company_guid: guid,
        gstin,
        books_from: (body.books_from || '').trim(),
        bound_at: new Date().toISOString(),
      };
      state.bindings.set(bid, binding);
      // Another company is no longer the one any desktop held.
      if (!prev || prev.company_id !== binding.company_id) state.desktop.delete(bid);
      const business = state.business(bid);
      if (business) {
        business.name = name;
        business.short = name
          .split(/\s+/)
          .slice(0, 2)
          .map((w) => w[0])
          .join('')
          .toUpperCase();
        if (gstin) business.gst = gstin;
      }
      return {
        bound: true,
        company_id: binding.company_id,
        company_name: binding.company_name,
        company_guid: binding.company_guid,
      };
    },
  },
  {
    method: 'GET',
    path: '/api/desktop/binding',
    handle: ({ state, user }) =>
      user.business_id ? desktop.bindingAnswer(state, user.business_id) : { bound: false },
  },
  {
    method: 'POST',
    path: '/api/desktop/heartbeat',
    handle({ state, user, json }) {
      const bid = ownBusiness(user);
      const b = json() || {};
      if (!isText(b.worker_id) || !b.worker_id) fail(400, 'worker_id is required');
      if (!isInt(b.company_id)) fail(400, 'company_id must be an integer');
      if (typeof b.tally_online !== 'boolean') fail(400, 'tally_online must be true or false');
      for (const k of ['open_guid', 'open_name']) {
        if (b[k] !== undefined && b[k] !== null && !isText(b[k])) {
          fail(400, `${k} must be text or null`);
        }
      }
      return desktop.heartbeat(state, bid, b);
    },
  },
  {
    method: 'GET',
    path: '/api/desktop/next-command',
    handle({ state, user, query }) {
      const bid = ownBusiness(user);
      const lease = {
        worker_id: query.get('worker_id') || '',
        fence_token: intParam(query, 'fence_token'),
        company_id: intParam(query, 'company_id'),
      };
      desktop.reclaimLapsed(state, bid);
      if (!desktop.checkFence(state, bid, lease)) fail(409, 'stale_fence');
      const cmd = desktop.leaseNext(state, bid, lease);
      if (!cmd) return noContent();
      return { command_id: cmd.id, xml: cmd.xml };
    },
  },
  {
    method: 'POST',
    path: '/api/desktop/command-result/{id}',
    maxBody: LARGE_BODY_LIMIT,
    handle({ state, user, params, json }) {
      const bid = ownBusiness(user);
      // Not reclaimed first: a late result of a lapsed lease that is still open wins.
      const cmd = state.commands.find((c) => c.id === params.id && c.business_id === bid);
      if (!cmd) fail(404, 'unknown command');
      const b = json() || {};
      if (!isInt(b.fence_token) || !isInt(b.company_id)) {
        fail(400, 'fence_token and company_id must be integers');
      }
      const raw = b.raw ?? null;
      const error = b.error ?? null;
      if (
        isText(raw) === isText(error) ||
        (raw !== null && !isText(raw)) ||
        (error !== null && !isText(error))
      ) {
        fail(400, 'exactly one of raw and error must be text');
      }
      const refused = desktop.acceptResult(state, cmd, { ...b, raw, error });
      if (refused) fail(409, refused);
      return { ok: true };
    },
  },
  {
    method: 'GET',
    path: '/api/desktop/presence',
    handle: ({ state, user }) => desktop.presence(state, user.business_id),
  },
];
