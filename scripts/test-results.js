'use strict';
// Sums a CTest run's JUnit report (ctest --output-junit REPORT) by test case. A CTest test that
// runs one file of node tests (scripts/node-test.sh) leaves the JUnit report of that file's cases
// beside REPORT, named after the test (<test>.xml): it counts by those cases, plus one failure
// when CTest failed it while none of its cases failed (the file was ended by its time-out, or
// its wrapper failed). Every other CTest test (a GoogleTest case, a fuzz target, a check) is one
// case. A test CTest did not run counts as failed unless it was skipped or disabled on purpose.
//
//   node scripts/test-results.js REPORT
//
// prints "PASSED FAILED SKIPPED" on its first line, then each failed case with the last lines
// of what it said.

const fs = require('node:fs');
const path = require('node:path');
const { DOMParser } = require('@xmldom/xmldom');

// The lines of a failure's text kept in the list; the whole of it is in the step's log.
const SHOWN_LINES = 12;

const parse = (xml) => new DOMParser().parseFromString(xml, 'text/xml');
const children = (node, tag) => Array.from(node.childNodes).filter((c) => c.nodeName === tag);
const lastLines = (text, n) => text.trimEnd().split('\n').slice(-n);

// CTest marks tests it skipped (a skip code or pattern) or that were disabled as not run, and
// also those it could not start (no program, a set-up test failed): only the first two are no
// failure.
const skippedOnPurpose = (message) => /^SKIP_|^Disabled$/.test(message);

// What a node test said when it failed: its message (node writes it on one line) and the place
// in the tests' own code it came from.
function failureText(failure) {
  const place = failure.textContent
    .split('\n')
    .find((line) => /^\s+at (?:.*\()?\/(?!.*\/node_modules\/)/.test(line));
  return [failure.getAttribute('message'), ...(place ? [place.trim()] : [])];
}

// The cases of one node test file: [{ name, failed, skipped, text }].
function nodeCases(xml, test) {
  const cases = [];
  for (const node of Array.from(parse(xml).getElementsByTagName('testcase'))) {
    const trail = [];
    for (let up = node.parentNode; up && up.nodeName === 'testsuite'; up = up.parentNode) {
      trail.unshift(up.getAttribute('name'));
    }
    const failure = children(node, 'failure')[0] || children(node, 'error')[0];
    cases.push({
      name: [test, ...trail, node.getAttribute('name')].join(' > '),
      failed: Boolean(failure),
      skipped: !failure && children(node, 'skipped').length > 0,
      text: failure ? failureText(failure) : [],
    });
  }
  return cases;
}

// reportXml: CTest's JUnit report; casesOf(test): the XML of the test's own case report, or
// undefined when it left none.
function summarize(reportXml, casesOf) {
  const sum = { passed: 0, failed: 0, skipped: 0, failures: [] };
  const add = ({ name, failed, skipped, text }) => {
    if (failed) {
      sum.failed += 1;
      sum.failures.push({ name, text });
    } else if (skipped) sum.skipped += 1;
    else sum.passed += 1;
  };
  for (const test of Array.from(parse(reportXml).getElementsByTagName('testcase'))) {
    const name = test.getAttribute('name');
    const status = test.getAttribute('status');
    const skip = children(test, 'skipped')[0];
    const output = (children(test, 'system-out')[0] || { textContent: '' }).textContent;
    if (status === 'notrun' || skip) {
      const message = skip ? skip.getAttribute('message') : '';
      if (skippedOnPurpose(message)) add({ name, skipped: true });
      else add({ name, failed: true, text: [`not run: ${message}`, ...lastLines(output, SHOWN_LINES)] });
      continue;
    }
    const failed = status === 'fail' || children(test, 'failure').length > 0;
    const ownXml = casesOf(name);
    let own = [];
    if (ownXml !== undefined) {
      try {
        own = nodeCases(ownXml, name);
      } catch {
        // Cut short (the file was ended while writing it): the test counts as CTest saw it.
      }
    }
    own.forEach(add);
    if (failed && !own.some((c) => c.failed)) add({ name, failed: true, text: lastLines(output, SHOWN_LINES) });
    else if (!failed && own.length === 0) add({ name });
  }
  return sum;
}

function main(argv) {
  if (argv.length !== 1) {
    console.error('usage: node scripts/test-results.js REPORT');
    return 2;
  }
  const report = argv[0];
  const casesOf = (test) => {
    try {
      return fs.readFileSync(path.join(path.dirname(report), `${test}.xml`), 'utf8');
    } catch {
      return undefined;
    }
  };
  const sum = summarize(fs.readFileSync(report, 'utf8'), casesOf);
  const lines = [`${sum.passed} ${sum.failed} ${sum.skipped}`];
  for (const { name, text } of sum.failures) {
    lines.push(`not ok ${name}`, ...text.map((line) => `  ${line}`));
  }
  console.log(lines.join('\n'));
  return 0;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { summarize };
