// What the window does with web addresses and downloads: links go to the system's handler
// (a fake one recorded here), the window never leaves its own origin, a document asked for in
// a window of its own shows there only when it carries no script (else it is saved), and a
// page's download lands in the Downloads folder without overwriting a file there, under a name
// the file system holds, or the page hears that it could not be saved.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const { launch } = require('./driver');

// The program's document windows on the display (900 by 700 when they open); a window that
// is never shown has none.
const documentWindows = () => execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' })
  .split('\n').filter((l) => / 900x700\+/.test(l)).length;

// A private home whose default handler for web and mail addresses appends them to a file.
function fakeDesktop() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-home-'));
  const opened = path.join(home, 'opened.txt');
  const apps = path.join(home, 'data', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(path.join(home, 'config'), { recursive: true });
  const script = path.join(home, 'record.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(apps, 'recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n');
  fs.writeFileSync(path.join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=recorder.desktop\n' +
    'x-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n');
  return {
    home,
    env: {
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_DATA_DIRS: `${path.join(home, 'data')}:/usr/share`,
    },
    opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
  };
}

const waitFor = async (fn, ms = 5000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  return fn();
};

test('links, navigation and downloads', async (t) => {
  const desk = fakeDesktop();
  const seen = [];
  const server = http.createServer((req, res) => { seen.push(req.url); res.end('x'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const web = `http://127.0.0.1:${server.address().port}`;
  const app = await launch({ env: desk.env });
  t.after(async () => {
    try {
      await app.quit();
    } finally {
      server.close();
      fs.rmSync(desk.home, { recursive: true, force: true });
    }
  });

  await t.test('a new-window link and a Ctrl click open in the system handler', async () => {
    await app.run(`(web) => {
      const add = (href, target) => { const a = document.createElement('a'); a.href = href;
        if (target) a.target = target; a.textContent = href; document.body.appendChild(a); return a; };
      add(web + '/blank', '_blank').click();
      add(web + '/ctrl').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
      add('mailto:finance@example.com', '_blank').click();
      const handled = add(web + '/handled', '_blank');
      handled.addEventListener('click', (e) => e.preventDefault());
      handled.click();
      add(web + '/alt', '_blank').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, altKey: true }));
    }`, web);
    const opened = await waitFor(() => desk.opened().length >= 3 && desk.opened());
    assert.deepEqual([...opened].sort(), [`${web}/blank`, `${web}/ctrl`, 'mailto:finance@example.com']);
  });

  await t.test('the window never navigates off its own origin', async () => {
    await app.run(`(web) => { location.href = web + '/scripted'; return new Promise((r) => setTimeout(r, 800)); }`, web);
    assert.match(await app.url(), /^murva:\/\/localhost\//);
    assert.ok(!seen.includes('/scripted'));
    assert.ok(!desk.opened().includes(`${web}/scripted`), 'no click, no browser');
  });

  await t.test('a download is saved under its name without overwriting', async () => {
    const save = `() => { const blob = new Blob(['col1,col2\\n1,2\\n'], { type: 'application/vnd.ms-excel' });
      const a = document.createElement('a'); a.href = URL.createObjectURL(blob);
      a.download = 'credit-notes.xlsx'; document.body.appendChild(a); a.click(); }`;
    const dir = path.join(desk.home, 'Downloads');
    await app.run(save);
    await waitFor(() => fs.existsSync(path.join(dir, 'credit-notes.xlsx')));
    await app.run(save);
    await waitFor(() => fs.existsSync(path.join(dir, 'credit-notes (1).xlsx')));
    assert.deepEqual(fs.readdirSync(dir).sort(), ['credit-notes (1).xlsx', 'credit-notes.xlsx']);
    assert.equal(fs.readFileSync(path.join(dir, 'credit-notes.xlsx'), 'utf8'), 'col1,col2\n1,2\n');
  });

  await t.test('a name too long for the file system is shortened, keeping its extension', async () => {
    const dir = path.join(desk.home, 'Downloads');
    const long = 'é'.repeat(150) + '-credit-notes.xlsx'; // 318 bytes in UTF-8
    const before = new Set(fs.readdirSync(dir));
    const fresh = () => fs.readdirSync(dir).filter((n) => !before.has(n)).sort();
    for (const count of [1, 2]) {
      await app.run(`(name) => { const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob(['long\\n'], { type: 'application/vnd.ms-excel' }));
        a.download = name; document.body.appendChild(a); a.click(); }`, long);
      await waitFor(() => fresh().length === count);
    }
    const [second, first] = fresh().sort((a, b) => Number(/ \(1\)\./.test(b)) - Number(/ \(1\)\./.test(a)));
    for (const name of [first, second]) {
      assert.ok(Buffer.byteLength(name) <= 255, `${Buffer.byteLength(name)} bytes`);
      assert.ok(long.startsWith(name.replace(/( \(1\))?\.xlsx$/, '')), name);
      assert.equal(fs.readFileSync(path.join(dir, name), 'utf8'), 'long\n');
    }
    assert.match(first, /é\.xlsx$/);
    assert.match(second, /é \(1\)\.xlsx$/);
  });

  await t.test('a document opened in a window of its own shows there only when it carries no script', async () => {
    const dir = path.join(desk.home, 'Downloads');
    const before = new Set(fs.readdirSync(dir));
    const fresh = () => fs.readdirSync(dir).filter((n) => !before.has(n));
    const ran = () => seen.filter((u) => u.startsWith('/ran'));
    const html = `<p>page</p><script>fetch(${JSON.stringify(web)} + '/ran?html', { mode: 'no-cors' });</script>`;
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>fetch(' + JSON.stringify(web) +
      ' + "/ran?svg", { mode: "no-cors" });</script></svg>';
    await app.run(`(docs) => {
      for (const [id, body, type] of docs) {
        const a = document.createElement('a');
        a.id = id;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        a.href = URL.createObjectURL(new Blob([body], { type }));
        a.textContent = id;
        document.body.appendChild(a);
      }
    }`, [['open-html', html, 'text/html'], ['open-svg', svg, 'image/svg+xml'], ['open-text', 'plain words', 'text/plain']]);
    const windows = documentWindows();

    // One after the other: both are saved under the same name, which the first must hold
    // before the second looks for a free one.
    await app.click('#open-html');
    assert.ok(await waitFor(() => fresh().length === 1, 30000), 'the page saved');
    await app.click('#open-svg');
    const saved = await waitFor(() => fresh().length === 2 && fresh(), 30000);
    assert.ok(saved, 'the drawing saved');
    assert.equal(documentWindows(), windows, 'neither shown');
    assert.deepEqual(saved.map((n) => fs.readFileSync(path.join(dir, n), 'utf8')).sort(), [html, svg].sort());

    await app.click('#open-text');
    assert.ok(await waitFor(() => documentWindows() === windows + 1, 30000), 'the text in a window of its own');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(fresh().length, 2, 'the text is not saved');
    assert.deepEqual(ran(), []);
  });

  await t.test('a download that cannot be saved is reported to the page', async (t2) => {
    // The Downloads folder is a file now: nothing can be written under it.
    const dir = path.join(desk.home, 'Downloads');
    fs.renameSync(dir, `${dir}.kept`);
    fs.writeFileSync(dir, 'not a folder');
    t2.after(() => { fs.rmSync(dir); fs.renameSync(`${dir}.kept`, dir); });
    await app.run(`() => { const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(['x'], { type: 'text/csv' }));
      a.download = 'blocked.csv'; document.body.appendChild(a); a.click(); }`);
    let failures = [];
    for (const end = Date.now() + 10000; failures.length === 0 && Date.now() < end;) {
      failures = await app.run(`() => window.downloadFailures`);
      if (failures.length === 0) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(failures.length, 1);
    assert.equal(failures[0].name, 'blocked.csv');
    assert.equal(typeof failures[0].message, 'string');
    assert.ok(failures[0].message.length > 0);
  });
});
