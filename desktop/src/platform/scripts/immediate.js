// setImmediate for the page, before any page script: React's scheduler takes it when it exists
// and otherwise posts every task through a message channel, whose ports WebKit routes through
// its network process (waking it dozens of times a second at rest). A task here is a message
// the window posts to itself, marked with a tag of this load's own; the tick is kept from the
// page's own listeners, and every other message passes untouched.
(function () {
  'use strict';
  if (typeof window.setImmediate === 'function') return;
  var tag = 'murva-immediate:' + Math.random().toString(36).slice(2) + ':';
  var post = window.postMessage.bind(window, tag, '*');
  var call = Function.prototype.call;
  var stop = call.bind(Event.prototype.stopImmediatePropagation);
  var rest = call.bind(Array.prototype.slice);
  var apply = Reflect.apply;
  var tasks = new Map();
  var next = 0;
  var ran = 0;
  window.addEventListener('message', function (e) {
    if (e.source !== window || e.data !== tag) return;
    stop(e);
    // Messages arrive in the order they were posted: this one is for the next task.
    var id = ++ran;
    var task = tasks.get(id);
    if (!task) return;
    tasks.delete(id);
    apply(task[0], window, task[1]);
  }, true);
  Object.defineProperty(window, 'setImmediate', {
    value: function setImmediate(callback) {
      var id = ++next;
      tasks.set(id, [callback, rest(arguments, 1)]);
      post();
      return id;
    },
    writable: true,
    configurable: true
  });
  Object.defineProperty(window, 'clearImmediate', {
    value: function clearImmediate(id) { tasks.delete(id); },
    writable: true,
    configurable: true
  });
})();
