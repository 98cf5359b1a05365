// Result rows of the benchmarks, and the one table bench/run prints from them.
// A row is one line on standard output:
//   bench-row <TAB> figure <TAB> value <TAB> unit <TAB> anchor <TAB> anchor value <TAB> goal
// goal: "ratio<=X" (value / anchor at most X), "value<X" (the figure itself under X units) or
// "-" (none); anchor value "-": a figure kept for the record, with nothing to compare it to.
// The C++ benchmarks print the same lines with printf.
//   node bench/table.js FILE   prints the table of every row in FILE
'use strict';

const fs = require('node:fs');

function row(figure, value, unit, anchor, anchorValue, goal = '-') {
  console.log(['bench-row', figure, value, unit, anchor, anchorValue, goal].join('\t'));
}

const num = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x >= 1 ? x.toFixed(2) : x.toFixed(3));

function verdict(goal, value, ratio) {
  const m = /^(ratio|value)(<=|<)([\d.]+)$/.exec(goal);
  if (!m) return ['', ''];
  const x = m[1] === 'ratio' ? ratio : value;
  const ok = m[2] === '<=' ? x <= Number(m[3]) : x < Number(m[3]);
  const shown = m[1] === 'ratio' ? `${m[2] === '<=' ? '≤' : '<'} ${m[3]}x` : `${m[2] === '<=' ? '≤' : '<'} ${m[3]}`;
  return [shown, ok ? 'met' : 'NOT MET'];
}

function table(lines) {
  const rows = lines
    .filter((l) => l.startsWith('bench-row\t'))
    .map((l) => {
      const [, figure, value, unit, anchor, anchorValue, goal] = l.split('\t');
      const v = Number(value);
      const a = Number(anchorValue);
      const ratio = v / a;
      const [goalText, met] = verdict(goal, v, ratio);
      const anchored = anchorValue !== '-';
      return [
        figure,
        `${num(v)} ${unit}`,
        anchor,
        anchored ? `${num(a)} ${unit}` : '-',
        anchored ? `${ratio.toFixed(2)}x` : '-',
        goalText && `${goalText} ${met}`,
      ];
    });
  const head = ['figure', 'value', 'anchor', 'anchor value', 'ratio', 'goal'];
  const all = [head, ...rows];
  const widths = head.map((_, i) => Math.max(...all.map((r) => r[i].length)));
  const line = (r) => r.map((c, i) => (i === 1 || i === 3 || i === 4 ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join('  ').trimEnd();
  return [line(head), widths.map((w) => '-'.repeat(w)).join('  '), ...rows.map(line)].join('\n');
}

if (require.main === module) {
  const text = fs.readFileSync(process.argv[2], 'utf8');
  console.log(table(text.split('\n')));
}

module.exports = { row, table };
