'use strict';
// The finance owner's team: the accounts of their own business, new brand-operations or
// finance accounts with a password the owner hands over, and password resets. No invitation
// or e-mail is sent; a new account signs in at once.

const { fail } = require('../toolkit');
const { hashPassword } = require('../state');

const TEAM_ROLES = new Set(['brand_ops', 'finance']);
const EMAIL = /^\S+@\S+\.\S+$/;
const MIN_PASSWORD = 10;

const member = (u) => ({ id: u.id, name: u.name, email: u.email, role: u.role });

function ownBusiness(user) {
  if (!user.business_id) fail(403, 'no_business');
  return user.business_id;
}

function body(json) {
  const b = json();
  if (b === null || typeof b !== 'object' || Array.isArray(b)) fail(400, 'the body must be an object');
  return b;
}

function password(value) {
  if (typeof value !== 'string' || value.length < MIN_PASSWORD) {
    fail(400, `Use a password of at least ${MIN_PASSWORD} characters.`);
  }
  return value;
}

const text = (v) => (typeof v === 'string' ? v.trim() : '');

module.exports = [
  {
    method: 'GET',
    path: '/api/team/users',
    roles: ['finance'],
    handle({ state, user }) {
      const bid = ownBusiness(user);
      return { items: state.users.filter((u) => u.business_id === bid).map(member) };
    },
  },
  {
    method: 'POST',
    path: '/api/team/users',
    roles: ['finance'],
    async handle({ state, user, json }) {
      const bid = ownBusiness(user);
      const b = body(json);
      const name = text(b.name);
      const email = text(b.email).toLowerCase();
      if (!name) fail(400, 'Enter the teammate’s name.');
      if (!EMAIL.test(email)) fail(400, 'Enter a valid work email address.');
      if (!TEAM_ROLES.has(b.role)) fail(400, 'Choose Brand Ops or Finance.');
      const pass = await hashPassword(password(b.password));
      if (state.userByEmail(email)) fail(409, 'An account with this email already exists.');
      const added = { id: state.newId('u'), name, email, role: b.role, business_id: bid, pass };
      state.users.push(added);
      return member(added);
    },
  },
  {
    method: 'POST',
    path: '/api/team/users/{uid}/reset-password',
    roles: ['finance'],
    async handle({ state, user, params, json }) {
      const bid = ownBusiness(user);
      const target = state.user(params.uid);
      if (!target || target.business_id !== bid) fail(404, 'Not found');
      const pass = await hashPassword(password(body(json).password));
      target.pass = pass;
      return { ok: true };
    },
  },
];
