'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { service } = require('./service-helpers');
const { parseMultipart, inScope, requireBusiness } = require('../../dev/service/toolkit');
const { slaView } = require('../../dev/service/records');

const ORIGIN = 'http://127.0.0.1:5173';

let svc;
test.before(async () => (svc = await service(undefined, { origins: [ORIGIN] })));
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

test("only the client's own origins, and loopback hosts only", async () => {
  const token = await svc.login('finance');
  const allowed = [ORIGIN, svc.url, 'murva://localhost', 'http://localhost:' + svc.port];
  for (const origin of allowed) {
    const r = await svc.call('GET', '/api/me', { token, headers: { Origin: origin } });
    assert.deepEqual([r.status, r.headers['access-control-allow-origin']], [200, origin], origin);
  }
  // Another page the developer's browser opens: refused before anything runs, unreadable.
  const foreign = [
    ['GET', '/__dev/requests', undefined],
    ['OPTIONS', '/api/me', undefined],
    ['POST', '/__dev/reset', Buffer.from('{}')],
    ['POST', '/api/auth/login', Buffer.from('{"email":"x","password":"y"}')],
  ];
  for (const origin of ['http://evil.example', 'null', 'http://127.0.0.1:1']) {
    for (const [method, path, body] of foreign) {
      const r = await svc.call(method, path, {
        body,
        headers: { Origin: origin, 'Content-Type': 'text/plain' },
      });
      assert.equal(r.status, 403, `${origin} ${method} ${path}`);
      assert.equal(r.body.detail, 'origin_not_allowed');
      assert.equal(r.headers['access-control-allow-origin'], undefined);
    }
  }
  assert.equal((await svc.call('GET', '/api/me', { token })).status, 200, 'the reset never ran');
  svc.allowOrigin('http://127.0.0.1:1/');
  assert.equal((await svc.call('GET', '/api/me', { token, headers: { Origin: 'http://127.0.0.1:1' } })).status, 200);
  // A name rebound to this address still names its own host.
  for (const [host, status] of [
    [`evil.example:${svc.port}`, 403],
    ['127.0.0.1.evil.example', 403],
    [`localhost:${svc.port}`, 200],
    [`[::1]:${svc.port}`, 200],
    [`127.0.0.2:${svc.port}`, 200],
  ]) {
    const r = await svc.call('GET', '/api/me', { token, headers: { Host: host } });
    assert.equal(r.status, status, host);
    if (status === 403) assert.equal(r.body.detail, 'host_not_allowed');
  }
});

test('every answer is nosniff; JSON too deep to be a request is refused, not a crash', async () => {
  const token = await svc.login('finance');
  const deep = Buffer.from('{"a":'.repeat(20000) + '1' + '}'.repeat(20000));
  const array = Buffer.from('['.repeat(20000) + ']'.repeat(20000));
  for (const [path, body] of [
    ['/api/desktop/pick', deep],
    ['/api/desktop/pick', array],
    ['/api/auth/login', deep],
    ['/__dev/reset', deep],
    ['/api/desktop/pick', Buffer.from('{"name": "x", "password": [[[[')],
  ]) {
    const r = await svc.call('POST', path, { token, body, headers: { 'Content-Type': 'application/json' } });
    assert.deepEqual([r.status, r.body.detail], [400, 'invalid_json'], path);
    assert.equal(r.headers['x-content-type-options'], 'nosniff');
  }
  // Depth the client really sends still passes.
  const nested = { name: 'Kestrel Home Goods Pvt Ltd', guid: '6f1c7a52-3b9e-4d21-a8f0-2c5e9b7d4a13', x: [[[{ y: [1] }]]] };
  assert.equal((await svc.call('POST', '/api/desktop/pick', { token, body: nested })).status, 200);
  for (const [method, path] of [['GET', '/api/businesses'], ['OPTIONS', '/api/me'], ['GET', '/api/nope']]) {
    const r = await svc.call(method, path, { token });
    assert.equal(r.headers['x-content-type-options'], 'nosniff', path);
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
