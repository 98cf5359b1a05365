'use strict';
// The entry scripts answer a wrong or a help argument before they install, build or clean
// anything. Each runs from a scratch copy whose PATH puts recording stand-ins in front of the
// installers and build tools, so a script that got past its argument check would only leave a
// record (and never clean the real build-logs of the run it is part of).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SOURCE = path.join(__dirname, '..', '..');
const TOOLS = ['apt-get', 'sudo', 'dpkg-query', 'npm', 'cmake', 'ninja', 'node', 'Xvfb'];

describe('the entry scripts', () => {
  let scratch;
  let record;

  before(() => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'entry-points-'));
    for (const file of ['run.sh', 'test.sh', 'package-lock.json']) {
      fs.copyFileSync(path.join(SOURCE, file), path.join(scratch, file));
    }
    fs.cpSync(path.join(SOURCE, 'scripts'), path.join(scratch, 'scripts'), { recursive: true });
    const bin = path.join(scratch, 'bin');
    fs.mkdirSync(bin);
    record = path.join(scratch, 'called');
    for (const tool of TOOLS) {
      fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\necho "${tool} $*" >>"${record}"\nexit 1\n`, { mode: 0o755 });
    }
  });
  after(() => fs.rmSync(scratch, { recursive: true, force: true }));

  const run = (script, args) => {
    fs.rmSync(record, { force: true });
    const result = spawnSync(path.join(scratch, script), args, {
      cwd: scratch,
      encoding: 'utf8',
      timeout: 20_000,
      env: { ...process.env, PATH: `${path.join(scratch, 'bin')}:${process.env.PATH}` },
    });
    const called = fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '';
    return { ...result, called };
  };

  const cases = [
    { script: 'run.sh', args: ['--help'], status: 2, stream: 'stderr', says: /^usage: \.\/run\.sh/ },
    { script: 'run.sh', args: ['native'], status: 2, stream: 'stderr', says: /^usage: \.\/run\.sh/ },
    { script: 'test.sh', args: ['--help'], status: 0, stream: 'stdout', says: /^usage: \.\/test\.sh .*package/ },
    { script: 'test.sh', args: ['native', '-h'], status: 0, stream: 'stdout', says: /^usage: \.\/test\.sh/ },
    { script: 'test.sh', args: ['native', 'nativ'], status: 2, stream: 'stderr', says: /no suite 'nativ'/ },
  ];
  for (const { script, args, status, stream, says } of cases) {
    it(`${script} ${args.join(' ')} answers with status ${status} and runs nothing`, () => {
      const result = run(script, args);
      assert.equal(result.error, undefined, String(result.error));
      assert.equal(result.status, status, result.stdout + result.stderr);
      assert.match(result[stream], says);
      assert.equal(result.called, '');
      assert.ok(!fs.existsSync(path.join(scratch, 'build-logs')), 'build-logs was made');
    });
  }

  it('the stand-ins record a script that goes on to set up', () => {
    // Without this the cases above would pass for stand-ins that are never reached.
    const result = run('test.sh', ['dev']);
    assert.notEqual(result.status, 0);
    assert.match(result.called, /^dpkg-query /m);
  });
});
