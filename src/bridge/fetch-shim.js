// Fetch shim. The modules address the service by root-relative paths, as they would when the
// service itself served the page. In the desktop window those requests travel through the
// native commands (the window's own origin has no service behind it); elsewhere they go
// straight to the service address.
(function () {
  'use strict';
  // The service address is fixed when the program is built; the start page carries it.
  window.MURVA_API_BASE = document.querySelector('meta[name="murva-api-base"]').content;
  // The browser's own fetch, kept before the shim takes its place.
  var browserFetch = window.fetch.bind(window);

  function nativeInvoke() {
    var n = window.__NATIVE__;
    return n && n.core && typeof n.core.invoke === 'function' ? n.core.invoke : null;
  }

  function extractHeaders(headers) {
    var out = {};
    if (!headers) return out;
    if (headers instanceof Headers) {
      headers.forEach(function (value, name) { out[name] = value; });
      return out;
    }
    Object.keys(headers).forEach(function (name) { out[name] = headers[name]; });
    return out;
  }

  // Large bodies become bytes and Base64 in pieces, with the page's other work (timers, input,
  // other answers) let in between: a whole 100 MiB document at once holds the page for seconds.
  var PIECE_BYTES = 3 << 20; // a multiple of 3, so that the pieces' Base64 joins as one text
  var PIECE_CHARS = PIECE_BYTES / 3 * 4;

  // The window's own setImmediate, a message the window posts to itself: unlike a timer it is
  // not slowed down in a hidden window, and unlike a message channel's ports (which WebKit
  // routes through its network process) it wakes no other process. Outside the window, a timer.
  function pause() {
    return new Promise(function (resolve) {
      if (typeof window.setImmediate === 'function') window.setImmediate(resolve);
      else setTimeout(resolve, 0);
    });
  }

  function encodePiece(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    // String.fromCharCode over a whole piece exceeds the engine's argument limits.
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function decodePiece(b64) {
    // The engine's own decoder where it has one takes a tenth of the time of the loop below.
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(b64);
    var text = atob(b64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }

  async function b64FromBytes(bytes) {
    var parts = [];
    for (var at = 0; at < bytes.length; at += PIECE_BYTES) {
      if (at > 0) await pause();
      parts.push(encodePiece(bytes.subarray(at, at + PIECE_BYTES)));
    }
    return parts.join('');
  }

  async function b64ToBytes(b64) {
    if (b64.length <= PIECE_CHARS) return decodePiece(b64);
    var padding = b64.charAt(b64.length - 2) === '=' ? 2 : b64.charAt(b64.length - 1) === '=' ? 1 : 0;
    var bytes = new Uint8Array(Math.floor(b64.length / 4) * 3 - padding);
    // Where the engine decodes into an array in place, each piece goes straight into the bytes.
    var inPlace = typeof bytes.setFromBase64 === 'function';
    for (var at = 0, filled = 0; at < b64.length; at += PIECE_CHARS) {
      await pause();
      var text = b64.slice(at, at + PIECE_CHARS);
      if (inPlace) {
        filled += bytes.subarray(filled).setFromBase64(text).written;
      } else {
        var piece = decodePiece(text);
        bytes.set(piece, filled);
        filled += piece.length;
      }
    }
    return bytes;
  }

  // A long answer's bytes come decoded already: the bridge decodes them as they arrive.
  function bytesOf(value) {
    return value instanceof Uint8Array ? value : b64ToBytes(value || '');
  }

  // A Blob made from large bytes in one go holds a second copy of them in this process while it
  // goes to the network process (three times their size for a moment); made a piece at a time
  // (a Blob of the Blob so far and the next piece, which refers to the first without copying),
  // each copy is one piece's.
  var BLOB_PIECE_BYTES = 4 << 20;
  function blobOf(bytes, type) {
    var blob = new Blob([], { type: type });
    for (var at = 0; at < bytes.length; at += BLOB_PIECE_BYTES) {
      blob = new Blob([blob, bytes.subarray(at, at + BLOB_PIECE_BYTES)], { type: type });
    }
    return blob;
  }

  async function mkResponse(answer) {
    var status = answer.status;
    var noBody = status === 204 || status === 205 || status === 304;
    return new Response(noBody ? null : await bytesOf(answer.body_b64), {
      status: status,
      headers: answer.headers || {}
    });
  }

  function viaNative(invoke, url, init) {
    return invoke('api_fetch', {
      method: (init.method || 'GET').toUpperCase(),
      url: url,
      headers: extractHeaders(init.headers),
      body: init.body === undefined || init.body === null ? null : String(init.body)
    }).then(mkResponse);
  }

  async function viaNativeMultipart(invoke, url, init) {
    var headers = extractHeaders(init.headers);
    // The native side writes the multipart content type with its own boundary.
    delete headers['Content-Type'];
    delete headers['content-type'];
    var parts = [];
    for (var entry of init.body.entries()) {
      var name = entry[0];
      var value = entry[1];
      if (value instanceof Blob) {
        parts.push({
          kind: 'file',
          name: name,
          filename: value.name || 'file',
          mime: value.type || 'application/octet-stream',
          data_b64: await b64FromBytes(new Uint8Array(await value.arrayBuffer()))
        });
      } else {
        parts.push({ kind: 'text', name: name, value: String(value) });
      }
    }
    var answer = await invoke('api_multipart', {
      method: (init.method || 'POST').toUpperCase(),
      url: url,
      headers: headers,
      parts: parts
    });
    return mkResponse(answer);
  }

  function servicePath(input) {
    if (typeof input === 'string') return input.charAt(0) === '/' ? input : null;
    if (input && typeof input.url === 'string' && input.url.charAt(0) === '/') return input.url;
    return null;
  }

  window.fetch = function fetch(input, init) {
    var path = servicePath(input);
    if (path === null) return browserFetch.apply(null, arguments);
    var url = window.MURVA_API_BASE + path;
    var invoke = nativeInvoke();
    if (!invoke) return browserFetch(url, init);
    init = init || {};
    return init.body instanceof FormData
      ? viaNativeMultipart(invoke, url, init)
      : viaNative(invoke, url, init);
  };

  // Documents for frames and links are fetched with the header and shown from a local object
  // URL, in the window and in a browser alike: a token never goes into an address.
  window.MURVA_mediaBlobUrl = async function MURVA_mediaBlobUrl(path) {
    var url = /^https?:/.test(path) ? path : window.MURVA_API_BASE + path;
    var headers = {};
    var token = localStorage.getItem('murva_token');
    // The bearer belongs to the service alone, never to another host a document points at.
    if (token && url.indexOf(window.MURVA_API_BASE + '/') === 0) {
      headers.Authorization = 'Bearer ' + token;
    }
    var invoke = nativeInvoke();
    var blob;
    if (invoke) {
      var answer = await invoke('api_fetch_binary', { url: url, headers: headers });
      // An error body is no document to show.
      if (!(answer.status >= 200 && answer.status < 300)) throw 'HTTP ' + answer.status;
      blob = blobOf(await bytesOf(answer.data_b64), answer.mime || 'application/pdf');
    } else {
      var res = await browserFetch(url, { headers: headers });
      if (!res.ok) throw 'HTTP ' + res.status;
      blob = await res.blob();
      if (!blob.type) blob = new Blob([blob], { type: 'application/pdf' });
    }
    return URL.createObjectURL(blob);
  };

  // Types the page may show or open as they are. Anything else could run script at the page's
  // origin, next to the stored token (and the native bridge in the window): it is framed
  // without scripts and downloaded instead of opened.
  var INERT_TYPES = /^(application\/pdf|image\/(png|jpeg|gif|webp)|text\/plain)$/;
  window.MURVA_mediaInert = function MURVA_mediaInert(type) {
    return INERT_TYPES.test(String(type || '').split(';')[0].trim().toLowerCase());
  };
})();
