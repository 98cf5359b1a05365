// The link opener's click rule: a main-button click without Meta or Alt on a link that asks for
// a new window (or is made with Ctrl or Shift) to a web, mail or phone address opens in the
// system's handler. Clicks the page already handled, and other schemes (object URLs), stay
// with the window.
(function () {
  'use strict';
  if (window.top !== window || !window.__NATIVE__) return;
  var invoke = window.__NATIVE__.core.invoke;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement) { a = path[i]; break; }
    }
    if (!a || !a.href) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
