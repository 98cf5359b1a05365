'use strict';
// The operator's notification master: which e-mail types each role may receive at all. It is
// the same "off" list the users' own settings read (routes/notifications.js), so a cell turned
// off here locks that type for every user of the role.

const { fail } = require('../toolkit');

const ROLE_LABELS = { finance: 'Finance', brand_ops: 'Brand ops', bexta: 'Partner', admin: 'Murva ops' };

function book(state) {
  state.notifications ||= {};
  state.notifications.types ||= [];
  state.notifications.off ||= [];
  return state.notifications;
}

function cells(state) {
  const n = book(state);
  const out = [];
  for (const t of n.types) {
    for (const role of t.roles || []) {
      out.push({
        role,
        role_label: ROLE_LABELS[role] || role,
        notif_type: t.notif_type,
        type_label: t.label,
        allowed: !n.off.some((o) => o.role === role && o.notif_type === t.notif_type),
      });
    }
  }
  return { cells: out };
}

module.exports = [
  {
    method: 'GET',
    path: '/api/notifications/master',
    roles: ['admin'],
    handle: ({ state }) => cells(state),
  },
  {
    method: 'PUT',
    path: '/api/notifications/master',
    roles: ['admin'],
    handle({ state, json }) {
      const b = json();
      if (!b || typeof b !== 'object' || Array.isArray(b)) fail(400, 'the body must be an object');
      if (typeof b.allowed !== 'boolean') fail(400, 'allowed must be true or false');
      const n = book(state);
      const type = n.types.find((t) => t.notif_type === b.notif_type);
      if (!type || !(type.roles || []).includes(b.role)) fail(404, 'Not found');
      n.off = n.off.filter((o) => !(o.role === b.role && o.notif_type === b.notif_type));
      if (!b.allowed) n.off.push({ role: b.role, notif_type: b.notif_type });
      return cells(state);
    },
  },
];
