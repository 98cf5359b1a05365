'use strict';
// Each user's e-mail notification choices (fixtures/notifications.json): the types offered to
// the user's role, what the operator turned off for that role, and the user's own switches.

const { fail } = require('../toolkit');

function book(state) {
  state.notifications ||= {};
  const n = state.notifications;
  n.types ||= [];
  n.off ||= [];
  n.choices ||= [];
  return n;
}

function itemsFor(state, user) {
  const n = book(state);
  return n.types
    .filter((t) => (t.roles || []).includes(user.role))
    .map((t) => {
      const locked = n.off.some((o) => o.role === user.role && o.notif_type === t.notif_type);
      const choice = n.choices.find((c) => c.user_id === user.id && c.notif_type === t.notif_type);
      return {
        notif_type: t.notif_type,
        label: t.label,
        enabled: choice ? choice.enabled : true,
        allowed: !locked,
        locked,
      };
    });
}

module.exports = [
  {
    method: 'GET',
    path: '/api/notifications/me',
    handle: ({ state, user }) => ({ items: itemsFor(state, user) }),
  },
  {
    method: 'PUT',
    path: '/api/notifications/me',
    handle({ state, user, json }) {
      const b = json();
      if (!b || typeof b !== 'object' || Array.isArray(b)) fail(400, 'the body must be an object');
      if (typeof b.enabled !== 'boolean') fail(400, 'enabled must be true or false');
      const item = itemsFor(state, user).find((i) => i.notif_type === b.notif_type);
      if (!item) fail(404, 'Not found');
      if (item.locked) fail(409, 'Turned off by your Murva administrator');
      const n = book(state);
      const choice = n.choices.find((c) => c.user_id === user.id && c.notif_type === b.notif_type);
      if (choice) choice.enabled = b.enabled;
      else n.choices.push({ user_id: user.id, notif_type: b.notif_type, enabled: b.enabled });
      return { items: itemsFor(state, user) };
    },
  },
];
