'use strict';
// Polling for the node tests that watch a program from outside: each check is bounded, so a
// state that never comes fails with what was awaited instead of hanging the file.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves the first truthy value of `check()` (which may be async), polled every `every` ms;
// throws naming `what` once `ms` have gone by.
async function until(check, what, ms = 120000, every = 200) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

module.exports = { sleep, until };
