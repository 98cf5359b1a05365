// The self-update of an install the user owns, in the real program: the end-to-end build
// installed into a folder of the test's (`cmake --install`), a newer release signed with a key
// made here on the automation build's release feed (this machine's port 18789). The old program
// ends with status 0, and the new version opens its window in its place, still signed in, as
// the only copy that runs: on a session bus of the test's own, so that both guards against a
// second copy (the application id on the bus, the lock in the runtime folder) meet the start.
//
// The installed copy trusts the test's key and the release is that copy under the next version:
// both are the build's program with one text of the same length replaced (the key's line, the
// version), so no second build is needed.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startWorld, sessionBus, E2E_BINARY } = require('./e2e-helpers');
const { ROOT } = require('./driver');
const { tokenTag } = require('../../dev/service/state.js');

const FEED_PORT = 18789;
const TARGET = 'linux-x86_64';
const VERSION = /project\(\s*\S+\s+VERSION\s+([0-9.]+)/.exec(
  fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'),
)[1];
const NEXT = VERSION.replace(/\d+$/, (patch) => String(Number(patch) + 1));
const BUILD_KEY = fs.readFileSync(path.join(ROOT, 'desktop/config/update.pub'), 'utf8').split('\n')[0];
const TOOL_TIMEOUT = 60_000;

const { sleep, until } = require('../wait');

// The program with every occurrence of one text replaced by another of the same length.
function replaced(bytes, from, to) {
  assert.equal(Buffer.byteLength(from), Buffer.byteLength(to));
  const find = Buffer.from(from);
  let at = bytes.indexOf(find);
  assert.ok(at >= 0, `the program holds no ${from}`);
  const out = Buffer.from(bytes);
  for (; at >= 0; at = out.indexOf(find, at + 1)) out.write(to, at);
  return out;
}

// The processes that run this program file for this home, also one whose file has been replaced
// since it started.
function programsOf(program, home) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${entry}/exe`);
      if (exe !== program && exe !== `${program} (deleted)`) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home}`)) found.push(Number(entry));
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

test('a signed newer release replaces an install the user owns, and the new version opens signed in', async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'murva-update-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const prefix = path.join(scratch, 'prefix');
  execFileSync('cmake', ['--install', path.dirname(path.dirname(E2E_BINARY)), '--prefix', prefix], {
    stdio: 'ignore',
    timeout: TOOL_TIMEOUT,
  });
  const program = path.join(prefix, 'bin', 'murva');

  const pub = path.join(scratch, 'key.pub');
  const sec = path.join(scratch, 'key.sec');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore', timeout: TOOL_TIMEOUT });
  // The key's line in place of the build's; the untrusted comment line before it (whose length
  // varies with the key's id) stays the build's.
  const [comment] = Buffer.from(BUILD_KEY, 'base64').toString('latin1').split('\n');
  const key = Buffer.from(`${comment}\n${fs.readFileSync(pub, 'latin1').split('\n')[1]}\n`, 'latin1')
    .toString('base64');
  const installed = replaced(fs.readFileSync(program), BUILD_KEY, key);
  fs.writeFileSync(program, installed);
  const release = replaced(installed, `${VERSION}\0`, `${NEXT}\0`);
  const releaseFile = path.join(scratch, 'murva');
  fs.writeFileSync(releaseFile, release);
  execFileSync('minisign', ['-S', '-s', sec, '-m', releaseFile, '-t', `murva ${NEXT} ${TARGET}`], {
    stdio: 'ignore',
    timeout: TOOL_TIMEOUT,
  });
  const signature = fs.readFileSync(`${releaseFile}.minisig`).toString('base64');

  // No release until the test offers one; every request is noted.
  const asked = [];
  let offered = false;
  const feed = http.createServer((req, res) => {
    asked.push(req.url);
    if (!offered) {
      res.writeHead(204);
      res.end();
    } else if (req.url === '/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        version: NEXT,
        notes: 'Faster sync',
        pub_date: '2026-01-01T00:00:00Z',
        platforms: { [TARGET]: { url: `http://127.0.0.1:${FEED_PORT}/murva`, signature } },
      }));
    } else if (req.url === '/murva') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(release);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => feed.listen(FEED_PORT, '127.0.0.1', r));
  t.after(() => new Promise((r) => feed.close(r)));

  // A user signs in, and closes the window.
  // No accessibility service on this bus: GTK's bridge to it stays off.
  const bus = { DBUS_SESSION_BUS_ADDRESS: await sessionBus(t), NO_AT_BRIDGE: '1' };
  const w = await startWorld(t, { binary: program, env: bus });
  await w.signIn('finance@kestrelhome.example', 'kestrel-finance-2026');
  await w.ui(`() => wait(() => find('button.am-chip'), 'the account menu')`);
  const token = await w.token();
  assert.ok(token, 'signed in');
  await until(() => asked.length === 1, 'the first start\'s update check');
  await w.app.quit();
  await until(() => programsOf(program, w.home).length === 0, 'the first start to end');

  // The next start finds the release.
  offered = true;
  const env = { ...process.env, ...w.env };
  const output = fs.openSync(path.join(scratch, 'output'), 'w');
  const old = spawn(program, [], { env, stdio: ['ignore', output, output] });
  fs.closeSync(output);
  let replacement;
  try {
    const [code, signal] = await Promise.race([
      new Promise((r) => old.once('exit', (c, s) => r([c, s]))),
      // A limit that does not keep the test file running once the program has ended.
      new Promise((r) => setTimeout(() => r(['still running after 180 s']), 180000).unref()),
    ]);
    assert.deepEqual([code, signal], [0, null], 'the old program\'s end');
    assert.deepEqual(asked.slice(1, 3), ['/latest.json', '/murva']);
    assert.ok(fs.readFileSync(program).equals(release), 'the program file is the release');
    const ended = w.lastSeq();

    // The new version, started in the old one's place.
    [replacement] = await until(() => {
      const running = programsOf(program, w.home);
      return running.length > 0 && running;
    }, 'the new version to start');
    assert.ok(fs.readFileSync(`/proc/${replacement}/exe`).includes(`${NEXT}\0`), 'the running version');
    assert.equal(fs.readFileSync(`/proc/${replacement}/cmdline`, 'utf8'), `${program}\0`, 'no arguments');
    await until(() => {
      try {
        return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(replacement)], {
          encoding: 'utf8',
          timeout: 10000,
        }).trim();
      } catch {
        return false; // no window yet
      }
    }, 'the new version\'s window');
    // Signed in: its page read the session from the web storage and handed it to its agent,
    // whose requests only a running program makes.
    await until(
      () => w.requests({ since: ended, path: '/api/desktop/' })
        .some((r) => r.headers.authorization === `Bearer ${tokenTag(token)}`),
      'the new version\'s agent signed in',
    );
    // Its own check finds nothing newer than itself.
    await until(() => asked.length === 4, 'the new version\'s update check');
    assert.equal(asked[3], '/latest.json');
    assert.deepEqual(programsOf(program, w.home), [replacement], 'exactly one program runs');
  } finally {
    for (const pid of [old.pid, replacement, ...programsOf(program, w.home)]) {
      if (!pid) continue;
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // ended
      }
    }
    await until(() => programsOf(program, w.home).length === 0, 'the programs to end', 30000)
      .catch(() => programsOf(program, w.home).forEach((pid) => process.kill(pid, 'SIGKILL')));
  }
});
