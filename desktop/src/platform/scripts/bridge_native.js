// The bridge's native half, run in a script world of its own in the top frame of the app's own
// origin (the program fills in the guard's origin, and the secret of each load). The message
// handler and the load's secret live only in this world, so neither a frame (no script of ours
// runs in a frame's copy of it) nor page code ever reaches them.
//
// The two halves share a Text node that is in no document: this half makes it and hands it to
// the page half at document start, before any page script exists, and nothing else ever holds
// it. Both worlds see the same DOM, so a message crosses as the node's data, announced by a
// synchronous event on the node: "murva-call" for a call "<id> [name,args]" from the page half,
// "murva-answer" for "a<id> <answer>" (just "a<id>" when the native side gave none) and for an
// event "e[name,payload]". Unlike a message channel, whose ports WebKit routes through its
// network process, this wakes no other process. This half posts "<secret>[name,args]"; the
// native side answers through the post's rejection, whose text is the answer itself ("1…" or
// "0…") or, for a long one, "@<token> <length>": the page half then reads it in pieces ("+…",
// the last "=…"), a call each.
(function () {
  'use strict';
  if (window.top !== window || location.protocol + '//' + location.host !== '__MURVA_APP_ORIGIN__') return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murva;
  if (!handler) return;
  var secret = '__MURVA_BRIDGE_SECRET__';
  var node = document.createTextNode('');

  function post(message) {
    node.data = message;
    node.dispatchEvent(new Event('murva-answer'));
  }

  node.addEventListener('murva-call', function () {
    var call = node.data;
    var space = call.indexOf(' ');
    if (space < 1) return;
    var id = call.slice(0, space);
    function answer(text) {
      post(typeof text === 'string' ? 'a' + id + ' ' + text : 'a' + id);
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
  });

  // What the native side runs in this world to hand an event to the page.
  Object.defineProperty(window, '__NATIVE_IPC__', {
    value: Object.freeze({
      event: function (name, payload) { post('e' + JSON.stringify([name, payload])); }
    })
  });

  // The page half takes the node exactly once: at once when it started first (it cancels the
  // event), else when it asks.
  function handOver() {
    return !window.dispatchEvent(new MouseEvent('murva-bridge-node', { relatedTarget: node, cancelable: true }));
  }
  if (!handOver()) {
    window.addEventListener('murva-bridge-ask', function ask() {
      if (handOver()) window.removeEventListener('murva-bridge-ask', ask);
    });
  }
})();
