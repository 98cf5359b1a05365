'use strict';
// The finance workspace's Drive tab against a faked Google (Drive listing and downloads, the
// browser token client, the desktop sign-in command) and the substitute service: no sign-in
// before a click in the desktop window, each PDF read once until it changes, retries, imports
// that stop at a failure without sending anything twice, the Drive token kept to its own user,
// and Drive queries built from awkward ids.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useHarness } = require('./harness');
const { openFinance, openTab } = require('./finance-helpers');
const { fakeDrive, pdf, tokenClientScript, desktopSignIn, setDrive, FOLDER_MIME } = require('./drive-fakes');
const { screenshotDir } = require('../screenshots');

const h = useHarness();
afterEach(() => h.service.state.reset());

const SHOTS = screenshotDir('web');
const STUBS = { 'bexta.jsx': '', 'admin.jsx': '' };
const CONFIG = { config: { google_client_id: 'web-client.example', google_desktop_client_id: 'desk-client.example' } };
const SCOPE = 'https://www.googleapis.com/auth/drive.readonly';
const PDF = 'application/pdf';
const T1 = '2025-01-02T10:00:00.000Z';
const T2 = '2025-01-03T11:30:00.000Z';
const DEBIT = { category: 'debit_note', ingestible: true, reason: 'Debit note', retryable: false };

const row = (page, id) => page.locator(`label[data-file="${CSS.escape(id)}"]`);
const sections = (page) => page.$$eval('[data-section]', (els) => els.map((e) => e.dataset.section));
const served = (h, p) => h.service.state.requests.filter((r) => r.path.split('?')[0] === p);
const alertText = (page) => page.locator('[data-drive] .hint[role=alert]').first().innerText();
const CSS = { escape: (s) => s.replace(/["\\]/g, '\\$&') };

async function settled(page) {
  await h.until(
    async () =>
      (await page.locator('label[data-file]').count()) > 0 &&
      (await page.getByText('Reading…', { exact: true }).count()) === 0 &&
      (await page.getByRole('button', { name: /^Working/ }).count()) === 0,
    30000,
  );
}

test('desktop window: sign-in only on a click, each PDF read once, retry, and an import stopped by a failure', async () => {
  await h.service.state.reset(CONFIG);
  setDrive(h, {
    business_id: 'b-kestrel',
    folder_id: 'fld-kestrel',
    folder_name: 'Kestrel debit notes',
    classifications: { 'f-a': { ...DEBIT, modified_time: T1 }, 'f-b': { ...DEBIT, modified_time: T1 } },
  });
  const page = await openFinance(h, {
    native: true,
    stubs: STUBS,
    handlers: { google_oauth: desktopSignIn(h, 'finance@kestrelhome.example') },
  });
  const drive = await fakeDrive(page, {
    items: {
      'fld-kestrel': [
        { id: 'f-a', name: 'DN-A.pdf', mimeType: PDF, modifiedTime: T1 },
        { id: 'f-b', name: 'DN-B.pdf', mimeType: PDF, modifiedTime: T2 },
        { id: 'f-c', name: 'DN-C.pdf', mimeType: PDF, modifiedTime: T1 },
        { id: 'f-d', name: 'scan.PDF', mimeType: 'application/octet-stream', modifiedTime: T1 },
        { id: 'f-x', name: 'register.xlsx', mimeType: 'application/vnd.ms-excel' },
        { id: 'f-sub', name: 'Archive', mimeType: FOLDER_MIME },
      ],
    },
    bodies: { 'f-a': pdf('DEBIT NOTE', 'DN-A'), 'f-b': pdf('DEBIT NOTE', 'DN-B'), 'f-c': pdf('DEBIT NOTE', 'DN-C'), 'f-d': pdf('CREDIT NOTE', 'CN-D') },
  });
  drive.fail.set('f-d', 503);
  const seeded = new Set(h.service.state.documents.map((d) => d.id));
  await openTab(page, 'Drive');

  // Opening the tab opens no browser: the card waits for a click.
  await page.getByRole('button', { name: 'Show my documents' }).waitFor({ timeout: 30000 });
  assert.match(await page.locator('[data-card=reconnect]').innerText(), /Reconnect to Google Drive to load Kestrel debit notes — your folder choice is saved\./);
  assert.equal(page.native.calls.filter((c) => c.cmd === 'google_oauth').length, 0);
  assert.equal(drive.log.length, 0);

  await page.getByRole('button', { name: 'Show my documents' }).click();
  await settled(page);
  const oauth = page.native.calls.filter((c) => c.cmd === 'google_oauth');
  assert.deepEqual(oauth.map((c) => c.args), [{ clientId: 'desk-client.example', scopes: `openid email ${SCOPE}` }]);
  // f-a is unchanged since its verdict: never downloaded; f-b changed, f-c is new.
  assert.deepEqual(drive.downloads(), ['f-b', 'f-c', 'f-d']);
  assert.equal(served(h, '/api/drive/classify').length, 2);
  assert.equal(h.service.state.drive[0].classifications['f-b'].modified_time, T2);
  assert.deepEqual(await sections(page), ['debit_note', 'unclassified', '__other']);
  assert.match(await page.locator('[data-card=summary]').innerText(), /3\s+ready to import\s+6\s+files in folder/);

  // The failed one: Retry sends it again with force, and it lands in its own section.
  const openSection = (id) => page.locator(`[data-section=${id}] button[aria-expanded=false]`).click();
  await openSection('unclassified');
  const retry = row(page, 'f-d').getByRole('button', { name: 'Retry' });
  assert.equal(await retry.getAttribute('title'), 'could not read');
  await retry.click();
  await h.until(async () => (await sections(page)).includes('credit_note'), 20000);
  assert.match(served(h, '/api/drive/classify').at(-1).body, /name="force"\r\n\r\ntrue\r\n/);
  await openSection('credit_note');
  assert.match(await row(page, 'f-d').innerText(), /scan\.PDF\s+PDF · .+\s+View only/);
  assert.equal(await row(page, 'f-d').locator('input').isDisabled(), true);

  await openSection('__other');
  assert.match(await row(page, 'f-sub').innerText(), /Archive\s+Other\s+View only/);
  assert.match(await row(page, 'f-x').innerText(), /register\.xlsx\s+Excel\s+View only/);

  // Three selected, the second fails: one imported, the third never sent.
  for (const id of ['f-a', 'f-b', 'f-c']) await row(page, id).locator('input').check();
  drive.fail.set('f-b', 500);
  const before = drive.log.length;
  const statusReads = served(h, '/api/drive/status').length;
  await page.getByRole('button', { name: 'Import (3)' }).click();
  await h.until(async () => (await page.locator('[data-drive] .hint[role=alert]').count()) > 0, 20000);
  assert.equal(await alertText(page), 'Imported 1. Download failed (500)');
  assert.deepEqual(drive.log.slice(before).map((e) => e.id), ['f-a', 'f-b']);
  assert.equal(served(h, '/api/drive/ingest').length, 1);
  // The status is read again: the imported one is marked and out of the selection.
  await h.until(async () => /Imported/.test(await row(page, 'f-a').innerText()), 10000);
  assert.ok(served(h, '/api/drive/status').length > statusReads);
  assert.equal(await row(page, 'f-a').locator('input').isChecked(), false);
  assert.equal(await row(page, 'f-a').locator('input').isDisabled(), true);
  await page.screenshot({ path: path.join(SHOTS, 'drive-tab.png'), fullPage: true });

  await page.getByRole('button', { name: 'Import (2)' }).click();
  await page.getByText(/^Imported 2 documents — now with Murva for review\./).waitFor({ timeout: 20000 });
  const ingested = served(h, '/api/drive/ingest').map((r) => /name="file_id"\r\n\r\n([^\r]*)/.exec(r.body)[1]);
  assert.deepEqual(ingested, ['f-a', 'f-b', 'f-c']);
  // The status is read again after the import; the summary follows once it answers.
  await h.until(async () => /^0\s+ready to import/.test(await page.locator('[data-card=summary]').innerText()), 10000);
  assert.equal(page.native.calls.filter((c) => c.cmd === 'google_oauth').length, 1);

  // They arrive as debit notes marked as coming from Drive.
  const fromDrive = h.service.state.documents.filter((d) => !seeded.has(d.id));
  assert.deepEqual(fromDrive.map((d) => [d.dnNo, d.status, d.biz, d.fetched]), [
    ['DN-A', 'received', 'b-kestrel', 'From Drive'],
    ['DN-B', 'received', 'b-kestrel', 'From Drive'],
    ['DN-C', 'received', 'b-kestrel', 'From Drive'],
  ]);
  await openTab(page, 'Debit notes');
  const dnRow = page.locator('tr', { hasText: 'DN-C' }).first();
  await dnRow.waitFor({ timeout: 20000 });
  assert.match(await dnRow.innerText(), /From Drive/);
});

test('Refresh and Change account read no PDF again that this view has classified', async () => {
  await h.service.state.reset(CONFIG);
  setDrive(h, {
    business_id: 'b-kestrel',
    folder_id: 'fld-kestrel',
    folder_name: 'Kestrel debit notes',
    classifications: { 'f-a': { ...DEBIT, modified_time: T1 } },
  });
  const page = await openFinance(h, {
    native: true,
    stubs: STUBS,
    handlers: { google_oauth: desktopSignIn(h, 'finance@kestrelhome.example') },
  });
  const drive = await fakeDrive(page, {
    items: {
      'fld-kestrel': [
        { id: 'f-a', name: 'DN-A.pdf', mimeType: PDF, modifiedTime: T1 },
        { id: 'f-b', name: 'DN-B.pdf', mimeType: PDF, modifiedTime: T2 },
        { id: 'f-c', name: 'DN-C.pdf', mimeType: PDF, modifiedTime: T1 },
      ],
    },
    bodies: { 'f-a': pdf('DEBIT NOTE', 'DN-A'), 'f-b': pdf('DEBIT NOTE', 'DN-B'), 'f-c': pdf('DEBIT NOTE', 'DN-C') },
  });
  drive.fail.set('f-c', 503);
  await openTab(page, 'Drive');
  await page.getByRole('button', { name: 'Show my documents' }).click();
  await settled(page);
  assert.deepEqual(drive.downloads(), ['f-b', 'f-c']);
  // Only the one that could not be read is tried again, by each way of loading the folder.
  drive.bodies['f-c'] = pdf('DEBIT NOTE', 'DN-C');
  const ways = [
    ['Refresh', ['f-c']],
    ['Change account', []],
  ];
  for (const [name, read] of ways) {
    const before = drive.downloads().length;
    await page.getByRole('button', { name, exact: true }).click();
    await h.until(async () => drive.lists().length > 0 && (await page.getByRole('button', { name: /^Working/ }).count()) === 0, 20000);
    await settled(page);
    assert.deepEqual(drive.downloads().slice(before), read, name);
  }
  assert.equal(served(h, '/api/drive/classify').length, 2);
});

test('browser: another user’s cached token is not used, odd ids reach Drive intact, long folders are read whole, sign-out forgets the token', async () => {
  await h.service.state.reset(CONFIG);
  const folder = "fo'lder\\1";
  setDrive(h, { business_id: 'b-kestrel', folder_id: folder, folder_name: "Kestrel's docs" });
  const many = Array.from({ length: 250 }, (_, i) => ({ id: `x-${i}`, name: `sheet-${String(i).padStart(3, '0')}.xlsx`, mimeType: 'text/csv' }));
  const page = await openFinance(h, {
    native: false,
    stubs: STUBS,
    google: tokenClientScript('tok-aditi'),
    // A token Meera (another finance user) got in this window earlier, still valid.
    init: () => {
      if (sessionStorage.getItem('__drive_seeded')) return;
      sessionStorage.setItem('__drive_seeded', '1');
      sessionStorage.setItem('murva_drive_tok', 'tok-meera');
      sessionStorage.setItem('murva_drive_tok_exp', String(Date.now() + 3600000));
      sessionStorage.setItem('murva_drive_tok_user', 'u-meera');
    },
  });
  const drive = await fakeDrive(page, {
    items: {
      [folder]: [{ id: 'id/with?odd#chars&%', name: 'DN-77.pdf', mimeType: PDF, modifiedTime: T1 }],
      root: [
        { id: "o'neil\\x", name: "O'Neil \\ archive", mimeType: FOLDER_MIME },
        { id: 'plain', name: 'Plain', mimeType: FOLDER_MIME },
      ],
      "o'neil\\x": [{ id: 'inner', name: 'Inner', mimeType: FOLDER_MIME }],
      inner: many,
    },
    bodies: { 'id/with?odd#chars&%': pdf('DEBIT NOTE', 'DN-77') },
  });
  await openTab(page, 'Drive');
  await settled(page);
  assert.match(await row(page, 'id/with?odd#chars&%').innerText(), /DN-77\.pdf\s+PDF · .+\s+Ready/);
  // Silent: asked with prompt none, and only Aditi's own token went to Drive.
  assert.deepEqual(await page.evaluate(() => window.__driveTok.asked), ['none']);
  assert.deepEqual([...new Set(drive.log.map((e) => e.token))], ['tok-aditi']);
  assert.deepEqual(drive.downloads(), ['id/with?odd#chars&%']);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('murva_drive_tok_user')), 'u-aditi');

  await page.getByRole('button', { name: 'Change folder' }).click();
  const dialog = page.getByRole('dialog', { name: 'Choose your documents folder' });
  await dialog.locator('[data-folder]').first().waitFor({ timeout: 20000 });
  assert.equal(await dialog.getByRole('button', { name: 'Use “My Drive”' }).isDisabled(), true);
  await page.screenshot({ path: path.join(SHOTS, 'drive-folder-browser.png') });
  await dialog.getByRole('button', { name: /O'Neil/ }).click();
  await dialog.getByRole('button', { name: /^Inner/ }).click();
  await dialog.getByText('No sub-folders here.').waitFor({ timeout: 20000 });
  assert.match(await dialog.locator('[data-crumbs]').innerText(), /^My Drive \/ O'Neil \\ archive \/ Inner$/);
  await dialog.getByRole('button', { name: 'Use “Inner”' }).click();
  await h.until(async () => /250\s+files in folder/.test(await page.locator('[data-card=summary]').innerText()), 30000);
  assert.equal(h.service.state.drive[0].folder_id, 'inner');

  // Each value went into its query escaped, and came back out as the same id.
  const cases = [
    [folder, "'fo\\'lder\\\\1' in parents and trashed=false"],
    ['root', `'root' in parents and mimeType='${FOLDER_MIME}' and trashed=false`],
    ["o'neil\\x", `'o\\'neil\\\\x' in parents and mimeType='${FOLDER_MIME}' and trashed=false`],
  ];
  for (const [parent, q] of cases) {
    assert.ok(drive.lists().some((e) => e.parent === parent && e.q === q), `query for ${parent}`);
  }
  assert.ok(drive.lists().every((e) => e.parent !== undefined), 'every query parsed');
  // 250 items: the second page was asked for; the folder browser's token served the load.
  assert.deepEqual(drive.lists().filter((e) => e.parent === 'inner' && !/mimeType/.test(e.q)).map((e) => e.pageToken), [null, '200']);
  assert.deepEqual(await page.evaluate(() => window.__driveTok.asked), ['none']);

  await page.locator('.am-chip').click();
  await page.getByRole('menuitem', { name: 'Log out' }).click();
  await h.until(
    () => page.evaluate(() => ['murva_drive_tok', 'murva_drive_tok_exp', 'murva_drive_tok_user'].every((k) => sessionStorage.getItem(k) === null)),
    10000,
  );
});

test('not connected: the call to connect needs a configured Google client', async () => {
  await h.service.state.reset();
  const page = await openFinance(h, { native: false, stubs: STUBS, google: tokenClientScript('tok-aditi') });
  const drive = await fakeDrive(page, { items: { root: [{ id: 'f1', name: 'Books', mimeType: FOLDER_MIME }] } });
  await openTab(page, 'Drive');
  const connect = page.getByRole('button', { name: 'Connect your Drive' });
  await connect.waitFor({ timeout: 30000 });
  await page.getByText('Google connection isn’t configured.').waitFor();
  assert.equal(await connect.isDisabled(), true);

  // The tab reads the configuration each time it opens.
  h.service.state.config.google_client_id = 'web-client.example';
  await openTab(page, 'Docs');
  await openTab(page, 'Drive');
  await h.until(async () => (await connect.count()) === 1 && !(await connect.isDisabled()), 20000);
  assert.equal(await page.getByText('Google connection isn’t configured.').count(), 0);
  await connect.click();
  const dialog = page.getByRole('dialog', { name: 'Choose your documents folder' });
  await dialog.getByRole('button', { name: /^Books/ }).click();
  await dialog.getByRole('button', { name: 'Use “Books”' }).click();
  await page.getByText('This folder is empty.').waitFor({ timeout: 20000 });
  assert.deepEqual(h.service.state.drive.find((d) => d.business_id === 'b-kestrel').folder_id, 'f1');
  assert.deepEqual(await page.evaluate(() => window.__driveTok.asked), ['select_account']);
  // The browser's two listings of sub-folders, then the chosen folder's files.
  assert.deepEqual(drive.lists().map((e) => [e.parent, /mimeType/.test(e.q)]), [['root', true], ['f1', true], ['f1', false]]);
});
