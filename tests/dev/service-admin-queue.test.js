'use strict';
// The substitute's reads for the operator console: connector health, stock-item options of a
// debit note's lines, and the sample debit note framed when a document has no source file.

const test = require('node:test');
const assert = require('node:assert/strict');
const { service } = require('./service-helpers');

let svc;
test.before(async () => (svc = await service()));
test.after(() => svc.close());
test.beforeEach(() => svc.call('POST', '/__dev/reset'));

test('overview connectors: no reading until a desktop reports; only operators ask', async () => {
  const admin = await svc.login('admin');
  const overview = async () => (await svc.call('GET', '/api/admin/overview', { token: admin })).body.connectors;
  assert.deepEqual(await overview(), { tally: null, debit_api: true, smtp: true });

  const now = Date.now();
  svc.state.desktop.set('b-kestrel', { holder: null, last: { at: now, reason: 'tally_offline' } });
  assert.equal((await overview()).tally, false);
  svc.state.desktop.set('b-saffron', { holder: { at: now }, last: { at: now, reason: 'in_sync' } });
  assert.equal((await overview()).tally, true);

  await svc.call('POST', '/__dev/reset', { body: { connectors: { debit_api: false, smtp: 'yes' } } });
  const again = await svc.login('admin');
  const r = await svc.call('GET', '/api/admin/overview', { token: again });
  assert.deepEqual(r.body.connectors, { tally: null, debit_api: false, smtp: null });
  const finance = await svc.login('finance');
  assert.equal((await svc.call('GET', '/api/admin/overview', { token: finance })).status, 403);
});

test('sku options: matches, a mapped line as confirmed, candidates by shared words', async () => {
  const admin = await svc.login('admin');
  const r = await svc.call('GET', '/api/credit-notes/1001/sku-options', { token: admin });
  assert.equal(r.status, 200);
  assert.deepEqual(r.body.lines['Bath towel 600 GSM, grey'], {
    confidence: 'high',
    stock_item: 'Bath Towel 600GSM Grey',
    candidates: ['Bath Towel 600GSM Grey', 'Bath Towel 500GSM White'],
  });
  assert.equal(r.body.lines['Cushion cover 40 cm, ochre'].confidence, 'medium');
  assert.equal(r.body.stock_items.length, 7);
  // A line that already posts to an item is confirmed on it, whatever the match table says.
  const mapped = await svc.call('GET', '/api/credit-notes/1031/sku-options', { token: admin });
  assert.deepEqual(mapped.body.lines['Neem soap, pack of 4'], {
    confidence: 'confirmed',
    stock_item: 'Neem Soap Pack4',
    candidates: ['Neem Soap Pack4', 'Neem Soap Single'],
  });
  assert.equal((await svc.call('GET', '/api/credit-notes/9999/sku-options', { token: admin })).status, 404);
});

test('the sample debit note is a page without script, for anyone', async () => {
  const r = await svc.call('GET', '/samples/sample-debit-note.html');
  assert.equal(r.status, 200);
  assert.match(r.headers['content-type'], /^text\/html/);
  assert.match(r.headers['content-security-policy'], /default-src 'none'/);
  const html = r.raw.toString('utf8');
  assert.match(html, /DEBIT NOTE/);
  assert.doesNotMatch(html, /<script/i);
});
