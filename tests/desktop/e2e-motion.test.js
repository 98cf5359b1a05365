// Endless motion in the real program runs only while its window has the user's focus: signed
// in on finance's debit notes, an overdue SLA pill pulses while the window has the focus, nothing
// animates while it has not (the pill rests fully drawn), and the pulse runs again with the
// focus back.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startWorld } = require('./e2e-helpers');

// The test's display has no window manager and its pointer rests at the centre of the screen,
// where the 1280 by 800 window sits at 0,0: the window has the pointer's focus there, and loses
// it when moved off the pointer.
const AWAY = { x: 700, y: 0 };
const HOME = { x: 0, y: 0 };

// In the page: whether the document has the focus, the animations that run, and how opaque
// the overdue pill is drawn.
const STATE = `() => ({
  focused: document.hasFocus(),
  running: document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName),
  animations: document.getAnimations().length,
  overOpacity: getComputedStyle(find('.sla-over')).opacity,
})`;

test('the SLA pulse runs only while the window has the focus', async (t) => {
  const w = await startWorld(t);
  await w.signIn('finance@kestrelhome.example', 'kestrel-finance-2026');
  await w.ui(`async () => {
    await click('.tabs .tab', 'Debit notes');
    return wait(() => find('.sla-over'), 'an overdue pill on the debit notes');
  }`);
  // Focus changes reach the page a moment after the window moves.
  const until = (check, what) => w.until(async () => {
    const s = await w.ui(STATE);
    return check(s) && s;
  }, what, 30000);
  const pulsing = (s) => s.focused && s.running.includes('slaPulse');

  await until(pulsing, 'the pulse while the window has the focus');
  await w.app.setRect(AWAY);
  const still = await until((s) => !s.focused && s.animations === 0, 'no animation without the focus');
  assert.equal(still.overOpacity, '1', 'the pill rests fully drawn');
  await w.app.setRect(HOME);
  await until(pulsing, 'the pulse with the focus back');
});
