// The page's __NATIVE__, run at document start in the page's own world of the top frame of the
// app's origin (which the program, or the browser tests' harness, fills in the guard). It speaks with the native half through
// the Text node that half hands over (see bridge_native.js). Everything it uses was taken
// before any page script ran, so page code that replaces or hooks built-ins (JSON, String,
// Promise, EventTarget, the node's data) neither sees nor changes another caller's call or
// answer, and never gets the node: no page code runs while an event of the node is dispatched
// (what arrives is handled in a microtask after it), so not even `window.event` shows it.
(function () {
  'use strict';
  if (window.top !== window || location.protocol + '//' + location.host !== '__MURVA_APP_ORIGIN__') return;
  var call = Function.prototype.call;
  var slice = call.bind(String.prototype.slice);
  var indexOf = call.bind(String.prototype.indexOf);
  var data = Object.getOwnPropertyDescriptor(CharacterData.prototype, 'data');
  var dataOf = call.bind(data.get);
  var setData = call.bind(data.set);
  var relatedOf = call.bind(Object.getOwnPropertyDescriptor(MouseEvent.prototype, 'relatedTarget').get);
  var dispatch = call.bind(EventTarget.prototype.dispatchEvent);
  var listenOn = call.bind(EventTarget.prototype.addEventListener);
  var unlistenOn = call.bind(EventTarget.prototype.removeEventListener);
  var cancel = call.bind(Event.prototype.preventDefault);
  var NativeEvent = Event;
  var later = queueMicrotask.bind(window);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var text = String;
  var NativePromise = Promise;
  var reject = Promise.reject.bind(Promise);
  var push = call.bind(Array.prototype.push);
  var join = call.bind(Array.prototype.join);
  var NativeUint8Array = Uint8Array;
  var subarray = call.bind(Uint8Array.prototype.subarray);
  var setFromBase64 = Uint8Array.prototype.setFromBase64 && call.bind(Uint8Array.prototype.setFromBase64);
  var decodeBase64 = atob.bind(window);
  var charCodeAt = call.bind(String.prototype.charCodeAt);
  var execPattern = call.bind(RegExp.prototype.exec);
  var defineProperty = Object.defineProperty;
  var floor = Math.floor;
  // A successful answer that is a record whose first member is a Base64 text.
  var BYTES_FIRST = /^1\{"([A-Za-z0-9_]*_b64)":"/;
  var HEAD_CHARS = 256;  // enough for that record's start
  var pending = Object.create(null);
  var next = 0;
  var node = null;
  var listeners = new Map();

  function send(message) {
    setData(node, message);
    dispatch(node, new NativeEvent('murva-call'));
  }

  // The native side answers "1" + the result's JSON or "0" + the rejection text as JSON; no
  // answer at all means it did not take the call.
  function settle(answer) {
    if (typeof answer !== 'string') throw 'the native side did not accept the call';
    var value;
    try { value = parse(slice(answer, 1)); } catch (e) { throw 'unreadable answer from the native side'; }
    if (answer[0] === '1') return value;
    throw value;
  }

  // Base64 text of whole four-character groups (the last one may be padded) into `bytes` from
  // `at`; how many bytes it gave, or -1 for text that is no Base64.
  function decodeInto(bytes, at, b64) {
    if (setFromBase64) {
      try {
        var result = setFromBase64(subarray(bytes, at), b64);
        return result.read === b64.length ? result.written : -1;
      } catch (e) {
        return -1;
      }
    }
    var raw;
    try { raw = decodeBase64(b64); } catch (e) { return -1; }
    if (at + raw.length > bytes.length) return -1;
    for (var i = 0; i < raw.length; i++) bytes[at + i] = charCodeAt(raw, i);
    return raw.length;
  }

  // A long answer stays on the native side and comes in pieces, a call each, so that neither
  // process stops for the length of one huge message. The call's text is put together from
  // texts alone: an object of ours would meet page code's Object.prototype.toJSON or getters,
  // and the token lets whoever has it read the answer first. A piece call the native side
  // rejects (the answer was dropped unread) fails with its text. A record whose first member is a Base64
  // text (a document's bytes) is read as it comes: its text is decoded piece by piece into one
  // buffer, made once for the answer's length, each piece let go once decoded, and the record
  // holds the bytes (a Uint8Array) in that member's place; no text of the whole answer is built.
  // Any other answer is joined and read as one text. `done` gets the answer's value.
  function readHeld(held, done, failed) {
    var space = indexOf(held, ' ');
    var token = space < 0 ? held : slice(held, 0, space);
    var length = space < 0 ? 0 : +slice(held, space + 1);
    var pieces = [];
    var head = '';  // the answer's start until it shows whether the record begins with Base64
    var key = null;
    var bytes = null;
    var filled = 0;
    var carry = '';
    var rest = null;  // the record's text after the Base64 member, once that has ended
    var body = '["plugin:bridge|piece",{"token":' + stringify(token) + '}]';

    function take(piece, last) {
      if (head !== null) {
        head += piece;
        if (head.length < HEAD_CHARS && !last) return true;
        var found = execPattern(BYTES_FIRST, head);
        piece = head;
        head = null;
        if (found && length > 0) {
          key = found[1];
          bytes = new NativeUint8Array(floor((length - found[0].length) / 4) * 3);
          pieces = null;
          piece = slice(piece, found[0].length);
        }
      }
      if (pieces !== null) {
        push(pieces, piece);
        return true;
      }
      if (rest !== null) {
        rest += piece;
        return true;
      }
      // The four-character group that the last piece left open is closed first, so that the
      // rest of this piece is decoded where it lies rather than copied behind it.
      var quote = indexOf(piece, '"');
      var end = quote < 0 ? piece.length : quote;
      var at = 0;
      if (carry.length > 0) {
        at = 4 - carry.length < end ? 4 - carry.length : end;
        carry += slice(piece, 0, at);
        if (carry.length < 4 && quote < 0) return true;
        if (!decode(carry)) return false;
        carry = '';
      }
      var whole = quote < 0 ? at + floor((end - at) / 4) * 4 : end;
      if (!decode(slice(piece, at, whole))) return false;
      carry = slice(piece, whole, end);
      if (quote >= 0) rest = slice(piece, quote + 1);
      return true;
    }

    function decode(b64) {
      var got = decodeInto(bytes, filled, b64);
      filled += got < 0 ? 0 : got;
      return got >= 0;
    }

    function value() {
      if (pieces !== null) return settle(join(pieces, ''));
      if (rest === null) throw 'unreadable answer from the native side';
      var record;
      try { record = parse('{' + (rest[0] === ',' ? slice(rest, 1) : rest)); } catch (e) {
        throw 'unreadable answer from the native side';
      }
      defineProperty(record, key, { value: subarray(bytes, 0, filled), writable: true, enumerable: true, configurable: true });
      return record;
    }

    (function more() {
      var id = text(++next);
      pending[id] = function (piece) {
        if (typeof piece === 'string' && piece[0] === '0') {
          var why;
          try { why = parse(slice(piece, 1)); } catch (e) { why = undefined; }
          return failed(why);
        }
        if (typeof piece !== 'string' || (piece[0] !== '+' && piece[0] !== '=')) return failed();
        if (!take(slice(piece, 1), piece[0] === '=')) return failed();
        if (piece[0] === '+') return more();
        var result;
        try { result = value(); } catch (e) { return failed(e); }
        done(result);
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

  function handle(message) {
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

  function receive() {
    var message = dataOf(node);
    later(function () { handle(message); });
  }

  function take(e) {
    var given = relatedOf(e);
    if (node || !given) return;
    try { dataOf(given); } catch (err) { return; }
    cancel(e);
    unlistenOn(window, 'murva-bridge-node', take);
    node = given;
    listenOn(node, 'murva-answer', receive);
  }
  listenOn(window, 'murva-bridge-node', take);
  if (!node) dispatch(window, new NativeEvent('murva-bridge-ask'));

  function invoke(cmd, args) {
    var body;
    try {
      var argsText = args === undefined || args === null ? '{}' : stringify(args);
      body = '[' + stringify(text(cmd)) + ',' + (typeof argsText === 'string' ? argsText : '{}') + ']';
    } catch (e) {
      return reject('invalid argument text: ' + text(e && e.message || e));
    }
    return sendCall(body);
  }

  // A call's text ("[name,args]") sent, and the promise of its answer.
  function sendCall(body) {
    if (!node) return reject('the native side did not accept the call');
    var id = text(++next);
    return new NativePromise(function (resolve, fail) {
      function finish(answer) {
        try { resolve(settle(answer)); } catch (e) { fail(e); }
      }
      pending[id] = function (answer) {
        if (typeof answer !== 'string' || answer[0] !== '@') return finish(answer);
        readHeld(slice(answer, 1), resolve, function (why) {
          fail(why === undefined ? 'unreadable answer from the native side' : why);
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
    // As text, as readHeld's call is: no object of ours for page code to see.
    var body;
    try {
      var nameText = stringify(name);
      body = '["plugin:event|listen",' + (typeof nameText === 'string' ? '{"event":' + nameText + '}' : '{}') + ']';
    } catch (e) {
      return reject('invalid argument text: ' + text(e && e.message || e));
    }
    return sendCall(body).then(function () {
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
})();
