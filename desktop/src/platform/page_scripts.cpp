#include "platform/page_scripts.hpp"

namespace murva::platform {

// Only the top frame of the app's own origin gets __NATIVE__. Each message carries the
// per-process secret (never visible to page code) and the page's own nonce, so an answer that
// arrives after a reload is dropped instead of reaching the new page.
std::string bridge_script_template() {
  return R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'murva:' || location.host !== 'localhost') return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murva;
  if (!channel) return;
  var secret = '__MURVA_BRIDGE_SECRET__';
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var nonce = Array.prototype.join.call(words, '.');
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var message;
      try {
        message = stringify({ s: secret, n: nonce, id: id, cmd: String(cmd),
                              args: args === undefined || args === null ? {} : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message || e));
        return;
      }
      post(message);
    });
  }

  function listen(name, handler) {
    return invoke('plugin:event|listen', { event: name }).then(function () {
      var set = listeners.get(name);
      if (!set) listeners.set(name, set = new Set());
      set.add(handler);
      return function unlisten() { set.delete(handler); };
    });
  }

  var ipc = Object.freeze({
    answer: function (n, id, ok, payload) {
      if (n !== nonce) return;
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(payload); else p.reject(payload);
    },
    event: function (name, payload) {
      var set = listeners.get(name);
      if (!set) return;
      set.forEach(function (h) {
        try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  });
  Object.defineProperty(window, '__NATIVE_IPC__', { value: ipc });
  Object.defineProperty(window, '__NATIVE__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }),
                           event: Object.freeze({ listen: listen }) }),
    enumerable: true
  });
})();)JS";
}

// A main-button click without Meta or Alt on a link that asks for a new window (or is made
// with Ctrl or Shift) to a web, mail or phone address opens in the system's handler. Clicks
// the page already handled, and other schemes (object URLs), stay with the window.
std::string opener_script() {
  return R"JS((function () {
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
})();)JS";
}

}  // namespace murva::platform
