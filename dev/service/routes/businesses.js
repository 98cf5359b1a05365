'use strict';
// Businesses as the store reads them.

module.exports = [
  {
    method: 'GET',
    path: '/api/businesses',
    handle: ({ state, inScope }) => ({ items: state.businesses.filter((b) => inScope(b.id)) }),
  },
];
