'use strict';
// Test controls, outside "/api/" and without sign-in: reset, the request log,
// faults, tasks on demand and TallyPrime requests on a business's queue.

const { fail, noContent } = require('../toolkit');
const desktop = require('../desktop');

const isText = (v) => typeof v === 'string';

module.exports = [
  {
    method: 'POST',
    path: '/__dev/reset',
    auth: false,
    // Body: a seed (collections replacing their fixtures; settings and config
    // merged), or nothing for the fixtures alone.
    async handle({ state, json }) {
      const seed = json() ?? {};
      if (typeof seed !== 'object' || Array.isArray(seed)) fail(400, 'the seed must be an object');
      await state.reset(seed);
      return { ok: true };
    },
  },
  {
    method: 'GET',
    path: '/__dev/requests',
    auth: false,
    handle: ({ state }) => ({ items: state.requests }),
  },
  {
    method: 'DELETE',
    path: '/__dev/requests',
    auth: false,
    handle({ state }) {
      state.requests.length = 0;
      return noContent();
    },
  },
  {
    method: 'POST',
    path: '/__dev/faults',
    auth: false,
    // {method?, path, status?, detail?, body?, content_type?, delay_ms?, times?}
    handle({ state, json }) {
      const b = json() || {};
      if (!isText(b.path) || !b.path.startsWith('/')) fail(400, 'path must start with /');
      if (
        b.status !== undefined &&
        !(Number.isInteger(b.status) && b.status >= 200 && b.status <= 599)
      ) {
        fail(400, 'status must be an HTTP status');
      }
      return { id: state.addFault(b).id };
    },
  },
  {
    method: 'DELETE',
    path: '/__dev/faults',
    auth: false,
    handle({ state }) {
      state.faults.length = 0;
      return noContent();
    },
  },
  {
    method: 'POST',
    path: '/__dev/tasks',
    auth: false,
    // {polls: N, status: "success"|"failure", result}: N polls answer
    // "running", the next one the final status.
    handle({ state, json }) {
      const b = json() || {};
      const polls = b.polls ?? 0;
      if (!Number.isInteger(polls) || polls < 0) fail(400, 'polls must be a whole number');
      const task = state.createTask({
        after: polls,
        outcome: { status: b.status || 'success', result: b.result ?? {} },
      });
      return { task_id: task.id };
    },
  },
  {
    method: 'POST',
    path: '/__dev/tally-commands',
    auth: false,
    // {business_id, xml}: a request for that business's desktop.
    handle({ state, json }) {
      const b = json() || {};
      if (!isText(b.business_id) || !state.bindings.has(b.business_id)) {
        fail(400, 'business_id must name a bound business');
      }
      return { command_id: desktop.enqueue(state, { business_id: b.business_id, xml: b.xml }).id };
    },
  },
  {
    method: 'GET',
    path: '/__dev/tally-commands',
    auth: false,
    handle({ state, query }) {
      const bid = query.get('business_id');
      return {
        items: state.commands.filter((c) => !bid || c.business_id === bid).map(desktop.commandView),
      };
    },
  },
];
