'use strict';
// Background work polled by the client until it is "success" or "failure".

const { fail } = require('../toolkit');

module.exports = [
  {
    method: 'GET',
    path: '/api/tasks/{id}',
    handle({ state, params, inScope }) {
      const task = state.tasks.get(params.id);
      if (!task || (task.business_id && !inScope(task.business_id))) fail(404, 'Not found');
      return state.pollTask(task);
    },
  },
];
