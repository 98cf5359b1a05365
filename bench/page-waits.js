// The page-side helpers the window benchmarks run their steps with: find an element (by its
// text too), wait for a condition (polling every pollMs) and fill a field as typing would.
'use strict';

const pageWaits = (pollMs) => `
const find = (sel, text) => [...document.querySelectorAll(sel)]
  .find((e) => text === undefined || (e.textContent || '').includes(text));
const wait = async (check, what, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error('page: timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, ${pollMs}));
  }
};
const fill = (sel, value) => {
  const el = document.querySelector(sel);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
`;

module.exports = { pageWaits };
