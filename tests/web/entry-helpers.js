'use strict';
// Shared by the entry, sign-in, onboarding, approval and brand-operations tests: the whole
// client as the window loads it, with the later workspace modules replaced by small stand-ins
// (so these tests do not depend on them), Google's script replaced by a stub, and a few steps
// the tests repeat.

const fs = require('node:fs');
const path = require('node:path');
const { signIn } = require('./data-helpers');

const GIS_URL = 'https://accounts.google.com/gsi/client';
const FIXTURE_USERS = path.resolve(__dirname, '../../dev/service/fixtures/users.json');

// A workspace stand-in: shows which workspace the role opened, for whom, with the product
// header (and so the account menu) of the real ones.
const stub = (name) => `
window.${name} = function ${name}({ store }) {
  return (
    <div className="app">
      <AppHeader sub="${name}" store={store} />
      <div data-workspace="${name}" data-user={store.user && store.user.email}>${name}</div>
    </div>
  );
};`;

const WORKSPACE_STUBS = {
  'drive.jsx': '',
  'finance.jsx': stub('FinanceApp'),
  'bexta.jsx': stub('BextaApp'),
  'admin.jsx': stub('AdminApp'),
};

// Google Identity Services as the page uses it. The script defines `google` only when the test
// calls window.__gisArrive() (or at once with arrive: true); a click on the rendered button
// hands the page the given credential.
function gisStub({ credential = '', arrive = true } = {}) {
  return `(() => {
  window.__gis = { initialized: [], rendered: [] };
  window.__gisArrive = () => {
    window.google = { accounts: { id: {
      initialize(config) { window.__gis.initialized.push(config); },
      renderButton(el, options) {
        window.__gis.rendered.push(options);
        const b = document.createElement('button');
        b.type = 'button';
        b.id = 'gis-button';
        b.textContent = 'Continue with Google (stub)';
        b.onclick = () => window.__gis.initialized.at(-1).callback({ credential: window.__gisCredential });
        el.appendChild(b);
      },
    } } };
  };
  window.__gisCredential = ${JSON.stringify(credential)};
  ${arrive ? 'window.__gisArrive();' : ''}
})();`;
}

// The client with the stand-ins; `who` (a demo user of data-helpers) signs in first and the
// token is stored. stubs: file name to source (defaults above); google: the stub's source.
async function openApp(h, { who, storage = {}, stubs = WORKSPACE_STUBS, google, ...rest } = {}) {
  const token = who ? await signIn(h, who) : null;
  const routes = {};
  if (google !== undefined) {
    routes[GIS_URL] = (r) => r.fulfill({ contentType: 'text/javascript', body: google });
  }
  const page = await h.open({
    ...rest,
    stubs,
    routes,
    storage: token ? { murva_token: token, ...storage } : storage,
  });
  page.token = token;
  return page;
}

// The service with extra users besides the demo ones (same shape as the fixture file).
async function seedUsers(h, extra, seed = {}) {
  const users = JSON.parse(fs.readFileSync(FIXTURE_USERS, 'utf8'));
  await h.service.state.reset({ ...seed, users: [...users, ...extra] });
}

// A token for any user of the service, without the sign-in page.
function tokenFor(h, userId) {
  return h.service.state.signIn(h.service.state.user(userId));
}

const visible = (page, selector, ms = 60000) => page.locator(selector).first().waitFor({ timeout: ms });

// The tooltip the pointer gets over the middle of an element: the title of whatever the page
// hits there (a disabled button takes no pointer events), or of its nearest holder of one.
async function pointerTitle(locator) {
  await locator.scrollIntoViewIfNeeded();
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const holder = hit && hit.closest('[title]');
    return holder ? holder.title : null;
  });
}

const text = (page, selector) => page.locator(selector).first().innerText();

// Whether `word`, a text of the page's own inside `selector`, is laid out left to right: its
// first letter stands left of its second (a word never wraps between them).
const readsLtr = (page, selector, word) =>
  page.$eval(
    selector,
    (root, w) => {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(w);
        if (at === -1) continue;
        const box = (i) => {
          const r = document.createRange();
          r.setStart(node, i);
          r.setEnd(node, i + 1);
          return r.getBoundingClientRect().left;
        };
        return box(at) < box(at + 1);
      }
      return null;
    },
    word,
  );

module.exports = { openApp, gisStub, seedUsers, tokenFor, visible, text, pointerTitle, readsLtr, WORKSPACE_STUBS };
