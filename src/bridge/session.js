// Session bridge: the native agent acts for whoever is signed in here, so it is told the token
// at load and within a second of every change, however the change was made.
(function () {
  'use strict';
  function nativeInvoke() {
    var n = window.__NATIVE__;
    return n && n.core && typeof n.core.invoke === 'function' ? n.core.invoke : null;
  }

  function workerId() {
    var id = localStorage.getItem('murva_worker_id');
    if (id) return id;
    id = window.crypto && typeof crypto.randomUUID === 'function'
      ? crypto.randomUUID()
      : 'w-' + Date.now() + '-' + Math.floor(Math.random() * 1e9);
    localStorage.setItem('murva_worker_id', id);
    return id;
  }

  function storedToken() {
    return localStorage.getItem('murva_token') || null;
  }

  // Only a push that went through counts, so a failed one is tried again on the next tick.
  var pushed;  // undefined until the first push succeeds: the load always pushes
  var pushing = false;

  function pushSession(token) {
    var invoke = nativeInvoke();
    if (!invoke) return;
    var session = JSON.stringify({
      token: token,
      api_base: window.MURVA_API_BASE || '',
      worker_id: workerId()
    });
    pushing = true;
    Promise.resolve()
      .then(function () { return invoke('murva_set_session', { session: session }); })
      .then(function () { pushed = token; }, function (err) {
        console.warn('murva_set_session failed', err);
      })
      .then(function () { pushing = false; });
  }

  function check() {
    var token = storedToken();
    if (!pushing && token !== pushed) pushSession(token);
  }

  setInterval(check, 1000);
  check();

  var n = window.__NATIVE__;
  if (n && n.event && typeof n.event.listen === 'function') {
    // The client shows the service's presence endpoint, not this event.
    n.event.listen('murva://presence', function (event) { return event && event.payload; });
  }
})();
