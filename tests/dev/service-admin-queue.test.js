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
  const r = await svc.call('GET', '/static/sample-debit-note.html');
  assert.equal(r.status, 200);
  assert.match(r.headers['content-type'], /^text\/html/);
  assert.match(r.headers['content-security-policy'], /default-src 'none'/);
  const html = r.raw.toString('utf8');
  assert.match(html, /DEBIT NOTE/);
  assert.doesNotMatch(html, /<script/i);
});

test('composing dates the credit note by the Indian day and keeps the debit note its own', async () => {
  const admin = await svc.login('admin');
  const dnDate = svc.state.document(1001).docDate;
  // 05:00 in India on 3 March is still 2 March in UTC.
  svc.state.now = () => Date.parse('2026-03-02T23:30:00Z');
  const approved = await svc.call('POST', '/api/admin/debit-notes/1001/approve', { token: admin });
  assert.equal(approved.body.status, 'draft');
  const dates = () => {
    const d = svc.state.document(1001);
    return { docDate: d.docDate, dnDate: d.dnDate };
  };
  assert.deepEqual(dates(), { docDate: '2026-03-03', dnDate });
  // The date finance or the operator set stays when the draft is reworked.
  const edit = await svc.call('PUT', '/api/credit-notes/1001/draft-edit', {
    token: admin,
    body: { cn_date: '2026-03-05' },
  });
  assert.equal(edit.status, 200);
  svc.state.now = () => Date.parse('2026-03-09T10:00:00Z');
  const reworked = await svc.call('POST', '/api/admin/drafts/1001/reject', {
    token: admin,
    body: { reason: 'Post the sales return to another ledger' },
  });
  assert.equal(reworked.body.reject.outcome, 'recomposed');
  assert.deepEqual(dates(), { docDate: '2026-03-05', dnDate });
  assert.match(svc.state.document(1001).accounting.draft_xml, /<DATE>20260305<\/DATE>/);
});

test("an operator's line edit counts its lines in words that fit the count", async () => {
  const admin = await svc.login('admin');
  const line = { sku: 'S-1', desc: 'Towel', qty: 1, unit: 'Nos', rate: 10, gst: 5, amount: 10, item: '' };
  for (const [lines, want] of [[[line], '1 line'], [[line, line], '2 lines']]) {
    const r = await svc.call('PATCH', '/api/admin/debit-notes/1001', { token: admin, body: { fields: {}, lines } });
    assert.equal(r.status, 200);
    const last = svc.state.document(1001).history.at(-1);
    assert.deepEqual(last.diff.lines, { from: '', to: want });
  }
});
