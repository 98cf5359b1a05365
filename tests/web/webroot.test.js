'use strict';
// The built web root that the program embeds and every browser test serves: its modules are the
// compile of the current sources, and a build that no longer matches its sources is told apart.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { build, compileModule, staleness } = require('../../scripts/build-web');
const { WEB_ROOT, BUILD, SRC } = require('./webroot');

test('every module in the build is the compile of its current source', { timeout: 120000 }, () => {
  const modules = fs.readdirSync(path.join(SRC, 'ui')).filter((f) => f.endsWith('.jsx'));
  assert.equal(modules.length, 10);
  for (const jsx of modules) {
    const name = jsx.replace(/\.jsx$/, '.js');
    const built = path.join(WEB_ROOT, 'ui', name);
    assert.ok(fs.existsSync(built), `${built} is missing: run "node scripts/build-web.js src build-web"`);
    const { code } = compileModule(fs.readFileSync(path.join(SRC, 'ui', jsx), 'utf8'), `src/ui/${jsx}`);
    assert.ok(
      fs.readFileSync(built, 'utf8') === `${code}\n//# sourceMappingURL=${name}.map\n`,
      `${built} is not the compile of src/ui/${jsx}: rebuild it`,
    );
  }
});

test('a build is told apart from its sources once either changes', { timeout: 120000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(BUILD, 'check-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const src = path.join(work, 'src');
  const out = path.join(work, 'out');
  fs.mkdirSync(path.join(src, 'ui'), { recursive: true });
  fs.writeFileSync(path.join(src, 'index.html'), '<script defer src="./ui/a.js"></script>\n');
  fs.writeFileSync(path.join(src, 'ui', 'a.jsx'), 'const a = <b>one</b>;\n');
  build({ src, out });
  assert.equal(staleness({ src, out }), null);
  // Compiled and minified, the module's top-level name kept (later modules read it from the
  // global object), and a source map that leads back to the module's own text.
  assert.match(fs.readFileSync(path.join(out, 'webroot', 'ui', 'a.js'), 'utf8'), /^"use strict";var a=React\.createElement\("b",null,"one"\);$/m);
  const map = JSON.parse(fs.readFileSync(path.join(out, 'webroot', 'ui', 'a.js.map'), 'utf8'));
  assert.deepEqual([map.sources, map.sourcesContent], [['a.jsx'], ['const a = <b>one</b>;\n']]);

  const cases = [
    ['a module edited', () => fs.writeFileSync(path.join(src, 'ui', 'a.jsx'), 'const a = <b>two</b>;\n'), /ui\/a\.jsx changed/],
    ['a file added', () => fs.writeFileSync(path.join(src, 'extra.css'), 'p {}\n'), /extra\.css is new/],
    ['a file removed', () => fs.rmSync(path.join(src, 'ui', 'a.jsx')), /ui\/a\.jsx is gone/],
    ['the build unfinished', () => fs.rmSync(path.join(out, 'manifest.json')), /no finished build/],
  ];
  for (const [what, change, reason] of cases) {
    build({ src, out });
    change();
    assert.match(String(staleness({ src, out })), reason, what);
    fs.writeFileSync(path.join(src, 'ui', 'a.jsx'), 'const a = <b>one</b>;\n');
    fs.rmSync(path.join(src, 'extra.css'), { force: true });
  }

  build({ src, out, react: 'development' });
  assert.match(String(staleness({ src, out })), /React development builds/);
  // A page naming a file the root lacks, and a module that does not compile, stop the build.
  fs.writeFileSync(path.join(src, 'index.html'), '<script defer src="./ui/b.js"></script>\n');
  assert.throws(() => build({ src, out }), /index\.html names \.\/ui\/b\.js/);
  fs.writeFileSync(path.join(src, 'ui', 'b.jsx'), 'const b = 1;\nfunction B() {\n  return <p>;\n}\n');
  assert.throws(() => build({ src, out }), /ui\/b\.jsx:3:\d+: Unterminated JSX contents/);
});
