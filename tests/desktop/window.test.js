// The real program in its window: bridge, events, origin checks, window settings, start-up
// failure and closing while a command thread is blocked.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { launch, outsideRecorded, DEFAULT_BINARY, AUTO_SERVICE_PORT } = require('./driver');
const zlib = require('node:zlib');

// The pixels of a PNG (8-bit RGB or RGBA, not interlaced): its size and pixel(x, y) as [r, g, b].
function decodePng(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = { 2: 3, 6: 4 }[png[25]];
  assert.ok(png[24] === 8 && channels && png[28] === 0, 'an 8-bit RGB(A) PNG');
  const parts = [];
  for (let at = 8; at < png.length; ) {
    const size = png.readUInt32BE(at);
    if (png.toString('ascii', at + 4, at + 8) === 'IDAT') parts.push(png.subarray(at + 8, at + 8 + size));
    at += size + 12;
  }
  const data = zlib.inflateSync(Buffer.concat(parts));
  const stride = width * channels;
  const rows = [];
  let prev = Buffer.alloc(stride);
  for (let r = 0; r < height; r++) {
    const line = data.subarray(r * (stride + 1), (r + 1) * (stride + 1));
    const row = Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a
        : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const add = [0, a, b, (a + b) >> 1, paeth][line[0]];
      row[i] = (line[i + 1] + add) & 255;
    }
    rows.push(row);
    prev = row;
  }
  return { width, height, pixel: (x, y) => [...rows[y].subarray(x * channels, x * channels + 3)] };
}

const pixel = (png, x, y) => decodePng(png).pixel(x, y);

// The machine's GPU render nodes.
function renderNodes() {
  try {
    return fs.readdirSync('/dev/dri').filter((name) => name.startsWith('renderD'));
  } catch {
    return [];
  }
}

// A loopback server that records every request it receives, on the service's port (the one
// the request commands may reach).
function recorder() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' });
    res.end('<p>foreign</p>');
  });
  return new Promise((resolve) => {
    server.listen(AUTO_SERVICE_PORT, '127.0.0.1', () =>
      resolve({ seen, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }));
  });
}

test('the window and its bridge', async (t) => {
  const app = await launch();
  t.after(() => app.quit());

  await t.test('the embedded start page in a 1280 by 800 window titled "Murva AI"', async () => {
    assert.equal(await app.url(), 'murva://localhost/index.html');
    const mark = await app.run(`async () => document.getElementById('mark').textContent`);
    assert.equal(mark, 'embedded start page');
    const rect = await app.rect();
    assert.deepEqual([rect.width, rect.height], [1280, 800]);
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
    assert.match(tree, /"Murva AI"/);
  });

  await t.test('where the page paints nothing the window shows the page\'s dark ground', async () => {
    assert.deepEqual(pixel(await app.screenshot(), 1200, 700), [27, 27, 28]);
  });

  // The program asks the machine's GL at start: these machines have no GPU (no render node),
  // so the view must draw without compositing, as on a virtual machine or a remote desktop.
  // WebKit answers "3D transforms" only where it composites.
  await t.test('without a GPU the view draws without compositing', {
    skip: renderNodes().length > 0 && `this machine has a GPU (${renderNodes().join(', ')})`,
  }, async () => {
    assert.equal(await app.run(`() => matchMedia('(-webkit-transform-3d)').matches`), false);
  });

  await t.test('the page speaks Indian English: its language and the date field\'s order', async () => {
    const page = await app.run(`() => ({ language: navigator.language, languages: navigator.languages,
      date: new Date(2026, 11, 14).toLocaleDateString() })`);
    assert.deepEqual(page, { language: 'en-IN', languages: ['en-IN'], date: '14/12/2026' });
    // WebKit draws the date field's parts in the language's order: each part in a colour of
    // its own, their places read off the picture.
    await app.run(`() => {
      const style = document.createElement('style');
      style.textContent = '#when { font: 40px monospace; color: #000; background: #fff; border: 0; padding: 4px }' +
        '#when::-webkit-datetime-edit-day-field { color: #f00 }' +
        '#when::-webkit-datetime-edit-month-field { color: #0f0 }' +
        '#when::-webkit-datetime-edit-year-field { color: #00f }';
      document.head.append(style);
      const field = Object.assign(document.createElement('input'), { type: 'date', id: 'when', value: '2026-12-14' });
      document.body.append(field);
    }`);
    const shot = decodePng(await app.screenshot('#when'));
    await app.run(`() => document.getElementById('when').remove()`);
    const middle = { day: [], month: [], year: [] };
    for (let y = 0; y < shot.height; y++) {
      for (let x = 0; x < shot.width; x++) {
        const [r, g, b] = shot.pixel(x, y);
        const part = r > 160 && g < 90 && b < 90 ? 'day' : g > 160 && r < 90 && b < 90 ? 'month'
          : b > 160 && r < 90 && g < 90 ? 'year' : null;
        if (part) middle[part].push(x);
      }
    }
    const at = Object.fromEntries(Object.entries(middle).map(([part, xs]) => {
      assert.ok(xs.length > 20, `the ${part} is drawn`);
      return [part, xs.reduce((a, b) => a + b, 0) / xs.length];
    }));
    assert.ok(at.day < at.month && at.month < at.year, `day, month, year from the left: ${JSON.stringify(at)}`);
  });

  // The scheme answers from bytes decoded once at start: each file, text and binary, must come
  // back exactly as the build wrote it, whatever order the decoding and the requests take.
  await t.test('the app\'s scheme serves every file of the web root byte for byte', async () => {
    const root = path.join(path.dirname(DEFAULT_BINARY), 'web', 'webroot');
    const files = fs.readdirSync(root, { recursive: true })
      .filter((name) => fs.statSync(path.join(root, name)).isFile()).sort();
    assert.ok(files.some((name) => name.endsWith('.woff2')) && files.includes('index.html'));
    const served = await app.run(`async (names) => {
      const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
      return Promise.all(names.map(async (name) => {
        const answer = await fetch('/' + name);
        const bytes = await answer.arrayBuffer();
        return [name, answer.status, bytes.byteLength, hex(await crypto.subtle.digest('SHA-256', bytes))];
      }));
    }`, files);
    const expected = files.map((name) => {
      const bytes = fs.readFileSync(path.join(root, name));
      return [name, 200, bytes.length, crypto.createHash('sha256').update(bytes).digest('hex')];
    });
    assert.deepEqual(served, expected);
  });

  await t.test('an unknown path of the origin gives the start page', async () => {
    await app.navigate('api/documents?page_size=100');
    assert.equal(await app.title(), 'Window test page');
  });

  await t.test('a command answers with its JSON; failures reject with plain strings', async () => {
    assert.equal(await app.run(`() => __NATIVE__.core.invoke('tally_reachable', { port: 1 })`), false);
    const rejections = await app.run(`async () => {
      const texts = [];
      for (const [name, args] of [['no_such_command', {}], ['tally_dispatch', { port: 9000 }],
                                  ['tally_reachable', { port: 70000 }]]) {
        try { await __NATIVE__.core.invoke(name, args); texts.push(null); }
        catch (e) { texts.push({ type: typeof e, text: e }); }
      }
      return texts;
    }`);
    assert.deepEqual(rejections.map((r) => r.type), ['string', 'string', 'string']);
    assert.match(rejections[0].text, /no_such_command.*not found/);
    assert.match(rejections[1].text, /`xml`.*`tally_dispatch`/);
    assert.match(rejections[2].text, /`port`.*u16/);
  });

  await t.test('several calls may be outstanding at once', async () => {
    const results = await app.run(`() => Promise.all([1, 2, 3, 4, 5].map((p) =>
      __NATIVE__.core.invoke('tally_reachable', { port: p })))`);
    assert.deepEqual(results, [false, false, false, false, false]);
  });

  // The agent's period is checked where its clock is (agent_loop_test); here, that its events
  // keep reaching the page.
  await t.test('"murva://presence" from the agent keeps reaching the page', async () => {
    await app.navigate('index.html');
    const events = await app.run(`() => new Promise((resolve) => {
      const poll = () => (window.presence.length >= 3 ? resolve(window.presence) : setTimeout(poll, 100));
      poll();
    })`);
    for (const e of events) assert.deepEqual(e.payload, { kind: 'ok', msg: null });
  });

  await t.test('frames of another origin get nothing run and never load', async () => {
    const rec = await recorder();
    t.after(() => rec.close());
    await app.navigate('frames.html');
    const reports = await app.run(`(target) => new Promise((resolve) => {
      startFrames(target);
      setTimeout(() => resolve(window.reports), 2500);
    })`, rec.url);
    assert.deepEqual(reports, [{ sandboxNative: 'undefined' }]);
    assert.deepEqual(rec.seen, []);
  });
});

test('without a display the program ends with status 101', async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(DEFAULT_BINARY, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 101);
  assert.match(stderr, /fatal/);
});

test('closing the window ends the process at once while a command is blocked', async (t) => {
  // A service that accepts and never answers keeps an api_fetch thread blocked.
  const sockets = [];
  const silent = net.createServer((s) => sockets.push(s));
  await new Promise((r) => silent.listen(AUTO_SERVICE_PORT, '127.0.0.1', r));
  t.after(() => {
    for (const s of sockets) s.destroy();
    silent.close();
  });
  const url = `http://127.0.0.1:${silent.address().port}/hang`;
  const app = await launch();
  t.after(() => app.quit());
  const pid = app.pid();
  assert.ok(pid, 'program process');
  await app.run(`(u) => { __NATIVE__.core.invoke('api_fetch', { method: 'GET', url: u, headers: {} });
                          return new Promise((r) => setTimeout(r, 300)); }`, url);
  assert.ok(sockets.length >= 1, 'the command is inside its call');
  const started = Date.now();
  await app.closeWindow();
  while (Date.now() - started < 5000) {
    try { process.kill(pid, 0); } catch { break; }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.throws(() => process.kill(pid, 0), 'the program has ended');
});

test('an attempt to reach outside the machine, by the page or the native side, is caught', {
  skip: !outsideRecorded() && 'attempts to reach outside are not recorded here (scripts/private-net.sh)',
}, async (t) => {
  const app = await launch();
  let quit;
  t.after(() => (quit || app.quit()).catch(() => {}));
  const attempt = `(targets) => Promise.allSettled(targets.map(([how, url]) => how === 'page'
    ? fetch(url, { mode: 'no-cors' })
    : __NATIVE__.core.invoke('api_fetch_binary', { url, headers: {} }))).then(() => true)`;
  await app.run(attempt, [
    ['page', 'https://203.0.113.7/page'],
    ['page', 'https://page.example/'],
    ['native', 'https://203.0.113.8:8443/native'],
    ['native', 'https://native.example/'],
  ]);
  const seen = await app.outside();
  for (const want of ['connect 203.0.113.7:443', 'lookup page.example', 'connect 203.0.113.8:8443',
    'lookup native.example']) {
    assert.ok(seen.includes(want), `${want} in ${JSON.stringify(seen)}`);
  }
  // One that the test does not look at fails it when the program ends.
  await app.run(attempt, [['native', 'https://203.0.113.9/late']]);
  quit = app.quit();
  await assert.rejects(quit, /tried to reach outside the machine: connect 203\.0\.113\.9:443/);
});

// The page policy decides which hosts the page may reach; a hint is no request it judges.
test('hints to other hosts make no lookup and no connection', {
  skip: !outsideRecorded() && 'attempts to reach outside are not recorded here (scripts/private-net.sh)',
}, async (t) => {
  const app = await launch();
  t.after(() => app.quit());
  await app.run(`() => {
    for (const [rel, href] of [['preconnect', 'https://preconnect.example/'],
      ['preconnect', 'https://203.0.113.21/'], ['dns-prefetch', 'https://dns-prefetch.example/'],
      ['prefetch', 'https://prefetch.example/next']]) {
      const link = document.createElement('link');
      link.rel = rel;
      link.href = href;
      document.head.appendChild(link);
    }
    return new Promise((r) => setTimeout(r, 2000));
  }`);
  assert.deepEqual(await app.outside(), []);
});
