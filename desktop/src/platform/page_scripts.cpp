#include "platform/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace murva::platform {

// The bridge has two halves in the top frame of the app's own origin, joined by a message
// channel whose ends they trade at document start, before any page script exists. The native
// half runs in a script world of its own: the message handler and the load's secret live only
// there, so neither a frame (no script of ours runs in a frame's copy of that world) nor page
// code ever reaches them. A call crosses as "<id> [name,args]"; the native half posts
// "<secret>[name,args]" and hands back "a<id> <answer>" (just "a<id>" when the native side gave
// none) on the same channel, which only this document's page half holds; events cross as
// "e[name,payload]". The native side answers through the post's rejection, whose text is the
// answer itself ("1…" or "0…") or, for a long one, "@<token>": the page half then reads it in
// pieces ("+…", the last "=…"), a call each.
std::string bridge_native_script_template() {
  return R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'murva:' || location.host !== 'localhost') return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murva;
  if (!handler) return;
  var secret = '__MURVA_BRIDGE_SECRET__';
  var pipe = new MessageChannel();
  var port = pipe.port1;

  port.onmessage = function (e) {
    var call = e.data;
    if (typeof call !== 'string') return;
    var space = call.indexOf(' ');
    if (space < 1) return;
    var id = call.slice(0, space);
    function answer(text) {
      port.postMessage(typeof text === 'string' ? 'a' + id + ' ' + text : 'a' + id);
    }
    var sent;
    try {
      sent = handler.postMessage(secret + call.slice(space + 1));
    } catch (err) {
      answer();
      return;
    }
    sent.then(function () { answer(); }, function (err) {
      var text = err && err.message;
      answer(typeof text === 'string' && /^[01@+=]/.test(text) ? text : undefined);
    });
  };

  // What the native side runs in this world to hand an event to the page.
  Object.defineProperty(window, '__NATIVE_IPC__', {
    value: Object.freeze({
      event: function (name, payload) { port.postMessage('e' + JSON.stringify([name, payload])); }
    })
  });

  // The page half takes the other end exactly once: at once when it started first (it
  // cancels the event), else when it asks.
  function handOver() {
    return !window.dispatchEvent(new MessageEvent('murva-bridge-port', { ports: [pipe.port2], cancelable: true }));
  }
  if (!handOver()) {
    window.addEventListener('murva-bridge-ask', function ask() {
      if (handOver()) window.removeEventListener('murva-bridge-ask', ask);
    });
  }
})();)JS";
}

// The page's __NATIVE__. Everything it uses was taken before any page script ran, so page code
// that replaces or hooks built-ins (JSON, String, Promise, MessagePort, MessageEvent) neither
// sees nor changes another caller's call or answer.
std::string bridge_page_script() {
  return R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'murva:' || location.host !== 'localhost') return;
  var call = Function.prototype.call;
  var slice = call.bind(String.prototype.slice);
  var indexOf = call.bind(String.prototype.indexOf);
  var dataOf = call.bind(Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get);
  var portsOf = call.bind(Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'ports').get);
  var postOn = MessagePort.prototype.postMessage;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var text = String;
  var NativePromise = Promise;
  var reject = Promise.reject.bind(Promise);
  var push = call.bind(Array.prototype.push);
  var join = call.bind(Array.prototype.join);
  var pending = Object.create(null);
  var next = 0;
  var send = null;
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

  // A long answer stays on the native side and comes in pieces, a call each, so that neither
  // process stops for the length of one huge message.
  function readHeld(token, done, failed) {
    var pieces = [];
    var body = '[' + stringify('plugin:bridge|piece') + ',' + stringify({ token: token }) + ']';
    (function more() {
      var id = text(++next);
      pending[id] = function (piece) {
        if (typeof piece !== 'string' || (piece[0] !== '+' && piece[0] !== '=')) return failed();
        push(pieces, slice(piece, 1));
        if (piece[0] === '+') return more();
        done(join(pieces, ''));
      };
      try {
        send(id + ' ' + body);
      } catch (e) {
        delete pending[id];
        failed();
      }
    })();
  }

  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    set.forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  function receive(e) {
    var message = dataOf(e);
    if (typeof message !== 'string') return;
    if (message[0] === 'e') {
      var event;
      try { event = parse(slice(message, 1)); } catch (err) { return; }
      deliver(event[0], event[1]);
      return;
    }
    if (message[0] !== 'a') return;
    var space = indexOf(message, ' ');
    var id = space < 0 ? slice(message, 1) : slice(message, 1, space);
    var done = pending[id];
    if (!done) return;
    delete pending[id];
    done(space < 0 ? undefined : slice(message, space + 1));
  }

  function take(e) {
    var ports = portsOf(e);
    if (send || !ports || !ports[0]) return;
    var port = ports[0];
    e.preventDefault();
    window.removeEventListener('murva-bridge-port', take);
    port.onmessage = receive;
    send = call.bind(postOn, port);
  }
  window.addEventListener('murva-bridge-port', take);
  if (!send) window.dispatchEvent(new Event('murva-bridge-ask'));

  function invoke(cmd, args) {
    var body;
    try {
      var argsText = args === undefined || args === null ? '{}' : stringify(args);
      body = '[' + stringify(text(cmd)) + ',' + (typeof argsText === 'string' ? argsText : '{}') + ']';
    } catch (e) {
      return reject('invalid argument text: ' + text(e && e.message || e));
    }
    if (!send) return reject('the native side did not accept the call');
    var id = text(++next);
    return new NativePromise(function (resolve, fail) {
      function finish(answer) {
        try { resolve(settle(answer)); } catch (e) { fail(e); }
      }
      pending[id] = function (answer) {
        if (typeof answer !== 'string' || answer[0] !== '@') return finish(answer);
        readHeld(slice(answer, 1), finish, function () {
          fail('unreadable answer from the native side');
        });
      };
      try {
        send(id + ' ' + body);
      } catch (e) {
        delete pending[id];
        fail('the native side did not accept the call');
      }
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
