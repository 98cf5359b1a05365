// Benchmark builds only (MURVA_LOAD_PROBE): runs at the start of the window's document and
// tells the benchmark's stand-in service how long the page ran script before the client first
// drew into #root. A script's run ends with its load event and began when the parser handed it
// over (or when the script before it ended, whichever is later); the client's first render
// (React's scheduled work after the last script, or everything an in-page compile did) counts up
// to the moment #root changed.
(function () {
  'use strict';
  if (window.top !== window) return;
  var now = performance.now.bind(performance);
  var send = window.fetch.bind(window);
  var inScript = 0;
  var lastEnd = 0;
  var handedOver = new WeakMap();
  var perScript = {};  // each script's share, for the benchmark's details
  var timeline = {};  // each script by path: when the parser handed it over, when its run ended
  var round = function (ms) { return Math.round(ms * 10) / 10; };
  document.addEventListener('load', function (e) {
    var el = e.target;
    if (!(el instanceof HTMLScriptElement) || !el.src) return;
    var end = now();
    var spent = end - Math.max(lastEnd, handedOver.get(el) || 0);
    inScript += spent;
    perScript[el.getAttribute('src')] = round(spent);
    timeline[new URL(el.src).pathname] = { seen: round(handedOver.get(el) || end), ran: round(end) };
    lastEnd = end;
  }, true);
  // Mutation records reach the observer just before the parser runs the script they add.
  var observer = new MutationObserver(function (records) {
    var at = now();
    records.forEach(function (record) {
      record.addedNodes.forEach(function (node) {
        if (node instanceof HTMLScriptElement && !handedOver.has(node)) handedOver.set(node, at);
      });
    });
    var root = document.getElementById('root');
    var first = root && root.firstElementChild;
    if (!first || first.classList.contains('boot')) return;
    observer.disconnect();
    var base = document.querySelector('meta[name="murva-api-base"]');
    send(base.content + '/__probe', {
      method: 'POST',
      mode: 'no-cors',
      body: JSON.stringify({ script: inScript + (at - lastEnd), render: at, scripts: perScript,
        afterScripts: round(at - lastEnd), timeline: timeline }),
    });
  });
  observer.observe(document, { childList: true, subtree: true });
})();
