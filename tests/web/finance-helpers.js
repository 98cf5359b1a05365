'use strict';
// Shared by the finance workspace tests: the whole client as the window loads it, signed in as
// a finance user, with the modules that load around finance and are not under test answered
// empty; a stand-in desktop agent that holds the bound company and runs the vouchers it is
// given; and the few steps the tests repeat.

const { openApp, visible } = require('./entry-helpers');
const { request } = require('../dev/service-helpers');

const OTHER_MODULES = { 'drive.jsx': '', 'bexta.jsx': '', 'admin.jsx': '' };

const KESTREL = {
  business_id: 'b-kestrel',
  company_id: 101,
  open_guid: '6f1c7a52-3b9e-4d21-a8f0-2c5e9b7d4a13',
  open_name: 'Kestrel Home Goods Pvt Ltd',
};

// The finance workspace of `who` (a demo user); resolves the page once the tab bar shows.
async function openFinance(h, { who = 'finance', ...rest } = {}) {
  const page = await openApp(h, { who, stubs: OTHER_MODULES, ...rest });
  await visible(page, '.tabs .tab', 40000);
  return page;
}

const tabButton = (page, label) => page.locator('.tabs .tab', { hasText: label }).first();

async function openTab(page, label) {
  await tabButton(page, label).click();
  await page.locator('.tabs .tab.on', { hasText: label }).waitFor();
}

// Every tab's label and count chip ('' when it has none), in bar order.
function tabCounts(page) {
  return page.$$eval('.tabs .tab', (tabs) =>
    tabs.map((t) => {
      const chip = t.querySelector('.tcount');
      return [t.firstChild.textContent, chip ? chip.textContent : ''];
    }),
  );
}

// A desktop agent for the page's user, with the page's own token (a second sign-in of the
// same user would supersede it): heartbeats keep the company in sync, and each voucher it
// leases is answered with `reply(xml)` (TallyPrime's import answer). It leases nothing while
// `holdCommands()` says so (a test that needs its post request to reach the service first).
function startAgent(h, page, { reply = () => created('90001'), every = 150, holdCommands = () => false } = {}) {
  const call = (method, path, body) => request(h.service.url, method, path, { token: page.token, body });
  const ran = [];
  let fence = null;
  let stopped = false;
  async function beat() {
    const hb = await call('POST', '/api/desktop/heartbeat', {
      worker_id: 'w-finance-test',
      company_id: KESTREL.company_id,
      tally_online: true,
      open_guid: KESTREL.open_guid,
      open_name: KESTREL.open_name,
    });
    fence = hb.body && hb.body.dispatch ? hb.body.fence_token : null;
  }
  async function cycle() {
    await beat();
    if (fence === null || holdCommands()) return;
    const q = `worker_id=w-finance-test&fence_token=${fence}&company_id=${KESTREL.company_id}`;
    const next = await call('GET', `/api/desktop/next-command?${q}`);
    if (next.status !== 200 || !next.body) return;
    ran.push(next.body.xml);
    await call('POST', `/api/desktop/command-result/${next.body.command_id}`, {
      fence_token: fence,
      company_id: KESTREL.company_id,
      raw: reply(next.body.xml),
      error: null,
    });
  }
  const ready = beat();
  const loop = (async () => {
    await ready.catch(() => {});
    while (!stopped) {
      // A cycle cut short (the service going away at the end of a test) is just skipped.
      await cycle().catch(() => {});
      await new Promise((r) => setTimeout(r, every));
    }
  })();
  const agent = {
    ready,
    ran,
    async stop() {
      stopped = true;
      agents.delete(agent);
      await loop;
    },
  };
  agents.add(agent);
  return agent;
}

const agents = new Set();
// Stops every agent still running (for afterEach).
const stopAgents = () => Promise.all([...agents].map((a) => a.stop()));

const created = (id) =>
  `<ENVELOPE><BODY><DATA><IMPORTRESULT><CREATED>1</CREATED><ALTERED>0</ALTERED><ERRORS>0</ERRORS><LASTVCHID>${id}</LASTVCHID></IMPORTRESULT></DATA></BODY></ENVELOPE>`;

// The service's log of the page's requests (method and path, no query) from `since` on.
function requestLine(h, since = 0) {
  return h.service.state.requests
    .filter((r) => r.seq > since && !r.path.startsWith('/__dev/'))
    .map((r) => `${r.method} ${r.path.split('?')[0]}`);
}

const lastSeq = (h) => {
  const all = h.service.state.requests;
  return all.length ? all[all.length - 1].seq : 0;
};

const doc = (h, id) => h.service.state.document(id);

module.exports = { stopAgents, openFinance, openTab, tabButton, tabCounts, startAgent, created, requestLine, lastSeq, doc, KESTREL };
