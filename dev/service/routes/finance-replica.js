'use strict';
// The replica's state as the finance walkthrough and the operators read it. Each read lets the
// background sync run one more round (dev/service/replica.js), so the sync moves on by polls.

const replica = require('../replica');

module.exports = [
  {
    method: 'GET',
    path: '/api/tally/replica/{bid}/state',
    roles: ['finance', 'admin'],
    handle({ state, params, requireBusiness }) {
      requireBusiness(params.bid);
      return replica.stateView(state, params.bid);
    },
  },
];
