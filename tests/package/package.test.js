'use strict';
// The Debian package as a packager builds it (MURVA_PACKAGE_BUILD names its build folder, made by
// ./test.sh package): its desktop entry and software-centre entry pass their validators, and it
// holds the program, the entry, the icons and the metainfo where each of them names the others.
// It is unpacked into a scratch root in the build folder; nothing is installed on the machine.

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SOURCE = path.join(__dirname, '..', '..');
const BUILD = process.env.MURVA_PACKAGE_BUILD;
const TOOL_TIMEOUT = 60_000;
const PACK_TIMEOUT = 45_000;

const read = (file) => fs.readFileSync(file, 'utf8');
const run = (command, args, options = {}) =>
  spawnSync(command, args, { encoding: 'utf8', timeout: TOOL_TIMEOUT, ...options });

// The values the package must agree with, from the sources: the project's version and the
// identifier the program gives its window and its web storage.
const VERSION = /project\(\s*\S+\s+VERSION\s+([0-9.]+)/.exec(read(path.join(SOURCE, 'CMakeLists.txt')))[1];
const APP_ID = /kIdentifier = "([^"]+)"/.exec(read(path.join(SOURCE, 'desktop/config/app_context.hpp')))[1];

function filesUnder(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else out.push(path.relative(root, full));
    }
  };
  walk(root);
  return out.sort();
}

// "Key=value" lines of the [Desktop Entry] group.
function desktopEntry(text) {
  const fields = {};
  let inEntry = false;
  for (const line of text.split('\n')) {
    if (/^\[.*\]$/.test(line)) inEntry = line === '[Desktop Entry]';
    else if (inEntry && line.includes('=')) {
      const at = line.indexOf('=');
      fields[line.slice(0, at)] = line.slice(at + 1);
    }
  }
  return fields;
}

const xmlText = (xml, pattern) => {
  const found = pattern.exec(xml);
  return found ? found[1] : undefined;
};

function pngSize(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${file} is no PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

describe('the Debian package', () => {
  let deb;
  let root;
  let stage;

  before(() => {
    assert.ok(BUILD, 'MURVA_PACKAGE_BUILD names no build folder');
    const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
    deb = path.join(BUILD, `murva-desktop_${VERSION}_${arch}.deb`);
    assert.ok(fs.existsSync(deb), `no package ${deb}`);
    const scratch = path.join(BUILD, 'package-check');
    fs.rmSync(scratch, { recursive: true, force: true });
    root = path.join(scratch, 'root');
    stage = path.join(scratch, 'stage');
    fs.mkdirSync(root, { recursive: true });
    execFileSync('dpkg', ['-x', deb, root], { timeout: TOOL_TIMEOUT });
    // The build's own install, staged the way a packager stages it.
    execFileSync('cmake', ['--install', BUILD, '--prefix', '/usr'], {
      env: { ...process.env, DESTDIR: stage },
      timeout: TOOL_TIMEOUT,
      stdio: 'ignore',
    });
  });

  it('was configured without the tests and benchmarks, and looked for none of their libraries', () => {
    const cache = read(path.join(BUILD, 'CMakeCache.txt'));
    assert.match(cache, /^MURVA_BUILD_TESTS:BOOL=OFF$/m);
    assert.match(cache, /^MURVA_BUILD_BENCHMARKS:BOOL=OFF$/m);
    assert.doesNotMatch(cache, /gtest|gmock|httplib/i);
  });

  it('has an entry and a metainfo file that pass their validators offline', () => {
    const entry = path.join(root, 'usr/share/applications', `${APP_ID}.desktop`);
    const entryCheck = run('desktop-file-validate', [entry]);
    assert.equal(entryCheck.status, 0, entryCheck.stdout + entryCheck.stderr);
    assert.equal(entryCheck.stdout + entryCheck.stderr, '', 'desktop-file-validate has remarks');
    // The tree as installed: the metainfo file, and the entry its launchable names.
    const treeCheck = run('appstreamcli', ['validate-tree', '--no-net', '--strict', root]);
    assert.equal(treeCheck.status, 0, treeCheck.stdout + treeCheck.stderr);
  });

  it('holds the program, the icons and the metainfo where the entry and the metainfo say', () => {
    const entry = desktopEntry(read(path.join(root, 'usr/share/applications', `${APP_ID}.desktop`)));
    const metainfo = read(path.join(root, 'usr/share/metainfo', `${APP_ID}.metainfo.xml`));
    assert.equal(entry.Type, 'Application');
    assert.equal(entry.Icon, APP_ID);
    assert.ok(!entry.Exec.includes('/'), `Exec ${entry.Exec} is found on the PATH, wherever installed`);
    assert.equal(xmlText(metainfo, /<id>([^<]+)<\/id>/), APP_ID);
    assert.equal(xmlText(metainfo, /<launchable type="desktop-id">([^<]+)</), `${APP_ID}.desktop`);
    assert.equal(xmlText(metainfo, /<binary>([^<]+)<\/binary>/), entry.Exec);
    assert.equal(xmlText(metainfo, /<release version="([^"]+)"/), VERSION);

    const program = path.join(root, 'usr/bin', entry.Exec);
    fs.accessSync(program, fs.constants.X_OK);
    const sizes = [32, 128, 256];
    for (const size of sizes) {
      const icon = path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${entry.Icon}.png`);
      assert.deepEqual(pngSize(icon), [size, size], icon);
    }
    assert.deepEqual(filesUnder(root), [
      `usr/bin/${entry.Exec}`,
      `usr/share/applications/${APP_ID}.desktop`,
      ...sizes.map((size) => `usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`).sort(),
      `usr/share/metainfo/${APP_ID}.metainfo.xml`,
    ]);
  });

  it('is the build install with the program stripped and its libraries as dependencies', () => {
    assert.deepEqual(filesUnder(root), filesUnder(stage));
    const fields = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
    assert.equal(fields('Version'), VERSION);
    const depends = fields('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
    for (const library of ['libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libcurl4']) {
      assert.ok(depends.includes(library), `Depends lacks ${library}: ${depends.join(', ')}`);
    }
    const program = execFileSync('file', ['-b', path.join(root, 'usr/bin/murva')], { encoding: 'utf8' });
    assert.match(program, /ELF .*, stripped$/m);
  });

  // dpkg creates a missing directory with the mode the package gives it: a builder whose umask
  // is 0002 (a user with a group of their own) must not make /usr/share/metainfo group-writable.
  it('gives the same modes whoever builds it: directories 0755, files 0644, the program 0755', () => {
    const packages = [['as built', deb]];
    for (const umask of ['0002', '077']) {
      const folder = path.join(BUILD, 'package-check', `umask-${umask}`);
      // Packed again from the same build; its dependency list and stripping change no mode and
      // are left out, as they take most of the time.
      const made = run('sh', ['-c', `umask ${umask} && exec cpack --config "$1" -B "$2" \
        -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -D CPACK_STRIP_FILES=OFF`, 'sh',
      path.join(BUILD, 'CPackConfig.cmake'), folder], { timeout: PACK_TIMEOUT });
      assert.equal(made.status, 0, made.stdout + made.stderr);
      packages.push([`umask ${umask}`, path.join(folder, path.basename(deb))]);
    }
    for (const [name, file] of packages) {
      const listing = execFileSync('dpkg-deb', ['--contents', file], { encoding: 'utf8' });
      const modes = listing.trim().split('\n').map((line) => {
        const [mode, , , , , member] = line.split(/\s+/);
        return [member, mode];
      });
      const expected = modes.map(([member, mode]) => [member,
        mode.startsWith('d') ? 'drwxr-xr-x' : member === './usr/bin/murva' ? '-rwxr-xr-x' : '-rw-r--r--']);
      assert.deepEqual(modes, expected, name);
    }
  });
});
