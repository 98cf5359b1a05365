'use strict';
// The Debian package installed and started from its desktop entry, as root and as an ordinary
// user (uid 65534): the package manager updates a packaged program, so the program never asks
// the release feed, the files stay as dpkg installed them (`dpkg -V` clean), and the window is
// shown and kept.
//
// The install happens in a mount namespace of the test's own, over /usr, /etc and /var as
// overlays whose changes land in the build folder: the machine's own files and package records
// stay untouched. There the release feed's host name points at the loopback (the private one of
// scripts/private-net.sh), where the test notes every connection to the feed's port.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const SOURCE = path.join(__dirname, '..', '..');
const BUILD = process.env.MURVA_PACKAGE_BUILD;
const TOOL_TIMEOUT = 120_000;
const VERSION = /project\(\s*\S+\s+VERSION\s+([0-9.]+)/.exec(
  fs.readFileSync(path.join(SOURCE, 'CMakeLists.txt'), 'utf8'),
)[1];
const APP_ID = /kIdentifier = "([^"]+)"/.exec(
  fs.readFileSync(path.join(SOURCE, 'desktop/config/app_context.hpp'), 'utf8'),
)[1];
const PROGRAM = '/usr/bin/murva';
const NOBODY = 65534;

const { sleep, until } = require('../wait');

// The release feed's address as the package build has it.
function feedAddress() {
  const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  return new URL(/^MURVA_UPDATE_FEED:STRING=(.*)$/m.exec(cache)[1]);
}

// The processes running the installed program with this home.
function programsWith(home) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== PROGRAM) continue;
      if (fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) {
        found.push(Number(entry));
      }
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

const threadNames = (pid) => {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).map((tid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      } catch {
        return '';
      }
    });
  } catch {
    return [];
  }
};

function visibleWindows(pid) {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], {
    encoding: 'utf8',
    timeout: 10000,
  });
  return found.status === 0 ? found.stdout.trim().split('\n').filter(Boolean) : [];
}

describe('the installed package', { skip: process.getuid() !== 0 && 'installing needs root' }, () => {
  let holder; // the process that keeps the mount namespace
  let scratch;
  const connections = [];
  let feedServer;
  const feed = feedAddress();

  // Runs a command in the namespace.
  const inside = (command, args, options = {}) =>
    spawnSync('nsenter', ['--mount', '-t', String(holder.pid), '--', command, ...args], {
      encoding: 'utf8',
      timeout: TOOL_TIMEOUT,
      ...options,
    });

  before(async () => {
    assert.ok(BUILD, 'MURVA_PACKAGE_BUILD names no build folder');
    assert.ok(process.env.DISPLAY, 'no display');
    const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
    const deb = path.join(BUILD, `murva-desktop_${VERSION}_${arch}.deb`);
    assert.ok(fs.existsSync(deb), `no package ${deb}`);
    scratch = path.join(BUILD, 'package-install');
    fs.rmSync(scratch, { recursive: true, force: true });
    const mounts = [];
    for (const dir of ['usr', 'etc', 'var']) {
      fs.mkdirSync(path.join(scratch, `${dir}.upper`), { recursive: true });
      fs.mkdirSync(path.join(scratch, `${dir}.work`), { recursive: true });
      mounts.push(`mount -t overlay overlay -o lowerdir=/${dir},upperdir=${scratch}/${dir}.upper,` +
        `workdir=${scratch}/${dir}.work /${dir}`);
    }
    fs.writeFileSync(path.join(scratch, 'etc.upper', 'hosts'),
      `${fs.readFileSync('/etc/hosts', 'utf8')}\n127.0.0.1 ${feed.hostname}\n`);

    const port = Number(feed.port || (feed.protocol === 'https:' ? 443 : 80));
    feedServer = net.createServer((socket) => {
      connections.push(Date.now());
      socket.destroy();
    });
    await new Promise((resolve, reject) => {
      feedServer.once('error', reject);
      feedServer.listen(port, '127.0.0.1', resolve);
    });

    holder = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
      `set -e; ${mounts.join('; ')}; echo ready; exec sleep 600`], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve);
      holder.once('exit', (code) => reject(new Error(`the namespace did not start (${code})`)));
    });
    const installed = inside('dpkg', ['--log=/dev/null', '-i', deb]);
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
  });

  after(async () => {
    if (holder) holder.kill();
    if (feedServer) await new Promise((r) => feedServer.close(r));
  });

  it('is what dpkg installed, and the machine\'s own records are untouched', () => {
    const status = inside('dpkg-query', ['-W', '-f', '${Status} ${Version}', 'murva-desktop']);
    assert.equal(status.stdout, `install ok installed ${VERSION}`);
    assert.equal(spawnSync('dpkg-query', ['-W', 'murva-desktop']).status, 1, 'installed on the machine');
    assert.equal(fs.existsSync(PROGRAM), false);
    const verify = inside('dpkg', ['-V', 'murva-desktop']);
    assert.deepEqual([verify.status, verify.stdout], [0, '']);
  });

  for (const [who, uid] of [['root', 0], ['an ordinary user', NOBODY]]) {
    it(`started from its entry by ${who}, never asks the feed and keeps its window`, async () => {
      const home = path.join(scratch, `home-${uid}`);
      const env = {
        PATH: '/usr/bin:/bin',
        DISPLAY: process.env.DISPLAY,
        HOME: home,
        XDG_DATA_HOME: path.join(home, 'data'),
        XDG_CONFIG_HOME: path.join(home, 'config'),
        XDG_CACHE_HOME: path.join(home, 'cache'),
        XDG_RUNTIME_DIR: path.join(home, 'runtime'),
        ...(process.env.MURVA_TEST_RUN ? { MURVA_TEST_RUN: process.env.MURVA_TEST_RUN } : {}),
      };
      fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
      execFileSync('chown', ['-R', `${uid}:${uid}`, home]);
      const asked = connections.length;
      const user = ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', 'env', '-i',
        ...Object.entries(env).map(([k, v]) => `${k}=${v}`)];
      // The program keeps the launcher's output streams: none that the test would wait on.
      const launched = inside(user[0], [...user.slice(1), 'gio', 'launch',
        `/usr/share/applications/${APP_ID}.desktop`], { stdio: 'ignore' });
      assert.equal(launched.status, 0, String(launched.error || ''));
      try {
        const [pid] = await until(() => {
          const running = programsWith(home);
          return running.length > 0 && running;
        }, 'the program to start');
        assert.equal(fs.statSync(`/proc/${pid}`).uid, uid);
        await until(() => visibleWindows(pid).length > 0, 'its window');
        // The update task has run its one pass once the agent runs and no thread is on it.
        await until(() => {
          const names = threadNames(pid);
          return names.includes('agent') && !names.includes('update');
        }, 'the update task to end');
        await sleep(2000);
        assert.deepEqual(programsWith(home), [pid], 'the program still runs');
        assert.ok(visibleWindows(pid).length > 0, 'its window is still shown');
        assert.equal(connections.length - asked, 0, `connections to ${feed.host}`);
        const verify = inside('dpkg', ['-V', 'murva-desktop']);
        assert.deepEqual([verify.status, verify.stdout], [0, '']);
      } finally {
        for (const pid of programsWith(home)) process.kill(pid, 'SIGTERM');
        await until(() => programsWith(home).length === 0, 'the program to end', 30000)
          .catch(() => programsWith(home).forEach((pid) => process.kill(pid, 'SIGKILL')));
      }
    });
  }
});
