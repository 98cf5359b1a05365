// A stand-in for the user's web browser, launched through the desktop's handler for web
// addresses: it writes its command line to $MURVA_STAND_IN_ARGV and then only speaks HTTP,
// following redirects; at Google's authorization endpoint it plays the consent screen, sending
// the browser back to the redirect address with a code that names the challenge it was shown,
// and the state it was given.
'use strict';
const fs = require('node:fs');
const http = require('node:http');

fs.writeFileSync(process.env.MURVA_STAND_IN_ARGV, JSON.stringify(process.argv));

function get(address) {
  return new Promise((resolve, reject) => {
    const request = http.get(address, { timeout: 10000 }, (response) => {
      response.resume();
      response.on('end', () => resolve(response));
    });
    request.on('timeout', () => request.destroy(new Error('timed out')));
    request.on('error', reject);
  });
}

async function browse(address) {
  for (let hops = 0; hops < 5; hops += 1) {
    const url = new URL(address);
    if (url.origin === 'https://accounts.google.com') {
      const back = url.searchParams.get('redirect_uri');
      const state = encodeURIComponent(url.searchParams.get('state'));
      address = `${back}?code=stand-in.${url.searchParams.get('code_challenge')}&state=${state}`;
      continue;
    }
    const response = await get(address);
    if (response.statusCode < 300 || response.statusCode >= 400) return;
    address = new URL(response.headers.location, address).href;
  }
}

browse(process.argv[2]).catch((error) => {
  process.stderr.write(`stand-in browser: ${error.message}\n`);
  process.exitCode = 1;
});
