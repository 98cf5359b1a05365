#include "platform/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace murva::platform {

// Only the top frame of the app's own origin gets __NATIVE__. A call is posted as the text
// "<secret>[name,args]" and its answer comes back on the promise of that one post, so it
// reaches only the document that asked. The secret belongs to this page load alone and only
// ever meets primitives and functions taken before any page script ran: nothing page code
// can replace or hook (toJSON, JSON, String, Promise) ever sees it.
std::string bridge_script_template() {
  return R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'murva:' || location.host !== 'localhost') return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murva;
  if (!channel) return;
  var secret = '__MURVA_BRIDGE_SECRET__';
  var call = Function.prototype.call;
  var post = call.bind(channel.postMessage, channel);
  var then = call.bind(Promise.prototype.then);
  var slice = call.bind(String.prototype.slice);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var text = String;
  var reject = Promise.reject.bind(Promise);
  var listeners = new Map();

  // The native side answers "1" + the result's JSON or "0" + the rejection text as JSON; no
  // answer at all means it did not take the call.
  function settle(answer) {
    if (typeof answer !== 'string') throw 'the native side did not accept the call';
    var value;
    try { value = parse(slice(answer, 1)); } catch (e) { throw 'unreadable answer from the native side'; }
    if (answer[0] === '1') return value;
    throw value;
  }

  function invoke(cmd, args) {
    var body;
    try {
      var argsText = args === undefined || args === null ? '{}' : stringify(args);
      body = '[' + stringify(text(cmd)) + ',' + (typeof argsText === 'string' ? argsText : '{}') + ']';
    } catch (e) {
      return reject('invalid argument text: ' + text(e && e.message || e));
    }
    try {
      return then(post(secret + body), settle);
    } catch (e) {
      return reject('the native side did not accept the call');
    }
  }

  function listen(name, handler) {
    return invoke('plugin:event|listen', { event: name }).then(function () {
      var set = listeners.get(name);
      if (!set) listeners.set(name, set = new Set());
      set.add(handler);
      return function unlisten() { set.delete(handler); };
    });
  }

  Object.defineProperty(window, '__NATIVE_IPC__', {
    value: Object.freeze({
      event: function (name, payload) {
        var set = listeners.get(name);
        if (!set) return;
        set.forEach(function (h) {
          try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
        });
      }
    })
  });
  Object.defineProperty(window, '__NATIVE__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }),
                           event: Object.freeze({ listen: listen }) }),
    enumerable: true
  });
})();)JS";
}

std::string with_bridge_secret(std::string script, std::string_view secret) {
  constexpr std::string_view kPlaceholder = "__MURVA_BRIDGE_SECRET__";
  for (auto pos = script.find(kPlaceholder); pos != std::string::npos;
       pos = script.find(kPlaceholder, pos + secret.size())) {
    script.replace(pos, kPlaceholder.size(), secret);
  }
  return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string name =
      nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "location.protocol==='murva:'&&location.host==='localhost'&&window.__NATIVE_IPC__&&"
         "window.__NATIVE_IPC__.event(" +
         name + "," + std::string(payload_json) + ")";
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
