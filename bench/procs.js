// The program's process tree as /proc shows it, for the benchmarks that count what it costs.
'use strict';

const fs = require('node:fs');

const read = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;  // ended meanwhile
  }
};

// The fields of /proc/PID/stat after the name (which may hold spaces), and the name.
function stat(pid) {
  const text = read(`/proc/${pid}/stat`);
  if (!text) return null;
  const close = text.lastIndexOf(')');
  return { name: text.slice(text.indexOf('(') + 1, close), fields: text.slice(close + 2).split(' ') };
}

// The process and every process under it.
function tree(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const s = stat(entry);
    if (!s) continue;
    const ppid = Number(s.fields[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const all = [];
  const walk = (pid) => {
    all.push(pid);
    for (const c of children.get(pid) || []) walk(c);
  };
  walk(root);
  return all;
}

// Each thread of the process: its name, its voluntary context switches (wake-ups) and its CPU
// ticks (user and system) so far.
function threads(pid) {
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  const out = [];
  for (const tid of tids) {
    const status = read(`/proc/${pid}/task/${tid}/status`);
    const s = stat(`${pid}/task/${tid}`);
    if (!status || !s) continue;
    out.push({
      tid,
      name: /^Name:\s+(.*)$/m.exec(status)[1],
      switches: Number(/^voluntary_ctxt_switches:\s+(\d+)$/m.exec(status)[1]),
      ticks: Number(s.fields[11]) + Number(s.fields[12]),
    });
  }
  return out;
}

module.exports = { stat, tree, threads };
