// The bridge's native half, run in a script world of its own in the top frame of the app's own
// origin. The bridge has two halves there, joined by a message channel whose ends they trade
// at document start, before any page script exists. The message handler and the load's secret
// (put in place of __MURVA_BRIDGE_SECRET__ for each load) live only in this world, so neither a
// frame (no script of ours runs in a frame's copy of it) nor page code ever reaches them. A
// call crosses as "<id> [name,args]"; this half posts "<secret>[name,args]" and hands back
// "a<id> <answer>" (just "a<id>" when the native side gave none) on the same channel, which
// only this document's page half holds; events cross as "e[name,payload]". The native side
// answers through the post's rejection, whose text is the answer itself ("1…" or "0…") or, for
// a long one, "@<token>": the page half then reads it in pieces ("+…", the last "=…"), a call
// each.
(function () {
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
})();
