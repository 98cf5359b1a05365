// Media patch: a frame or link pointed at a service path would resolve to the window's own
// origin, where no service documents live, so it is pointed at a local copy instead.
(function () {
  'use strict';
  var n = window.__NATIVE__;
  if (!(n && n.core)) return;

  var BACKEND_PATHS = /\/samples\/|\/api\//;
  // Per element: the service path last swapped for, the object URL shown, whether the
  // sandbox (a frame) or the download mark (a link) was ours.
  var swapped = new WeakMap();

  function backendPath(address) {
    var url;
    try {
      url = new URL(address, location.href);
    } catch (e) {
      return null;
    }
    // Compared by scheme and host: custom schemes have no serialisable origin everywhere.
    if (url.protocol !== location.protocol || url.host !== location.host) return null;
    if (!BACKEND_PATHS.test(url.pathname)) return null;
    return url.pathname + url.search;
  }

  function blobType(objectUrl) {
    return fetch(objectUrl).then(function (res) {
      if (res.body) res.body.cancel();
      return res.headers.get('content-type') || '';
    });
  }

  function swap(el, attr) {
    if (!el) return;
    var entry = swapped.get(el);
    if (entry && entry.url && el.getAttribute(attr) !== entry.url) {
      URL.revokeObjectURL(entry.url);
      entry.url = null;
    }
    var path = backendPath(el[attr]);
    if (!path) return;
    // The origin answers unknown paths with this start page: the frame's own load is stopped
    // before it commits, so no second copy of the client runs inside it. (A frame we sandboxed
    // refuses the call, and runs no script anyway.)
    if (attr === 'src' && el.contentWindow) {
      try {
        el.contentWindow.stop();
      } catch (e) {}
    }
    if (entry && entry.path === path && entry.pending) return;
    var mine = { path: path, pending: true, url: null, guarded: !!(entry && entry.guarded) };
    swapped.set(el, mine);
    var objectUrl;
    MURVA_mediaBlobUrl(path)
      .then(function (url) {
        objectUrl = url;
        return blobType(url);
      })
      .then(function (type) {
        if (swapped.get(el) !== mine) {
          URL.revokeObjectURL(objectUrl);
          return;
        }
        // A frame of a scriptable type gets no scripts; a link to one saves it instead of
        // opening it at the page's origin.
        var guard = attr === 'src' ? 'sandbox' : 'download';
        if (!MURVA_mediaInert(type)) {
          el.setAttribute(guard, '');
          mine.guarded = true;
        } else if (mine.guarded) {
          el.removeAttribute(guard);
          mine.guarded = false;
        }
        mine.pending = false;
        mine.url = objectUrl;
        el.setAttribute(attr, objectUrl);
      })
      .catch(function (err) {
        console.warn('[media] swap failed', err);
        if (objectUrl) URL.revokeObjectURL(objectUrl);
        if (swapped.get(el) === mine) mine.pending = false;
      });
  }

  function swapElement(el) {
    if (el instanceof HTMLIFrameElement) swap(el, 'src');
    else if (el instanceof HTMLAnchorElement) swap(el, 'href');
  }

  function scan(root) {
    if (root.matches && root.matches('iframe[src], a[href]')) swapElement(root);
    root.querySelectorAll('iframe[src], a[href]').forEach(swapElement);
  }

  function start() {
    scan(document);
    new MutationObserver(function (records) {
      records.forEach(function (record) {
        if (record.type === 'attributes') {
          swapElement(record.target);
          return;
        }
        record.addedNodes.forEach(function (node) {
          if (node.nodeType === Node.ELEMENT_NODE) scan(node);
        });
      });
    }).observe(document.body, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ['src', 'href']
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
