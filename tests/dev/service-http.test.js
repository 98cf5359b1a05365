'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { service } = require('./service-helpers');
const { parseMultipart, inScope, requireBusiness } = require('../../dev/service/toolkit');
const { slaView } = require('../../dev/service/records');

const ORIGIN = 'http://127.0.0.1:5173';

let svc;
test.before(async () => (svc = await service()));
test.after(() => svc.close());
test.beforeEach(() => svc.state.reset());

test('CORS: preflights for every method the client uses, and headers on every answer', async () => {
  for (const method of ['GET', 'POST', 'PUT', 'PATCH', 'DELETE']) {
    const r = await svc.call('OPTIONS', '/api/documents?page_size=100', {
      headers: {
        Origin: ORIGIN,
        'Access-Control-Request-Method': method,
        'Access-Control-Request-Headers': 'authorization,content-type',
      },
    });
    assert.equal(r.status, 204, method);
    assert.equal(r.headers['access-control-allow-origin'], ORIGIN);
    assert.ok(r.headers['access-control-allow-methods'].split(/,\s*/).includes(method), method);
    assert.match(r.headers['access-control-allow-headers'], /authorization/i);
    assert.match(r.headers['access-control-allow-headers'], /content-type/i);
  }
  const bare = await svc.call('OPTIONS', '/api/anything', { headers: { Origin: ORIGIN } });
  assert.equal(bare.headers['access-control-allow-headers'], 'Authorization, Content-Type');
  // Refusals must be readable across origins too, or the page sees a network error.
  for (const [method, path] of [
    ['GET', '/api/me'],
    ['GET', '/api/nope'],
    ['POST', '/api/auth/login'],
  ]) {
    const r = await svc.call(method, path, {
      headers: { Origin: ORIGIN },
      body: method === 'POST' ? {} : undefined,
    });
    assert.ok(r.status >= 400, path);
    assert.equal(r.headers['access-control-allow-origin'], ORIGIN, path);
  }
});

test('answers are JSON with detail on failure', async () => {
  const token = await svc.login('finance');
  const cases = [
    ['GET', '/api/no-such-thing', undefined, 404],
    ['DELETE', '/api/documents', undefined, 405],
    ['POST', '/api/desktop/pick', Buffer.from('{not json'), 400],
  ];
  for (const [method, path, body, status] of cases) {
    const r = await svc.call(method, path, {
      token,
      body,
      headers: { 'Content-Type': 'application/json' },
    });
    assert.equal(r.status, status, path);
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(typeof r.body.detail, 'string');
  }
  const ok = await svc.call('GET', '/api/businesses', { token });
  assert.equal(ok.headers['content-type'], 'application/json');
  assert.ok(Array.isArray(ok.body.items));
});

test('multipart: a PDF part then a text field, bytes exact, in order', async () => {
  const pdf = Buffer.concat([
    Buffer.from('%PDF-1.4\r\n'),
    Buffer.from([0, 255, 13, 10, 45, 45]),
    Buffer.alloc(3000, 7),
  ]);
  const form = new FormData();
  form.append('file', new Blob([pdf], { type: 'application/pdf' }), 'debit "note".pdf');
  form.append('file_id', 'drive-123');
  form.append('blank', new Blob([]), 'empty.bin');
  const req = new Request('http://x/', { method: 'POST', body: form });
  const raw = Buffer.from(await req.arrayBuffer());
  const { parts, fields, files } = parseMultipart(raw, req.headers.get('content-type'));
  assert.deepEqual(
    parts.map((p) => p.name),
    ['file', 'file_id', 'blank'],
  );
  assert.ok(files.file.data.equals(pdf));
  assert.equal(files.file.mime, 'application/pdf');
  assert.equal(files.file.filename, 'debit %22note%22.pdf');
  assert.equal(fields.file_id, 'drive-123');
  assert.equal(files.blank.data.length, 0);
  // Quoted boundary parameter, as some clients write it.
  const body = Buffer.from(
    '--b=1\r\nContent-Disposition: form-data; name="a"\r\n\r\nx;y\r\n--b=1--\r\n',
  );
  assert.equal(parseMultipart(body, 'multipart/form-data; boundary="b=1"').fields.a, 'x;y');
  for (const [b, ct] of [
    [body, 'application/json'],
    [body, 'multipart/form-data'],
    [
      Buffer.from('--b=1\r\nContent-Disposition: form-data; name="a"\r\n\r\nunterminated'),
      'multipart/form-data; boundary=b=1',
    ],
  ]) {
    assert.throws(
      () => parseMultipart(b, ct),
      (e) => e.status === 400 && e.detail === 'invalid_multipart',
    );
  }
});

test('fixtures: every status, credit-note details, and lists without the detail', async () => {
  const STATUSES = [
    'received',
    'validating',
    'validation_failed',
    'validated',
    'cn_drafted',
    'closed',
    'draft',
    'pending_approval',
    'in_exception',
    'approved',
    'irn_pending',
    'irn_generated',
    'irn_failed',
    'posting',
    'posted',
    'post_failed',
    'verified_in_tally',
    'missing_in_tally',
    'drifted',
    'cancelled',
    'duplicate',
  ];
  const docs = svc.state.documents;
  assert.deepEqual([...new Set(docs.map((d) => d.status))].sort(), [...STATUSES].sort());
  for (const d of docs) {
    const hasCn = d.cnNo && d.cnNo !== '—';
    assert.equal(Boolean(d.accounting), Boolean(hasCn), `${d.id} ${d.status}`);
    assert.ok(
      d.history.length > 0 && d.history.at(-1).to === d.status,
      `${d.id} history ends at its status`,
    );
    if (d.accounting) {
      const bal = d.accounting.legs.reduce(
        (s, l) => s + (l.side === 'Dr' ? l.amount : -l.amount),
        0,
      );
      assert.ok(Math.abs(bal) < 0.01, `${d.id} legs balance`);
    }
  }
  assert.ok(
    svc.state.users.some((u) => u.role === 'bexta') &&
      svc.state.users.some((u) => u.role === 'admin'),
  );
  const token = await svc.login('admin');
  const list = (await svc.call('GET', '/api/documents?page_size=100', { token })).body;
  assert.equal(list.items.length, docs.length);
  assert.ok(list.items.every((d) => !('accounting' in d) && !('history' in d)));
  const times = list.items.map((d) => d.createdAt);
  assert.deepEqual(times, [...times].sort().reverse(), 'newest first');
  // Fixture times are moved to the present.
  assert.ok(Math.abs(Date.parse(times[0]) - Date.now()) < 2 * 86400e3);
  const page2 = (await svc.call('GET', '/api/documents?page_size=10&page=2', { token })).body;
  assert.deepEqual(
    page2.items.map((d) => d.id),
    list.items.slice(10, 20).map((d) => d.id),
  );
});

test('the fixture PDFs are well formed: every xref offset points at its object', async () => {
  for (const { data } of svc.state.files.values()) {
    const text = data.toString('latin1');
    const start = Number(/startxref\n(\d+)\n%%EOF\n$/.exec(text)[1]);
    assert.ok(text.startsWith('xref\n', start));
    const rows = text
      .slice(start)
      .split('\n')
      .slice(3)
      .filter((l) => / n $/.test(l));
    rows.forEach((row, i) =>
      assert.ok(text.startsWith(`${i + 1} 0 obj`, Number(row.slice(0, 10)))),
    );
    const len = Number(/\/Length (\d+)/.exec(text)[1]);
    const body = text.indexOf('stream\n') + 7;
    assert.equal(text.slice(body + len, body + len + 10), '\nendstream');
  }
});

test('SLA figures count from the service clock', () => {
  const now = Date.parse('2026-03-02T10:00:00Z');
  const base = { totalSeconds: 28800, startAt: '2026-03-02T06:00:00Z', paused: false };
  const cases = [
    [
      { state: 'running', deadlineAt: '2026-03-02T11:00:00Z' },
      { state: 'running', remainingSeconds: 3600 },
    ],
    [
      { state: 'running', deadlineAt: '2026-03-02T09:59:00Z' },
      { state: 'breached', remainingSeconds: 0, overdueSeconds: 60 },
    ],
    [
      { state: 'breached', deadlineAt: '2026-03-02T08:00:00Z' },
      { state: 'breached', overdueSeconds: 7200 },
    ],
    [
      { state: 'running', paused: true, remainingSeconds: 900, deadlineAt: '2026-03-01T00:00:00Z' },
      { state: 'running', remainingSeconds: 900 },
    ],
  ];
  for (const [sla, want] of cases) {
    const got = slaView({ ...base, ...sla }, now);
    assert.equal(got.serverNow, '2026-03-02T10:00:00.000Z');
    for (const [k, v] of Object.entries(want)) {
      assert.equal(got[k], v, `${JSON.stringify(sla)} ${k}`);
    }
  }
});

test('business checks for routes with a business in the path', () => {
  const users = {
    finance: { role: 'finance', business_id: 'b-a' },
    brand_ops: { role: 'brand_ops', business_id: 'b-a' },
    bexta: { role: 'bexta', business_id: null, business_ids: ['b-a', 'b-b'] },
    admin: { role: 'admin', business_id: null },
    orphan: { role: 'finance', business_id: null },
  };
  const want = {
    finance: ['b-a'],
    brand_ops: ['b-a'],
    bexta: ['b-a', 'b-b'],
    admin: ['b-a', 'b-b', 'b-c'],
    orphan: [],
  };
  for (const [who, user] of Object.entries(users)) {
    for (const bid of ['b-a', 'b-b', 'b-c']) {
      const ok = want[who].includes(bid);
      assert.equal(inScope(user, bid), ok, `${who} ${bid}`);
      const check = () => requireBusiness(user, bid);
      if (ok) check();
      else assert.throws(check, (e) => e.status === 403, `${who} ${bid}`);
    }
  }
});
