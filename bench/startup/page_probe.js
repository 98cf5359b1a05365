// Benchmark builds only (MURVA_LOAD_PROBE): runs at the start of the window's document and
// tells the benchmark's stand-in service how long the page ran script before the client first
// drew into #root. A script's run ends with its load event and began once its bytes had arrived
// and the script before it had ended; the client's first render (React's scheduled work after
// the last script, or everything an in-page compile did) counts up to the moment #root changed.
(function () {
  'use strict';
  if (window.top !== window) return;
  var now = performance.now.bind(performance);
  var send = window.fetch.bind(window);
  var inScript = 0;
  var lastEnd = 0;
  document.addEventListener('load', function (e) {
    var el = e.target;
    if (!(el instanceof HTMLScriptElement) || !el.src) return;
    var end = now();
    var entry = performance.getEntriesByName(el.src)[0];
    inScript += end - Math.max(lastEnd, entry ? entry.responseEnd : 0);
    lastEnd = end;
  }, true);
  var observer = new MutationObserver(function () {
    var root = document.getElementById('root');
    var first = root && root.firstElementChild;
    if (!first || first.classList.contains('boot')) return;
    var at = now();
    observer.disconnect();
    var base = document.querySelector('meta[name="murva-api-base"]');
    send(base.content + '/__probe', {
      method: 'POST',
      mode: 'no-cors',
      body: JSON.stringify({ script: inScript + (at - lastEnd), render: at }),
    });
  });
  observer.observe(document, { childList: true, subtree: true });
})();
