// What the page's content-security policy refused, said on the console and kept in
// window.MURVA_policyViolations, so a refused load is seen at once and not as a silent gap.
(function () {
  'use strict';
  var seen = [];
  window.MURVA_policyViolations = seen;
  document.addEventListener('securitypolicyviolation', function (e) {
    var what = e.effectiveDirective + ' refused ' + (e.blockedURI || 'inline');
    seen.push(what);
    console.error('Murva: the page policy ' + what);
  });
})();
