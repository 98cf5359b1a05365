'use strict';
// Google sign-in without Google. Nothing here may reach Google, so the substitute plays
// Google's part itself: its test controls issue ID tokens and authorization codes, signed
// with a key made at random for each reset of the state, and the sign-in routes accept only
// what it issued. An ID token is checked as the service checks Google's: signature, issuer,
// audience (one of the configured client ids), expiry and a verified e-mail of a known user.
//
//   POST /__dev/google-credential {email, aud?, exp_in_s?, email_verified?} -> {credential}
//        aud defaults to the web client id, exp_in_s to 3600.
//   POST /__dev/google-codes {email, code_challenge, redirect_uri} -> {code}
//        what Google's consent screen would hand the desktop's loopback listener; the
//        challenge is the S256 one of the desktop's PKCE verifier.

const crypto = require('node:crypto');
const { fail } = require('../toolkit');

const ISSUER = 'https://accounts.google.com';
const CODE_TTL_MS = 10 * 60 * 1000;
const PKCE_VERIFIER = /^[A-Za-z0-9\-._~]{43,128}$/;

const isText = (v) => typeof v === 'string';
const b64url = (buf) => Buffer.from(buf).toString('base64url');

function signingKey(state) {
  state.googleKey ||= crypto.randomBytes(32);
  return state.googleKey;
}

function mac(state, text) {
  return crypto.createHmac('sha256', signingKey(state)).update(text).digest();
}

function issueIdToken(state, claims) {
  const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = b64url(JSON.stringify(claims));
  return `${head}.${body}.${b64url(mac(state, `${head}.${body}`))}`;
}

// The claims of a token this substitute issued, or null.
function readIdToken(state, token) {
  if (!isText(token)) return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  const given = Buffer.from(parts[2], 'base64url');
  const want = mac(state, `${parts[0]}.${parts[1]}`);
  if (given.length !== want.length || !crypto.timingSafeEqual(given, want)) return null;
  try {
    return JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    return null;
  }
}

function clientIds(state) {
  return [state.config.google_client_id, state.config.google_desktop_client_id].filter(
    (id) => isText(id) && id !== '',
  );
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

function codes(state) {
  state.googleCodes ||= new Map();
  return state.googleCodes;
}

const s256 = (verifier) => b64url(crypto.createHash('sha256').update(verifier).digest());

function body(json) {
  const b = json();
  if (b === null || typeof b !== 'object' || Array.isArray(b)) fail(400, 'the body must be an object');
  return b;
}

module.exports = [
  {
    method: 'POST',
    path: '/api/auth/google',
    auth: false,
    handle({ state, json }) {
      const { credential } = body(json);
      const claims = readIdToken(state, credential);
      if (
        !claims ||
        ![ISSUER, 'accounts.google.com'].includes(claims.iss) ||
        !clientIds(state).includes(claims.aud) ||
        !(Number.isFinite(claims.exp) && claims.exp > nowSeconds())
      ) {
        fail(401, 'invalid_google_credential');
      }
      if (claims.email_verified !== true || !isText(claims.email)) fail(403, 'google_email_not_verified');
      const user = state.userByEmail(claims.email);
      if (!user) fail(403, 'google_account_not_authorised');
      const { id, name, role, email, business_id } = user;
      return { token: state.signIn(user), id, name, role, email, business_id };
    },
  },
  {
    method: 'POST',
    path: '/api/auth/google/exchange',
    auth: false,
    // The desktop's authorization code for Google's tokens, as Google's token endpoint
    // answers it (code one use only, PKCE verifier and redirect address checked).
    handle({ state, json }) {
      const b = body(json);
      const desktopId = state.config.google_desktop_client_id;
      if (!isText(desktopId) || !desktopId) fail(503, "Google sign-in isn't configured.");
      const grant = isText(b.code) ? codes(state).get(b.code) : null;
      if (grant) codes(state).delete(b.code);
      if (!grant || grant.expires_at < Date.now()) fail(400, 'invalid_grant');
      const verifier = b.code_verifier;
      if (!isText(verifier) || !PKCE_VERIFIER.test(verifier) || s256(verifier) !== grant.code_challenge) {
        fail(400, 'invalid_grant');
      }
      if (b.redirect_uri !== grant.redirect_uri) fail(400, 'redirect_uri_mismatch');
      const iat = nowSeconds();
      return {
        id_token: issueIdToken(state, {
          iss: ISSUER,
          aud: desktopId,
          sub: crypto.createHash('sha256').update(grant.email).digest('hex').slice(0, 21),
          email: grant.email,
          email_verified: true,
          iat,
          exp: iat + 3600,
        }),
        access_token: `ya29.substitute-${crypto.randomBytes(18).toString('base64url')}`,
        expires_in: 3599,
        token_type: 'Bearer',
        scope: grant.scope,
      };
    },
  },
  {
    method: 'POST',
    path: '/__dev/google-credential',
    auth: false,
    handle({ state, json }) {
      const b = body(json);
      if (!isText(b.email) || !b.email) fail(400, 'email is required');
      const iat = nowSeconds();
      return {
        credential: issueIdToken(state, {
          iss: ISSUER,
          aud: isText(b.aud) ? b.aud : state.config.google_client_id || '',
          email: b.email,
          email_verified: b.email_verified ?? true,
          iat,
          exp: iat + (Number.isFinite(b.exp_in_s) ? b.exp_in_s : 3600),
        }),
      };
    },
  },
  {
    method: 'POST',
    path: '/__dev/google-codes',
    auth: false,
    handle({ state, json }) {
      const b = body(json);
      for (const k of ['email', 'code_challenge', 'redirect_uri']) {
        if (!isText(b[k]) || !b[k]) fail(400, `${k} is required`);
      }
      const code = `4/substitute-${crypto.randomBytes(18).toString('base64url')}`;
      codes(state).set(code, {
        email: b.email,
        code_challenge: b.code_challenge,
        redirect_uri: b.redirect_uri,
        scope: isText(b.scope) ? b.scope : 'openid email profile',
        expires_at: Date.now() + CODE_TTL_MS,
      });
      return { code };
    },
  },
];
