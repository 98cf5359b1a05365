// The real web client signed in while the service holds every request for longer than the web
// view keeps its script context unused (10 s), then answers them all: the page sends nothing
// meanwhile (each poll waits for its answer), so every answer arrives after the context it was
// asked in has been let go and made anew. The window lives through every round and works after.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { alive } = require('./driver');
const { startWorld, sleep } = require('./e2e-helpers');

const ROUNDS = 20;
const HOLD_MS = 13000;

test('the window lives through a service that holds every answer, again and again', async (t) => {
  const w = await startWorld(t);
  const pid = w.app.pid();
  const faults = (init) => fetch(`${w.service.url}/__dev/faults`, init);
  await w.signIn('finance@kestrelhome.example', 'kestrel-finance-2026');
  await w.showing('To review');

  for (let round = 0; round < ROUNDS; round++) {
    // Every request that arrives in the next moment is held, then all are answered together.
    const since = w.lastSeq();
    await faults({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path: '/*', delay_ms: HOLD_MS }) });
    await w.until(() => w.requests({ since, path: '/api/' }).length > 0, 'a held request');
    await sleep(1500);
    await faults({ method: 'DELETE' });
    await sleep(HOLD_MS + 1500);
    assert.ok(alive(pid), `the program lives after round ${round}`);
  }

  // Still the same window, answering.
  const since = w.lastSeq();
  await w.until(() => w.requests({ since, path: '/api/' }).length > 2, 'the page to ask again');
  const me = await w.ui(`async () => (await fetch('/api/me', { headers: { Authorization: 'Bearer ' + localStorage.getItem('murva_token') } })).status`);
  assert.equal(me, 200);
  await w.showing('To review');
  assert.ok(alive(pid));
});
