'use strict';
// The substitute TallyPrime: what it answers, what it keeps, and its test controls.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { start, REPLY_LIMIT } = require('../../dev/tally/tally');

const SERVER = path.join(__dirname, '..', '..', 'dev', 'tally', 'server.js');

// The program's loaded-companies request, as it sends it.
const LIST_REQUEST = [
  '<ENVELOPE>',
  '  <HEADER>',
  '    <VERSION>1</VERSION>',
  '    <TALLYREQUEST>Export</TALLYREQUEST>',
  '    <TYPE>Collection</TYPE>',
  '    <ID>ListOfLoadedCompanies</ID>',
  '  </HEADER>',
  '  <BODY>',
  '    <DESC>',
  '      <STATICVARIABLES>',
  '        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>',
  '      </STATICVARIABLES>',
  '      <TDL>',
  '        <TDLMESSAGE>',
  '          <COLLECTION NAME="ListOfLoadedCompanies" ISINITIALIZE="Yes">',
  '            <TYPE>Company</TYPE>',
  '            <FETCH>Name, GUID, CompanyGSTIN, GSTRegistrationNumber, PartyGSTIN, StartingFrom, EndingAt</FETCH>',
  '          </COLLECTION>',
  '        </TDLMESSAGE>',
  '      </TDL>',
  '    </DESC>',
  '  </BODY>',
  '</ENVELOPE>',
].join('\n');

function importRequest(company, vouchers) {
  return `<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>
<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>${company}</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC>
<REQUESTDATA><TALLYMESSAGE xmlns:UDF="TallyUDF">${vouchers.join('\n')}</TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>`;
}

function voucher(action, number) {
  const act = action === null ? '' : ` ACTION="${action}"`;
  return `<VOUCHER VCHTYPE="Credit Note"${act}><DATE>20240615</DATE><VOUCHERNUMBER>${number}</VOUCHERNUMBER></VOUCHER>`;
}

async function post(url, body) {
  const res = await fetch(url, { method: 'POST', body, headers: { 'Content-Type': 'text/xml' } });
  return { status: res.status, bytes: Buffer.from(await res.arrayBuffer()) };
}

// The company stretches the program reads, element by element.
function companies(xml) {
  return xml.split('<COMPANY NAME="').slice(1).map((stretch) => {
    const text = (tag) => (new RegExp(`<${tag}[^>]*>([^<]*)</${tag}>`).exec(stretch) || [])[1] ?? null;
    return {
      name: stretch.slice(0, stretch.indexOf('"')),
      guid: text('GUID'),
      tags: [...stretch.matchAll(/<([A-Z]+) TYPE=/g)].map((m) => m[1]),
      gstin: text('CMPGSTIN') ?? text('COMPANYGSTIN') ?? text('GSTREGISTRATIONNUMBER') ?? text('PARTYGSTIN') ?? text('GSTIN'),
      books: text('STARTINGFROM') ?? text('BOOKSFROM'),
    };
  });
}

describe('substitute TallyPrime', () => {
  let tally;
  before(async () => {
    tally = await start({
      companies: [
        { name: 'Asha & "Sons" <HQ>', guid: 'g-1', gstin: '29AAACA1234A1Z5', gstinTag: 'CMPGSTIN', booksFrom: '20240401' },
        { name: 'Bharat', guid: 'g-2', gstin: '27AABCB9999K1ZX', gstinTag: 'PARTYGSTIN', booksFrom: '20230401', booksTag: 'BOOKSFROM' },
        { name: 'Chetan', guid: null, gstin: null, booksFrom: null },
      ],
    });
  });
  after(() => tally.close());

  it('exports the loaded companies in the order it was given them', async () => {
    const { status, bytes } = await post(tally.url, LIST_REQUEST);
    assert.equal(status, 200);
    assert.deepEqual(companies(bytes.toString('utf8')), [
      { name: 'Asha &amp; &quot;Sons&quot; &lt;HQ&gt;', guid: 'g-1', tags: ['GUID', 'CMPGSTIN', 'STARTINGFROM'], gstin: '29AAACA1234A1Z5', books: '20240401' },
      { name: 'Bharat', guid: 'g-2', tags: ['GUID', 'PARTYGSTIN', 'BOOKSFROM'], gstin: '27AABCB9999K1ZX', books: '20230401' },
      { name: 'Chetan', guid: null, tags: [], gstin: null, books: null },
    ]);
  });

  it('keeps voucher imports and answers with the counts', async () => {
    const { bytes } = await post(tally.url, importRequest('Bharat', [voucher('Create', 'CN-1'), voucher('Alter', 'CN-2'), voucher(null, 'CN-3'), voucher('Explode', 'CN-4')]));
    const reply = bytes.toString('utf8');
    for (const [tag, n] of [['CREATED', 2], ['ALTERED', 1], ['ERRORS', 1], ['DELETED', 0], ['CANCELLED', 0]]) {
      assert.match(reply, new RegExp(`<${tag}>${n}</${tag}>`), tag);
    }
    assert.match(reply, /<LINEERROR>Unknown voucher action 'Explode'<\/LINEERROR>/);
    assert.deepEqual(
      tally.vouchers.map((v) => [v.id, v.company, v.action, v.type, v.number, v.date]),
      [[1, 'Bharat', 'Create', 'Credit Note', 'CN-1', '20240615'], [2, 'Bharat', 'Alter', 'Credit Note', 'CN-2', '20240615'], [3, 'Bharat', 'Create', 'Credit Note', 'CN-3', '20240615']],
    );
    assert.match(tally.vouchers[0].xml, /^<VOUCHER VCHTYPE="Credit Note" ACTION="Create">/);

    const listed = await (await fetch(`${tally.url}__control/vouchers`)).json();
    assert.deepEqual(listed.map((v) => v.number), ['CN-1', 'CN-2', 'CN-3']);
    await fetch(`${tally.url}__control/vouchers`, { method: 'DELETE' });
    assert.equal(tally.vouchers.length, 0);
  });

  it('answers anything else with an empty envelope', async () => {
    for (const body of ['<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><ID>Trial Balance</ID></HEADER></ENVELOPE>', 'not xml', '']) {
      const { status, bytes } = await post(tally.url, body);
      assert.equal(status, 200);
      assert.equal(bytes.toString('utf8'), '<ENVELOPE></ENVELOPE>');
    }
  });

  it('applies a fault to TallyPrime answers until it is cleared', async () => {
    const plain = (await post(tally.url, LIST_REQUEST)).bytes;
    const cases = [
      [{ status: 500 }, ({ status, bytes }) => {
        assert.equal(status, 500);
        assert.deepEqual(bytes, plain);
      }],
      [{ oversize: true }, ({ bytes }) => assert.equal(bytes.length, REPLY_LIMIT + 1)],
      [{ oversize: REPLY_LIMIT }, ({ bytes }) => {
        assert.equal(bytes.length, REPLY_LIMIT);
        assert.deepEqual(bytes.subarray(0, plain.length), plain);
      }],
      [{ invalidUtf8: true }, ({ bytes }) => {
        assert.ok(bytes.includes(Buffer.from([0xff, 0xfe, 0xc3])));
        assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(bytes));
      }],
      [{ forbidden: true }, ({ bytes }) => {
        const text = bytes.toString('utf8');
        assert.ok(text.startsWith('<ENVELOPE>\u0001\u000b\u001f\ufffe\uffff&#0;&#x1F;'), text.slice(0, 40));
        assert.equal(text.length, plain.toString('utf8').length + '\u0001\u000b\u001f\ufffe\uffff&#0;&#x1F;&#xD800;&#xFFFE;&#4294967296;&#;'.length);
      }],
    ];
    for (const [fault, check] of cases) {
      tally.setFault(fault);
      check(await post(tally.url, LIST_REQUEST));
    }
    tally.setFault(null);
    assert.deepEqual((await post(tally.url, LIST_REQUEST)).bytes, plain);
  });

  it('waits the fault delay before answering', async () => {
    tally.setFault({ delayMs: 300 });
    const t0 = Date.now();
    await post(tally.url, 'x');
    assert.ok(Date.now() - t0 >= 290);
    tally.setFault(null);
  });

  it('sends the answers a delay holds back at once when released', async () => {
    tally.setFault({ delayMs: 60_000 });
    const held = [post(tally.url, LIST_REQUEST), post(tally.url, 'x')];
    await new Promise((r) => setTimeout(r, 100));
    tally.setFault(null);
    tally.release();
    const [list, other] = await Promise.all(held);
    assert.equal(list.status, 200);
    assert.match(list.bytes.toString('utf8'), /<COMPANY /);
    assert.equal(other.status, 200);
  });

  it('sets faults over the control path, and the control path itself is never faulted', async () => {
    const put = (body) => fetch(`${tally.url}__control/fault`, { method: 'PUT', body });
    const bad = await put('{"stauts":500}');
    assert.equal(bad.status, 400);
    assert.match((await bad.json()).error, /unknown key "stauts"/);
    assert.equal((await put('{"delayMs":-1}')).status, 400);

    assert.equal((await put('{"status":503}')).status, 200);
    assert.equal((await post(tally.url, 'x')).status, 503);
    const seen = await fetch(`${tally.url}__control/fault`);
    assert.equal(seen.status, 200);
    assert.deepEqual(await seen.json(), { status: 503 });
    await fetch(`${tally.url}__control/fault`, { method: 'DELETE' });
    assert.equal((await post(tally.url, 'x')).status, 200);
  });

  it('closes with a delayed answer still pending', async () => {
    const other = await start({ companies: [] });
    other.setFault({ delayMs: 60_000 });
    const pending = post(other.url, 'x').catch((e) => e);
    await new Promise((r) => setTimeout(r, 50));
    await other.close();
    assert.ok((await pending) instanceof Error);
  });

  it('refuses a company list it cannot serve', async () => {
    await assert.rejects(start({ companies: [{ name: 'A', gstinTag: 'VATTIN' }] }), /gstinTag/);
    await assert.rejects(start({ companies: [{ guid: 'x' }] }), /name/);
  });
});

describe('dev/tally/server.js', () => {
  it('serves the companies of a file on the port it is given', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tally-'));
    const file = path.join(dir, 'companies.json');
    fs.writeFileSync(file, JSON.stringify([{ name: 'From File Ltd', guid: 'f-1', gstin: '07AAACF0000A1Z1', gstinTag: 'GSTIN', booksFrom: '20210401' }]));
    const child = spawn(process.execPath, [SERVER, '--port', '0', '--companies', file], { stdio: ['ignore', 'pipe', 'pipe'] });
    try {
      const url = await new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          const m = /on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
          if (m) resolve(m[1]);
        });
        child.once('exit', (code) => reject(new Error(`exited ${code}`)));
      });
      const { bytes } = await post(url, LIST_REQUEST);
      assert.deepEqual(companies(bytes.toString('utf8')), [{ name: 'From File Ltd', guid: 'f-1', tags: ['GUID', 'GSTIN', 'STARTINGFROM'], gstin: '07AAACF0000A1Z1', books: '20210401' }]);
    } finally {
      child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('rejects arguments it does not know', async () => {
    for (const args of [['--port', '70000'], ['--bogus'], ['--companies', '/nonexistent/file.json']]) {
      const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
      const code = await new Promise((r) => child.once('exit', r));
      assert.equal(code, 2, args.join(' '));
    }
  });
});
