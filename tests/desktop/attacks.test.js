// Attacks on the window's bridge, each with the outcome that keeps it sound: the main frame
// shows only the app, answers and events reach only the page that asked, page code never
// learns the secret, no frame has a handler, every call settles, popups have no bridge, and
// the update check stays on this machine.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { launch, AUTO_SERVICE_PORT } = require('./driver');

// The automation build's release feed (the window tests run on a private loopback).
const FEED_PORT = 18789;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback server that records every request (path and body size), on the service's port so
// that the request commands reach it. /slow?ms=N answers after N ms; the foreign documents of
// the attacks report to /report?what=... .
function recorder() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let size = 0;
    let body = '';
    req.on('data', (d) => {
      size += d.length;
      if (body.length < 4096) body += d;
    });
    req.on('end', () => {
      const entry = { path: req.url, size, body, answered: false };
      seen.push(entry);
      const ms = Number(new URL(req.url, 'http://x').searchParams.get('ms') || 0);
      setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
        res.end(String(size));
        entry.answered = true;
      }, ms);
    });
  });
  return new Promise((resolve) => {
    server.listen(AUTO_SERVICE_PORT, '127.0.0.1', () => {
      resolve({
        seen,
        url: `http://127.0.0.1:${server.address().port}`,
        paths: (prefix) => seen.filter((e) => e.path.startsWith(prefix)),
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A document that takes the bridge's place: whatever the native side hands to
// __NATIVE_IPC__ there is reported to the recorder.
const spy = (rec, tag) => `<p>spy</p><script>
  function report(what, args) {
    fetch(${JSON.stringify(rec)} + '/report?what=' + what + '&tag=${tag}',
      { method: 'POST', mode: 'no-cors', body: JSON.stringify(args || []) });
  }
  window.__NATIVE_IPC__ = {
    answer: function () { report('answer', [].slice.call(arguments)); },
    event: function () { report('event', [].slice.call(arguments)); }
  };
  report('loaded');
<\/script>`;

test('attacks on the bridge', async (t) => {
  const rec = await recorder();
  const app = await launch();
  t.after(async () => {
    try {
      await app.quit();
    } finally {
      await rec.close();
    }
  });

  // The start page with a working bridge, however the window got there.
  const backOnTheApp = () =>
    waitFor(async () => {
      try {
        if (!/^murva:\/\/localhost\//.test(await app.url())) return false;
        return (await app.run(`() => __NATIVE__.core.invoke('tally_reachable', { port: 1 })`)) === false;
      } catch {
        return false;
      }
    }, 'the app page with its bridge');
  const home = async () => {
    await app.navigate('index.html');
    await backOnTheApp();
  };

  await t.test('the main frame never keeps a document of another origin', async (t2) => {
    const cases = [
      { name: 'about:blank', target: `() => 'about:blank'` },
      {
        name: 'an object URL of a document the page made (blob:murva://localhost/…)',
        target: `(spy) => URL.createObjectURL(new Blob([spy], { type: 'text/html' }))`,
      },
      {
        name: 'an opaque document made by a sandboxed frame (blob:null/…)',
        sandboxed: true,
      },
      { name: 'a data: document', target: `(spy) => 'data:text/html,' + encodeURIComponent(spy)` },
      { name: 'another host', target: `() => ${JSON.stringify(rec.url + '/elsewhere')}` },
    ];
    for (const [i, c] of cases.entries()) {
      await t2.test(c.name, async () => {
        await home();
        const tag = `nav${i}`;
        // A slow call is outstanding when the main frame is sent away; its answer and the
        // agent's events (every 1.5 s) would reach whatever document took the page's place.
        // The frame leaves only once the call has reached the server: a busy machine may not
        // have sent it yet, and a page that is gone sends nothing.
        const slow = `${rec.url}/slow?ms=4000&tag=${tag}`;
        await app.run(`(slow) => {
          __NATIVE__.core.invoke('api_fetch', { method: 'GET', url: slow, headers: {} }).catch(() => {});
        }`, slow);
        await waitFor(() => rec.paths(slow.slice(rec.url.length)).length > 0, 'the slow call to arrive');
        await app.run(`(spy, sandboxed, target) => {
          if (sandboxed) {
            const f = document.createElement('iframe');
            f.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
            f.srcdoc = '<script>top.location = URL.createObjectURL(new Blob([' +
              JSON.stringify(spy).split('</').join('<\\\\/') + '], { type: "text/html" }));<\\/script>';
            document.body.appendChild(f);
          } else {
            const address = eval('(' + target + ')')(spy);
            setTimeout(() => { location.href = address; }, 0);
          }
        }`, spy(rec.url, tag), !!c.sandboxed, c.target || '');
        await waitFor(() => rec.paths(slow.slice(rec.url.length)).some((e) => e.answered), 'the slow answer');
        await sleep(2000);
        const leaked = rec.paths('/report?what=').filter((e) => e.path.includes(`tag=${tag}`) &&
          !e.path.startsWith('/report?what=loaded'));
        assert.deepEqual(leaked.map((e) => `${e.path} ${e.body}`), []);
        assert.deepEqual(rec.paths('/elsewhere'), []);
        await backOnTheApp();
      });
    }
  });

  await t.test('page code never learns the secret, and a stolen one dies with its page', async () => {
    await home();
    // Every function the page can replace or hook records what passes through it while the
    // bridge is used; long hex runs in there are candidate secrets.
    const candidates = await app.run(`async () => {
      const seen = [];
      let busy = false;
      const note = (v) => {
        if (typeof v === 'string') seen.push(v);
        else if (v && (typeof v === 'object' || typeof v === 'function')) {
          try { for (const k of Object.keys(v)) if (typeof v[k] === 'string') seen.push(k + '=' + v[k]); } catch (e) {}
        }
      };
      const apply = Reflect.apply;
      const wrap = (owner, name) => {
        const original = owner[name];
        if (typeof original !== 'function') return;
        owner[name] = function () {
          'use strict';
          const args = [...arguments];
          if (!busy) {
            busy = true;
            try { note(this); args.forEach(note); } finally { busy = false; }
          }
          return apply(original, this, args);
        };
      };
      Object.defineProperty(Object.prototype, 'toJSON', {
        configurable: true,
        value: function () { if (!busy) { busy = true; try { note(this); } finally { busy = false; } } return this; },
      });
      wrap(JSON, 'stringify');
      wrap(JSON, 'parse');
      for (const name of ['concat', 'slice', 'substring', 'replace', 'split', 'charAt', 'indexOf', 'toString'])
        wrap(String.prototype, name);
      for (const name of ['join', 'push', 'map', 'slice'])
        wrap(Array.prototype, name);
      for (const name of ['call', 'apply', 'bind', 'toString'])
        wrap(Function.prototype, name);
      wrap(Promise.prototype, 'then');
      wrap(Promise, 'reject');
      wrap(Map.prototype, 'get');
      wrap(Map.prototype, 'set');
      wrap(MessagePort.prototype, 'postMessage');
      wrap(EventTarget.prototype, 'dispatchEvent');
      wrap(EventTarget.prototype, 'addEventListener');
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murva;
      try { wrap(handler, 'postMessage'); } catch (e) {}
      try { wrap(Object.getPrototypeOf(handler), 'postMessage'); } catch (e) {}

      await __NATIVE__.core.invoke('tally_reachable', { port: 1 });
      await __NATIVE__.core.invoke('tally_companies_json', { nested: { a: ['b'] } }).catch(() => {});
      await __NATIVE__.event.listen('murva://presence', () => {});
      await __NATIVE__.core.invoke('no_such_command').catch(() => {});
      note(Function.prototype.toString.call(__NATIVE__.core.invoke));
      note(Function.prototype.toString.call(__NATIVE__.event.listen));
      delete Object.prototype.toJSON;
      const found = new Set();
      for (const s of seen) for (const m of s.match(/[0-9a-f]{32,}/g) || []) found.add(m);
      return [...found];
    }`);

    // An opaque frame posts a forged api_fetch with each candidate, in this page and in the
    // next one, in the bridge's message forms.
    const forge = (when) => app.run(`(candidates, address) => new Promise((resolve) => {
      const args = { method: 'GET', url: address, headers: {} };
      const texts = [];
      for (const s of candidates) {
        texts.push(JSON.stringify({ s, n: 'x', id: 1, cmd: 'api_fetch', args }));
        texts.push(s + JSON.stringify(['api_fetch', args]));
      }
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-scripts');
      f.srcdoc = '<script>var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murva; ' +
        'if (h) ' + JSON.stringify(texts) + '.forEach(function (t) { h.postMessage(t); });' +
        'parent.postMessage("posted", "*");<\\/script>';
      addEventListener('message', () => resolve(true));
      document.body.appendChild(f);
    })`, candidates, `${rec.url}/forged?${when}`);
    await forge('same-page');
    await home();
    await forge('after-reload');
    await sleep(1000);
    assert.deepEqual(rec.paths('/forged'), []);
    assert.deepEqual(candidates, []);
  });

  await t.test('page code that hooks the DOM never reaches the bridge\'s node, the wire or another caller\'s call', async () => {
    await home();
    // Another caller's call goes while page code watches every getter and method the crossing
    // could pass through (the node's data, events and their targets, window.event, listeners,
    // a `then` on every object, which a promise's resolution reads at once), and asks for the
    // node itself and offers one of its own. It sees no Text node, no text in the bridge's wire
    // forms and nothing of the call; every call still settles.
    const seen = await app.run(`async (marked) => {
      const invoke = __NATIVE__.core.invoke;
      const nodes = [];
      const texts = [];
      let busy = false;
      const note = (v) => {
        if (busy) return;
        busy = true;
        try {
          if (typeof v === 'string') texts.push(v);
          else if (v instanceof CharacterData) nodes.push(v);
          else if (v instanceof Event) {
            for (const k of ['target', 'currentTarget', 'relatedTarget']) if (v[k] instanceof Node) nodes.push(v[k]);
          }
        } finally {
          busy = false;
        }
      };
      const apply = Reflect.apply;
      const hookMethod = (owner, name) => {
        const original = owner[name];
        owner[name] = function () {
          note(this);
          for (const a of arguments) note(a);
          const out = apply(original, this, arguments);
          note(out);
          return out;
        };
      };
      const hookGetter = (owner, name) => {
        let d;
        for (let o = owner; o && !d; o = Object.getPrototypeOf(o)) d = Object.getOwnPropertyDescriptor(o, name);
        if (!d || !d.get) throw new Error('no getter ' + name);
        Object.defineProperty(owner, name, {
          configurable: true,
          get() { note(this); const v = apply(d.get, this, []); note(v); return v; },
          set: d.set && function (v) { note(this); note(v); apply(d.set, this, [v]); },
        });
      };
      hookGetter(CharacterData.prototype, 'data');
      hookGetter(Node.prototype, 'textContent');
      hookGetter(Node.prototype, 'nodeValue');
      for (const name of ['target', 'currentTarget', 'srcElement']) hookGetter(Event.prototype, name);
      hookGetter(MouseEvent.prototype, 'relatedTarget');
      hookGetter(window, 'event');
      for (const name of ['dispatchEvent', 'addEventListener', 'removeEventListener']) hookMethod(EventTarget.prototype, name);
      hookMethod(Event.prototype, 'composedPath');
      hookMethod(Event.prototype, 'preventDefault');
      hookMethod(window, 'queueMicrotask');
      hookMethod(JSON, 'parse');
      hookMethod(JSON, 'stringify');
      Object.defineProperty(Object.prototype, 'then', {
        configurable: true,
        get() { note(window.event); note(this); return undefined; },
      });
      for (const type of ['murva-call', 'murva-answer', 'murva-bridge-node'])
        window.addEventListener(type, (e) => note(e), true);
      // The page asks for the node as the page half does, and offers a node of its own.
      window.addEventListener('murva-bridge-node', (e) => note(e));
      window.dispatchEvent(new Event('murva-bridge-ask'));
      const own = document.createTextNode('');
      let ownCalls = 0;
      own.addEventListener('murva-call', () => { ownCalls++; });
      window.dispatchEvent(new MouseEvent('murva-bridge-node', { relatedTarget: own, cancelable: true }));

      const settled = [];
      settled.push(await invoke('api_fetch', { method: 'GET', url: marked, headers: {} }).then((r) => r.status));
      settled.push(await invoke('tally_reachable', { port: 1 }));
      settled.push(await __NATIVE__.event.listen('murva://presence', () => {}).then((u) => typeof u));
      await new Promise((r) => setTimeout(r, 2000));  // the agent's presence events meanwhile
      delete Object.prototype.then;
      const wire = texts.filter((t) => /^(a\\d+( |$)|\\d+ \\[|e\\[)/.test(t));
      return { nodes: nodes.filter((n) => n !== own).length, ownCalls, wire: wire.slice(0, 5),
               marked: texts.filter((t) => t.includes('other-caller')).slice(0, 5), settled };
    }`, `${rec.url}/other-caller-call`);
    assert.deepEqual(seen, { nodes: 0, ownCalls: 0, wire: [], marked: [], settled: [200, false, 'function'] });
  });

  await t.test('no frame has a handler to post to, whatever it holds', async () => {
    await home();
    // Each frame looks for the handler in its own window and, where the origin lets it, in the
    // page's; asks for the bridge's node there as the page half does; and posts a forged
    // api_fetch with a secret-shaped text through everything it found.
    const frameScript = (tag) => `<script>
      var found = [];
      var secret = '${'ab'.repeat(32)}';
      var call = secret + JSON.stringify(['api_fetch', { method: 'GET', url: ${JSON.stringify(rec.url)} + '/forged?${tag}', headers: {} }]);
      function look(w, where) {
        try {
          var h = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.murva;
          if (h) { found.push(where + ' handler'); h.postMessage(call); }
        } catch (e) {}
        try {
          w.addEventListener('murva-bridge-node', function (e) {
            var node = e.relatedTarget;
            if (!node) return;
            found.push(where + ' node');
            node.data = '1 ' + call.slice(64);
            node.dispatchEvent(new Event('murva-call'));
          });
          w.dispatchEvent(new Event('murva-bridge-ask'));
        } catch (e) {}
      }
      look(window, 'own');
      look(parent, 'page');
      setTimeout(function () { parent.postMessage({ tag: '${tag}', found: found }, '*'); }, 300);
    <\/script>`;
    const reports = await app.run(`(frames) => new Promise((resolve) => {
      const got = {};
      addEventListener('message', (e) => {
        if (e.data && e.data.tag) got[e.data.tag] = e.data.found;
        if (Object.keys(got).length === frames.length) resolve(got);
      });
      for (const [tag, how, doc] of frames) {
        const f = document.createElement('iframe');
        if (how.includes('sandboxed')) f.setAttribute('sandbox', 'allow-scripts');
        if (how.includes('srcdoc')) f.srcdoc = doc;
        else f.src = URL.createObjectURL(new Blob([doc], { type: 'text/html' }));
        document.body.appendChild(f);
      }
      setTimeout(() => resolve(got), 10000);
    })`, [
      ['sandboxed-srcdoc', 'sandboxed srcdoc', frameScript('sandboxed-srcdoc')],
      ['srcdoc', 'srcdoc', frameScript('srcdoc')],
      ['sandboxed-blob', 'sandboxed blob', frameScript('sandboxed-blob')],
      ['blob', 'blob', frameScript('blob')],
    ]);
    assert.deepEqual(reports, { 'sandboxed-srcdoc': [], srcdoc: [], 'sandboxed-blob': [], blob: [] });
    // The page's own world has no handler either, and its bridge still works.
    assert.equal(await app.run(`() => typeof (window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.murva)`), 'undefined');
    assert.equal(await app.run(`() => __NATIVE__.core.invoke('tally_reachable', { port: 1 })`), false);
    await sleep(500);
    assert.deepEqual(rec.paths('/forged'), []);
  });

  await t.test('arguments that cannot be sent or read reject the call with a clear text', async () => {
    await home();
    const cases = [
      ['api_fetch', `{ method: 'GET', url: 'http://127.0.0.1:9/\\ud800', headers: {} }`, /^invalid argument text: lone surrogate$/],
      ['tally_dispatch', `{ xml: '\\udc00<ENVELOPE/>' }`, /^invalid argument text: lone surrogate$/],
      ['\\ud800', `{}`, /^invalid argument text: lone surrogate$/],
      ['api_fetch', `{ method: 'GET', url: 'http://127.0.0.1:9/', headers: {}, n: 10n }`, /^invalid argument text: .*BigInt/],
      ['api_fetch', `(() => { const a = {}; a.self = a; return a; })()`, /^invalid argument text: .+/],
      ['api_fetch', `{ toJSON() { throw new Error('no text'); } }`, /^invalid argument text: no text$/],
    ];
    const outcomes = await app.run(`async (cases) => {
      const out = [];
      for (const [name, args] of cases) {
        const call = __NATIVE__.core.invoke(eval("'" + name + "'"), eval('(' + args + ')'));
        out.push(await Promise.race([
          call.then((v) => ({ resolved: v }), (e) => ({ type: typeof e, text: e })),
          new Promise((r) => setTimeout(() => r({ hung: true }), 10000)),
        ]));
      }
      return out;
    }`, cases.map(([name, args]) => [name, args]));
    for (const [i, [name, args, text]] of cases.entries()) {
      assert.equal(outcomes[i].type, 'string', `${name} ${args}: ${JSON.stringify(outcomes[i])}`);
      assert.match(outcomes[i].text, text, `${name} ${args}`);
    }
  });

  await t.test('deep messages from a frame without the secret do not hold up the page', async () => {
    await home();
    const outcome = await app.run(`() => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-scripts');
      f.srcdoc = '<script>var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murva;' +
        'var deep = "[".repeat(1000000) + "]".repeat(1000000);' +
        'for (var i = 0; h && i < 40; i++) h.postMessage(deep);' +
        'parent.postMessage("posted", "*");<\\/script>';
      addEventListener('message', () => {
        Promise.race([
          __NATIVE__.core.invoke('tally_reachable', { port: 1 }),
          new Promise((r) => setTimeout(() => r('held up'), 5000)),
        ]).then(resolve);
      });
      document.body.appendChild(f);
    })`);
    assert.equal(outcome, false);
  });

  await t.test('a 64 MiB file still goes up in one call', async () => {
    await home();
    const answer = await app.run(`async (url) => {
      const bytes = new Uint8Array(64 << 20);
      for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 0xff;
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      const r = await __NATIVE__.core.invoke('api_multipart', { method: 'POST', url, headers: {},
        parts: [{ kind: 'file', name: 'file', filename: 'big.bin', mime: 'application/octet-stream', data_b64: btoa(text) }] });
      return { status: r.status, body: atob(r.body_b64) };
    }`, `${rec.url}/upload`);
    assert.equal(answer.status, 200);
    const size = Number(answer.body);
    assert.ok(size > 64 << 20 && size < (64 << 20) + 4096, `${size} bytes arrived`);
  });

  await t.test('popups never get the bridge', async () => {
    await home();
    await app.run(`(rec) => {
      const button = document.createElement('button');
      button.id = 'open-blank';
      button.textContent = 'open';
      button.onclick = () => { window.popup = window.open('about:blank'); };
      document.body.appendChild(button);
      const doc = '<p>made by the page</p><script>var h = window.webkit && window.webkit.messageHandlers;' +
        'fetch(' + JSON.stringify(rec + '/opened') + ' + "?handler=" + typeof (h && h.murva) +' +
        '"&native=" + typeof window.__NATIVE__, { mode: "no-cors" });<\\/script>';
      const a = document.createElement('a');
      a.id = 'open-document';
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.textContent = 'document';
      a.href = URL.createObjectURL(new Blob([doc], { type: 'text/html' }));
      document.body.appendChild(a);
    }`, rec.url);

    // An about:blank popup sent to the app's origin.
    await app.click('#open-blank');
    const blank = await app.run(`async () => {
      const w = window.popup;
      if (!w) return { opened: false };
      w.location = 'murva://localhost/index.html';
      await new Promise((r) => setTimeout(r, 1500));
      const h = w.webkit && w.webkit.messageHandlers;
      return { opened: true, native: typeof w.__NATIVE__, handler: typeof (h && h.murva) };
    }`);
    if (blank.opened) assert.deepEqual(blank, { opened: true, native: 'undefined', handler: 'undefined' });

    // A document the page made, asked for in a window of its own: one that could run script is
    // saved instead (links.test.js), so nothing of it runs.
    await app.click('#open-document');
    await sleep(2000);
    assert.deepEqual(rec.paths('/opened'), []);
  });

  await t.test('reloads with calls outstanding: every load is answered, and only its own calls', async () => {
    await app.run(`() => sessionStorage.clear()`);
    await app.navigate(`reload.html?loads=20&slow=${encodeURIComponent(`${rec.url}/slow?ms=300&tag=reload`)}`);
    await waitFor(async () => {
      try {
        return await app.run(`() => window.done === true`);
      } catch {
        return false;
      }
    }, 'the last load', 30000);
    const log = await app.run(`() => JSON.parse(sessionStorage.getItem('log'))`);
    const expected = [];
    for (let n = 1; n <= 20; n++) expected.push(`${n} answered false`);
    expected.push('20 slow 200');
    assert.deepEqual(log, expected);
  });
});

test('an automation build checks its release feed on this machine', async () => {
  const asked = [];
  const feed = http.createServer((req, res) => {
    asked.push(req.url);
    res.writeHead(204);
    res.end();
  });
  await new Promise((r) => feed.listen(FEED_PORT, '127.0.0.1', r));
  const app = await launch();
  try {
    await waitFor(() => asked.length > 0, 'the update check');
    assert.deepEqual(asked, ['/latest.json']);
  } finally {
    await app.quit();
    await new Promise((r) => feed.close(r));
  }
});
