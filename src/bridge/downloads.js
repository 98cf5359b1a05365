// A download the window could not save (no room, no folder, no permission) would otherwise
// vanish: the native side reports it and the user sees a toast that stays 3.6 s, like the
// client's own.
(function () {
  'use strict';
  var n = window.__NATIVE__;
  if (!(n && n.event && typeof n.event.listen === 'function')) return;

  var ICON = '<svg width="12" height="12" viewBox="0 0 16 16" fill="none" stroke="currentColor"' +
    ' stroke-width="1.5" stroke-linecap="round" aria-hidden="true"><path d="M4 4l8 8M12 4l-8 8"/></svg>';

  function toast(text) {
    var wrap = document.createElement('div');
    wrap.className = 'toast-wrap';
    wrap.setAttribute('data-download-failed', '');
    var item = document.createElement('div');
    item.className = 'toast';
    var icon = document.createElement('span');
    icon.className = 't-ic bad';
    icon.innerHTML = ICON;
    var words = document.createElement('span');
    words.textContent = text;
    item.appendChild(icon);
    item.appendChild(words);
    wrap.appendChild(item);
    document.body.appendChild(wrap);
    setTimeout(function () { wrap.remove(); }, 3600);
  }

  n.event.listen('murva://download-failed', function (event) {
    var name = event && event.payload && event.payload.name;
    toast("Couldn't save " + (name || 'the download') + ' to your Downloads');
  });
})();
