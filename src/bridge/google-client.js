// The window's two Google roads go through the native sign-in; the hosted script is only
// for the plain browser.
(function () {
  'use strict';
  var n = window.__NATIVE__;
  if (n && n.core && typeof n.core.invoke === 'function') return;
  var script = document.createElement('script');
  script.src = 'https://accounts.google.com/gsi/client';
  script.async = true;
  document.body.appendChild(script);
})();
