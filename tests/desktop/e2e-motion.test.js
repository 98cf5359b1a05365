// Endless motion in the real program is stepped by the page's own timer, with no CSS animation
// running: signed in on finance's debit notes, an overdue SLA pill changes its look over its
// cycle while the window has the focus and while it has not.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startWorld } = require('./e2e-helpers');

// The test's display has no window manager and its pointer rests at the centre of the screen,
// where the 1280 by 800 window sits at 0,0: the window has the pointer's focus there, and loses
// it when moved off the pointer.
const AWAY = { x: 700, y: 0 };
const HOME = { x: 0, y: 0 };

// In the page: whether the document has the focus, the animations on the pill or endless ones
// anywhere, and the looks of the overdue pill seen over its pulse (read every 50 ms for two
// cycles, 3.2 s).
const CYCLE = `async () => {
  const looks = new Set();
  const animations = new Set();
  for (let t = 0; t < 3200; t += 50) {
    looks.add(getComputedStyle(find('.sla-over')).opacity);
    // A transition elsewhere ends (a hover's, a counting pill's runway gliding to its next
    // width); none may run on the overdue pill, and nothing forever.
    document.getAnimations()
      .filter((a) => a.effect.target.closest('.sla-over') || a.effect.getComputedTiming().iterations === Infinity)
      .forEach((a) => animations.add(a.animationName || a.transitionProperty));
    await new Promise((r) => setTimeout(r, 50));
  }
  return { focused: document.hasFocus(), looks: [...looks].sort(), animations: [...animations] };
}`;

test('the SLA pulse steps with the page whether the window has the focus or not', async (t) => {
  const w = await startWorld(t);
  await w.signIn('finance@kestrelhome.example', 'kestrel-finance-2026');
  await w.ui(`async () => {
    await click('.tabs .tab', 'Debit notes');
    return wait(() => find('.sla-over'), 'an overdue pill on the debit notes');
  }`);
  // Focus changes reach the page a moment after the window moves.
  const cycle = (focused, what) => w.until(async () => {
    const s = await w.ui(CYCLE);
    return s.focused === focused && s;
  }, what, 30000);
  for (const [focused, rect] of [[true, HOME], [false, AWAY], [true, HOME]]) {
    await w.app.setRect(rect);
    const s = await cycle(focused, focused ? 'the window with the focus' : 'the window without it');
    assert.deepEqual(s.animations, [], 'no CSS animation runs on the pill, none endlessly');
    // A cycle holds several of the pulse's looks, from full opacity to its lowest.
    assert.ok(s.looks.length >= 3, `looks seen: ${s.looks}`);
    assert.ok(s.looks.includes('1') && s.looks.includes('0.55'), `looks seen: ${s.looks}`);
  }
});
