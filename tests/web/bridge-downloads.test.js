'use strict';
// The start page's word on a download the desktop window could not save.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useHarness } = require('./harness');

const h = useHarness();

const toasts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-download-failed] .toast')].map((t) => t.textContent));

test('a download that failed is a toast for 3.6 seconds', async () => {
  const page = await h.open({ modules: 'none', clock: true });
  await page.native.flush();
  assert.ok(
    page.native.calls.some(
      (c) => c.cmd === 'plugin:event|listen' && c.args.event === 'murva://download-failed',
    ),
  );
  await page.native.emit('murva://download-failed', {
    name: 'credit-notes.xlsx',
    message: 'No space left on device',
  });
  await page.native.emit('murva://download-failed', { name: '', message: 'Not a directory' });
  assert.deepEqual(await toasts(page), [
    "Couldn't save credit-notes.xlsx to your Downloads",
    "Couldn't save the download to your Downloads",
  ]);
  await page.advance(3500);
  assert.equal((await toasts(page)).length, 2);
  await page.advance(200);
  assert.deepEqual(await toasts(page), []);
  assert.deepEqual(page.errors, []);
});
