'use strict';
// Per-business settings: the operator's two gates, the authorised finance e-mail, and the
// recipient addresses per channel (fixtures/recipients.json).

const { fail } = require('../toolkit');

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const CHANNELS = ['finance', 'brand_ops'];

function businessInScope(ctx) {
  const business = ctx.state.business(ctx.params.bid);
  if (!business || !ctx.inScope(business.id)) fail(404, 'Not found');
  return business;
}

function field(ctx, name) {
  const b = ctx.json();
  if (!b || typeof b !== 'object' || Array.isArray(b)) fail(400, 'the body must be an object');
  return b[name];
}

function flag(ctx, name) {
  const business = businessInScope(ctx);
  const value = field(ctx, name);
  if (typeof value !== 'boolean') fail(400, `${name} must be true or false`);
  business[name] = value;
  return business;
}

function grouping(state, bid) {
  const out = { finance: [], brand_ops: [] };
  for (const r of state.recipients || []) {
    if (r.business_id === bid && out[r.channel]) out[r.channel].push({ id: r.id, email: r.email });
  }
  return out;
}

module.exports = [
  {
    method: 'PUT',
    path: '/api/admin/businesses/{bid}/gate',
    roles: ['admin'],
    handle: (ctx) => flag(ctx, 'manual_approval'),
  },
  {
    method: 'PUT',
    path: '/api/admin/businesses/{bid}/finance-gate',
    roles: ['admin'],
    handle: (ctx) => flag(ctx, 'finance_approval_required'),
  },
  {
    method: 'PUT',
    path: '/api/businesses/{bid}/finance-email',
    roles: ['bexta', 'admin'],
    // An empty address removes the approver, which stops intake for the business.
    handle(ctx) {
      const business = businessInScope(ctx);
      const email = field(ctx, 'email');
      if (typeof email !== 'string') fail(400, 'email must be text');
      const clean = email.trim().toLowerCase();
      if (clean && !EMAIL.test(clean)) fail(400, 'Enter a valid email address.');
      business.email = clean;
      return business;
    },
  },
  {
    method: 'GET',
    path: '/api/businesses/{bid}/recipients',
    roles: ['admin'],
    handle: (ctx) => grouping(ctx.state, businessInScope(ctx).id),
  },
  {
    method: 'POST',
    path: '/api/businesses/{bid}/recipients',
    roles: ['admin'],
    handle(ctx) {
      const { state } = ctx;
      const business = businessInScope(ctx);
      const channel = field(ctx, 'channel');
      const raw = field(ctx, 'email');
      if (!CHANNELS.includes(channel)) fail(400, `channel must be one of ${CHANNELS.join(', ')}`);
      const email = typeof raw === 'string' ? raw.trim().toLowerCase() : '';
      if (!EMAIL.test(email)) fail(400, 'Enter a valid email address.');
      state.recipients ||= [];
      const known = state.recipients.some(
        (r) => r.business_id === business.id && r.channel === channel && r.email === email,
      );
      if (known) fail(409, 'This address is already a recipient on this channel.');
      state.recipients.push({ id: state.newId('rc'), business_id: business.id, channel, email });
      return grouping(state, business.id);
    },
  },
  {
    method: 'DELETE',
    path: '/api/businesses/{bid}/recipients/{rid}',
    roles: ['admin'],
    handle(ctx) {
      const { state, params } = ctx;
      const business = businessInScope(ctx);
      const i = (state.recipients || []).findIndex(
        (r) => r.id === params.rid && r.business_id === business.id,
      );
      if (i < 0) fail(404, 'Not found');
      state.recipients.splice(i, 1);
      return grouping(state, business.id);
    },
  },
];
