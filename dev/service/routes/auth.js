'use strict';
// Sign-in, sign-up, the signed-in user and the public sign-in configuration.

const { fail, noContent, bearerToken, errorReply } = require('../toolkit');
const { hashPassword, verifyPassword } = require('../state');

function userView(state, user) {
  const business = user.business_id ? state.business(user.business_id) : null;
  const binding = user.business_id ? state.bindings.get(user.business_id) : null;
  const view = {
    id: user.id,
    name: user.name,
    role: user.role,
    email: user.email,
    business_id: user.business_id,
  };
  if (binding) view.company_name = binding.company_name;
  if (business) view.business_name = business.name;
  return view;
}

const signedIn = (state, user) => ({ token: state.signIn(user), ...userView(state, user) });

const EMAIL = /^\S+@\S+\.\S+$/;

// The e-mail (trimmed, lower case; '' when it is no text) and the password as typed.
function credentials(json) {
  const body = json() || {};
  const email = typeof body.email === 'string' ? body.email.trim().toLowerCase() : '';
  return { email, password: body.password };
}

// Ten sign-ins of one e-mail that did not succeed within a quarter of an hour hold off the next
// ones until the oldest of the ten is that old. An unknown e-mail is held off the same way, so
// a hold tells nothing about which accounts exist.
const ATTEMPTS = 10;
const ATTEMPT_WINDOW_MS = 15 * 60 * 1000;

// The 429 while held off; otherwise null, with this attempt counted (before its password is
// checked, so that attempts sent together cannot pass the limit together).
function heldOff(state, key) {
  const now = state.now();
  const recent = (state.signInAttempts.get(key) || []).filter((t) => now - t < ATTEMPT_WINDOW_MS);
  if (recent.length >= ATTEMPTS) {
    const reply = errorReply(429, 'too_many_attempts');
    const wait = recent[recent.length - ATTEMPTS] + ATTEMPT_WINDOW_MS - now;
    reply.headers['Retry-After'] = String(Math.ceil(wait / 1000));
    return reply;
  }
  recent.push(now);
  state.signInAttempts.set(key, recent);
  return null;
}

module.exports = [
  {
    method: 'POST',
    path: '/api/auth/login',
    auth: false,
    async handle({ state, json }) {
      const { email, password } = credentials(json);
      const held = heldOff(state, email);
      if (held) return held;
      const user = email ? state.userByEmail(email) : null;
      // One hashing whether or not the account exists.
      const match = await verifyPassword(password, user && user.pass);
      if (!user || !match) fail(401, 'invalid_credentials');
      state.signInAttempts.delete(email);
      return signedIn(state, user);
    },
  },
  {
    method: 'POST',
    path: '/api/auth/signup',
    auth: false,
    // A self-service sign-up opens a new organisation whose finance owner the
    // user becomes; its company identity comes from the onboarding pick.
    async handle({ state, json }) {
      const { email, password } = credentials(json);
      if (!EMAIL.test(email)) fail(400, 'Enter a valid work email address.');
      if (typeof password !== 'string' || password.length < 10) {
        fail(400, 'Use a password of at least 10 characters.');
      }
      if (state.userByEmail(email)) fail(409, 'An account with this email already exists.');
      const domain = email.split('@')[1];
      const business = {
        id: state.newId('b'),
        name: domain,
        short: domain.slice(0, 2).toUpperCase(),
        color: '#5b6b7a',
        email,
        gst: '',
        manual_approval: false,
        finance_approval_required: true,
        live: true,
      };
      state.businesses.push(business);
      const user = {
        id: state.newId('u'),
        name: email.split('@')[0],
        email,
        role: 'finance',
        business_id: business.id,
        pass: await hashPassword(password),
      };
      state.users.push(user);
      return signedIn(state, user);
    },
  },
  {
    method: 'POST',
    path: '/api/auth/logout',
    auth: false,
    // Signing out ends the token for good; one already superseded or unknown is simply gone.
    handle({ state, req }) {
      const token = bearerToken(req);
      if (token) state.sessions.delete(token);
      return noContent();
    },
  },
  {
    method: 'GET',
    path: '/api/me',
    handle: ({ state, user }) => userView(state, user),
  },
  {
    method: 'GET',
    path: '/api/auth/config',
    auth: false,
    handle: ({ state }) => ({
      google_client_id: state.config.google_client_id || '',
      google_desktop_client_id: state.config.google_desktop_client_id || '',
    }),
  },
];
