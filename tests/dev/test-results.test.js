'use strict';
// scripts/test-results.js: the sum of a CTest run by test case, from CTest's JUnit report and
// the case reports that node test files leave beside it.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { summarize } = require('../../scripts/test-results');

const SCRIPT = path.join(__dirname, '..', '..', 'scripts', 'test-results.js');

// CTest's report of the given <testcase> elements, as ctest --output-junit writes it.
const report = (...cases) => `<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="${cases.length}" failures="0" disabled="0" skipped="0" hostname="" time="1">
${cases.join('\n')}
</testsuite>`;
const run = (name, output = '') =>
  `<testcase name="${name}" classname="${name}" time="0.1" status="run"><system-out>${output}</system-out></testcase>`;
const fail = (name, output = '') =>
  `<testcase name="${name}" classname="${name}" time="0.1" status="fail"><failure message=""/><system-out>${output}</system-out></testcase>`;
const notrun = (name, message) =>
  `<testcase name="${name}" classname="${name}" time="0" status="notrun"><skipped message="${message}"/><system-out></system-out></testcase>`;

// A node test file's case report, as node --test-reporter=junit writes it.
const NODE_CASES = `<?xml version="1.0" encoding="utf-8"?>
<testsuites>
	<testsuite name="the &lt;list> &amp; its rows" time="0.01" tests="4" failures="1" skipped="2">
		<testcase name="keeps order" time="0.002" classname="test"/>
		<testcase name="drops a row" time="0.001" classname="test" failure="boom &lt;b>">
			<failure type="testCodeFailure" message="boom &lt;b>">
[Error [ERR_TEST_FAILURE]: boom &lt;b>] {
  cause: Error: boom &lt;b>
      at Page.waitFor (/repo/node_modules/playwright-core/lib/page.js:10:5)
      at TestContext.&lt;anonymous> (/repo/tests/web/list.test.js:42:7)
      at Test.run (node:internal/test_runner/test:796:25)
}
			</failure>
		</testcase>
		<testcase name="later" time="0.0" classname="test"><skipped type="skipped" message="true"/></testcase>
		<testcase name="someday" time="0.0" classname="test"><skipped type="todo" message="true"/></testcase>
	</testsuite>
	<testcase name="at the top" time="0.001" classname="test"/>
	<!-- tests 5 -->
</testsuites>`;
// Ended by node's own time-out for the file: the file stands as one cancelled case.
const NODE_TIMED_OUT = `<testsuites>
	<testcase name="first" time="0.1" classname="test"/>
	<testcase name="/repo/tests/desktop/links.test.js" time="600" classname="test" failure="test timed out after 600000ms">
		<failure type="testTimeoutFailure" message="test timed out after 600000ms">cancelled</failure>
	</testcase>
</testsuites>`;
const NODE_ALL_PASS = '<testsuites><testcase name="a" classname="test"/><testcase name="b" classname="test"/></testsuites>';

describe('test-results', () => {
  const cases = [
    {
      what: 'GoogleTest cases and checks count one each; a skip by code or pattern and a disabled test are skipped',
      xml: report(run('Url.Parses'), run('Format'), fail('Url.Refuses', 'Expected: 1\nActual: 2'),
        notrun('Proxy.Desktop', 'SKIP_REGULAR_EXPRESSION_MATCHED'), notrun('Old', 'Disabled')),
      expect: { passed: 2, failed: 1, skipped: 2, failures: ['Url.Refuses'] },
    },
    {
      what: 'a test CTest could not start is a failure',
      xml: report(notrun('fuzz.minisign', 'Unable to find executable'),
        notrun('web.login', 'Fixture dependency failed')),
      expect: { passed: 0, failed: 2, skipped: 0, failures: ['fuzz.minisign', 'web.login'] },
    },
    {
      what: 'a node file counts by its cases, named with their suites; skipped and todo cases are skipped',
      xml: report(fail('web.list')),
      own: { 'web.list': NODE_CASES },
      expect: {
        passed: 2, failed: 1, skipped: 2,
        failures: ['web.list > the <list> & its rows > drops a row'],
      },
    },
    {
      what: 'a file node ended by its time-out keeps its finished cases and fails once',
      xml: report(fail('desktop.links')),
      own: { 'desktop.links': NODE_TIMED_OUT },
      expect: { passed: 1, failed: 1, skipped: 0, failures: ['desktop.links > /repo/tests/desktop/links.test.js'] },
    },
    {
      what: 'a file CTest failed with no failed case (its time-out, its wrapper) fails once more',
      xml: report(fail('desktop.window', 'private-net: the recorder did not start')),
      own: { 'desktop.window': NODE_ALL_PASS },
      expect: { passed: 2, failed: 1, skipped: 0, failures: ['desktop.window'] },
    },
    {
      what: 'a case report cut short counts the test as CTest saw it',
      xml: report(fail('dev.tally'), run('dev.http')),
      own: { 'dev.tally': '<testsuites><testcase name="a"', 'dev.http': '<testsuites><testcase' },
      expect: { passed: 1, failed: 1, skipped: 0, failures: ['dev.tally'] },
    },
    {
      what: 'a test CTest did not run is not counted by a case report left from an earlier run',
      xml: report(notrun('web.entry', 'Unable to find executable')),
      own: { 'web.entry': NODE_ALL_PASS },
      expect: { passed: 0, failed: 1, skipped: 0, failures: ['web.entry'] },
    },
  ];
  for (const { what, xml, own = {}, expect } of cases) {
    it(what, () => {
      const sum = summarize(xml, (test) => own[test]);
      assert.deepEqual(
        { passed: sum.passed, failed: sum.failed, skipped: sum.skipped, failures: sum.failures.map((f) => f.name) },
        expect);
    });
  }

  it('keeps what a failure said', () => {
    const sum = summarize(report(fail('Url.Refuses', 'line 1\nExpected: 1\nActual: 2\n')),
      () => undefined);
    assert.deepEqual(sum.failures[0].text, ['line 1', 'Expected: 1', 'Actual: 2']);
    const node = summarize(report(fail('web.list')), () => NODE_CASES);
    assert.deepEqual(node.failures[0].text,
      ['boom <b>', 'at TestContext.<anonymous> (/repo/tests/web/list.test.js:42:7)']);
  });

  it('reads the case reports beside the report and prints the sum first', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'test-results-'));
    try {
      fs.writeFileSync(path.join(dir, 'web.xml'), report(fail('web.list'), run('Url.Parses')));
      fs.writeFileSync(path.join(dir, 'web.list.xml'), NODE_CASES);
      const result = spawnSync(process.execPath, [SCRIPT, path.join(dir, 'web.xml')],
        { encoding: 'utf8', timeout: 20_000 });
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(result.stdout.split('\n').slice(0, 4),
        ['3 1 2', 'not ok web.list > the <list> & its rows > drops a row', '  boom <b>',
          '  at TestContext.<anonymous> (/repo/tests/web/list.test.js:42:7)']);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
