'use strict';
// The substitute's Drive import: who may use it, the classifier's verdicts and their reuse for
// an unchanged file, and imports that become debit notes marked as coming from Drive, once.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { service } = require('./service-helpers');
const { makePdf } = require('../../dev/service/pdf');

let svc;
before(async () => {
  svc = await service();
});
after(() => svc.close());

function form(fields, file) {
  const boundary = 'drive-test-boundary';
  const chunks = [];
  for (const [name, value] of Object.entries(fields)) {
    chunks.push(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`);
  }
  chunks.push(
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="doc.pdf"\r\nContent-Type: application/pdf\r\n\r\n`,
  );
  const body = Buffer.concat([Buffer.from(chunks.join('')), file, Buffer.from(`\r\n--${boundary}--\r\n`)]);
  return { body, headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` } };
}

const post = (token, path, fields, file) => svc.call('POST', path, { token, ...form(fields, file) });
const doc = (heading) => makePdf([`# ${heading}`, 'Debit note no: DN-9001', 'Total: INR 590.00']);

test('only finance users, each seeing their own business', async () => {
  await svc.state.reset();
  const cases = [
    ['finance', 200, false, null],
    ['saffron', 200, true, '1SaffronDebitNotesFolder'],
    ['brand_ops', 403],
    ['admin', 403],
  ];
  for (const [who, status, connected, folder] of cases) {
    const r = await svc.call('GET', '/api/drive/status', { token: await svc.login(who) });
    assert.equal(r.status, status, who);
    if (status === 200) assert.deepEqual([r.body.connected, r.body.folder_id], [connected, folder], who);
  }
  const token = await svc.login('finance');
  assert.equal((await svc.call('PUT', '/api/drive/folder', { token, body: { folder_id: 'root' } })).status, 400);
  assert.equal((await post(token, '/api/drive/classify', { file_id: 'a' }, doc('DEBIT NOTE'))).status, 409);
});

test('verdicts by heading, kept for an unchanged file until forced', async () => {
  await svc.state.reset();
  const token = await svc.login('finance');
  await svc.call('PUT', '/api/drive/folder', { token, body: { folder_id: 'fld', folder_name: 'Docs' } });
  const cases = [
    ['DEBIT NOTE', 'debit_note', true],
    ['TAX INVOICE', 'invoice', true],
    ['CREDIT NOTE', 'credit_note', false],
    ['PURCHASE INVOICE', 'purchase_invoice', false],
    ['SALES REGISTER', 'sales_register', false],
    ['BANK STATEMENT', 'bank_statement', false],
    ['MINUTES OF THE MEETING', 'unrecognised', false],
  ];
  for (const [heading, category, ingestible] of cases) {
    const r = await post(token, '/api/drive/classify', { file_id: heading, modified_time: 't1' }, doc(heading));
    assert.deepEqual([r.body.category, r.body.ingestible, r.body.retryable], [category, ingestible, false], heading);
  }
  const scan = Buffer.from('%PDF-1.4\n%%EOF\n');
  const same = await post(token, '/api/drive/classify', { file_id: 'DEBIT NOTE', modified_time: 't1' }, scan);
  assert.equal(same.body.category, 'debit_note');
  const forced = await post(token, '/api/drive/classify', { file_id: 'DEBIT NOTE', modified_time: 't1', force: 'true' }, scan);
  assert.deepEqual(forced.body, { category: 'unclassified', ingestible: false, reason: 'could not read', retryable: true });
  const status = await svc.call('GET', '/api/drive/status', { token });
  assert.equal(status.body.classifications['TAX INVOICE'].modified_time, 't1');
});

test('an ingestible file is imported once, as a debit note from Drive', async () => {
  await svc.state.reset();
  const token = await svc.login('finance');
  await svc.call('PUT', '/api/drive/folder', { token, body: { folder_id: 'fld', folder_name: 'Docs' } });
  await post(token, '/api/drive/classify', { file_id: 'cn', modified_time: 't' }, doc('CREDIT NOTE'));
  await post(token, '/api/drive/classify', { file_id: 'dn', modified_time: 't' }, doc('DEBIT NOTE'));
  const cases = [
    ['never classified', 'zz', 409],
    ['not ingestible', 'cn', 409],
    ['a debit note', 'dn', 200],
    ['the same again', 'dn', 409],
  ];
  for (const [what, id, status] of cases) {
    const r = await post(token, '/api/drive/ingest', { file_id: id, file_name: 'DN-9001.pdf' }, doc('DEBIT NOTE'));
    assert.equal(r.status, status, what);
  }
  const list = await svc.call('GET', '/api/documents?page_size=100', { token });
  const imported = list.body.items.filter((d) => d.dnNo === 'DN-9001');
  assert.deepEqual(imported.map((d) => [d.status, d.fetched, d.amount]), [['received', 'From Drive', 590]]);
  const pdf = await svc.call('GET', imported[0].pdfUrl, { token });
  assert.equal(pdf.headers['content-type'], 'application/pdf');
  const status = await svc.call('GET', '/api/drive/status', { token });
  assert.deepEqual(status.body.ingested_file_ids, ['dn']);
});
