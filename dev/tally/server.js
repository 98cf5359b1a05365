'use strict';
// Runs the substitute TallyPrime: node dev/tally/server.js [--port N] [--companies FILE]
// FILE is a JSON array of {name, guid, gstin, gstinTag, booksFrom, booksTag} (see README.md).

const fs = require('node:fs');
const { start } = require('./tally');

function usage(problem) {
  if (problem) console.error(problem);
  console.error('usage: node dev/tally/server.js [--port N] [--companies FILE]');
  process.exit(2);
}

function options(argv) {
  const out = { port: 9000 };
  for (let i = 0; i < argv.length; i += 1) {
    const [flag, inline] = argv[i].split(/=(.*)/s, 2);
    const value = () => (inline !== undefined ? inline : argv[++i]);
    if (flag === '--port') {
      const text = value();
      const port = Number(text);
      if (!/^\d+$/.test(text ?? '') || port > 65535) usage(`--port: expected 0 to 65535, got ${text}`);
      out.port = port;
    } else if (flag === '--companies') {
      const file = value();
      if (!file) usage('--companies: expected a file');
      try {
        out.companies = JSON.parse(fs.readFileSync(file, 'utf8'));
      } catch (e) {
        usage(`--companies ${file}: ${e.message}`);
      }
    } else if (flag === '--help' || flag === '-h') {
      usage();
    } else {
      usage(`unknown argument ${argv[i]}`);
    }
  }
  return out;
}

async function main() {
  const opts = options(process.argv.slice(2));
  let tally;
  try {
    tally = await start({
      ...opts,
      onRequest: (kind) => console.log(`${new Date().toISOString()} ${kind}`),
    });
  } catch (e) {
    console.error(`cannot start: ${e.message}`);
    process.exit(1);
  }
  console.log(`substitute TallyPrime on ${tally.url} (recorded vouchers: ${tally.url}__control/vouchers)`);
  const stop = () => tally.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
