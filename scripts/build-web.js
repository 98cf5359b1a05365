'use strict';
// Builds a web root as the program embeds it and the tests serve it, from its source folder:
//   - every *.jsx compiled to a classic script *.js beside it, with the pinned Babel standalone
//     and exactly the presets and plugins its in-page compile gives a text/babel script (so the
//     code is the code that compile ran), then minified with the pinned terser (the page parses
//     and runs half as much script before its first render; top-level names stay as they are,
//     since the modules share the page's global scope), a source map next to it that leads back
//     to the module's source (development builds keep the compile as it is);
//   - every other file copied as it is (the service address placeholder in the HTML is filled
//     later, by the embed step or the test server);
//   - vendor/react.js and vendor/react-dom.js: the pinned React 18 production builds
//     (development builds with --react=development);
//   - fonts/: the latin and latin-ext faces of the two font families, with their stylesheet.
//
//   node scripts/build-web.js SRC OUT [--react=development]
//
// writes OUT/webroot/ and OUT/manifest.json (the options and every file read, by hash, so a
// server can tell when the build is out of date). A compile error ends it with the file, the
// line and the column.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..');
const NODE_MODULES = path.join(REPO, 'node_modules');

const BABEL = '@babel/standalone';
// What Babel standalone's script-tag runner passes for a classic text/babel script.
const BABEL_OPTIONS = {
  presets: ['react', 'env'],
  plugins: ['transform-class-properties', 'transform-object-rest-spread', 'transform-flow-strip-types'],
};

const REACT_BUILDS = {
  production: { 'react.js': 'react/umd/react.production.min.js', 'react-dom.js': 'react-dom/umd/react-dom.production.min.js' },
  development: { 'react.js': 'react/umd/react.development.js', 'react-dom.js': 'react-dom/umd/react-dom.development.js' },
};

// The faces the stylesheet uses (upright only, as the page always asked for).
const FONT_FAMILIES = [
  { pkg: '@fontsource/spectral', weights: [400, 500, 600, 700, 800] },
  { pkg: '@fontsource/hanken-grotesk', weights: [400, 500, 600, 700, 800] },
];
const FONT_SUBSETS = ['latin-ext', 'latin'];

const TERSER = 'terser';
// Names at the top level of a module are left alone (terser's default): another module may read
// them from the global object.
const TERSER_OPTIONS = { compress: { passes: 2 }, mangle: true, toplevel: false };

let babel = null;
let terser = null;

// source: the module's text; file: its name in messages and in the source map; minify: false
// keeps the compile unminified. Gives {code, map}; throws an Error whose message starts with
// "file:line:column".
function compileModule(source, file, { minify = true } = {}) {
  babel ||= require(path.join(NODE_MODULES, BABEL));
  let result;
  try {
    result = babel.transform(source, {
      ...BABEL_OPTIONS,
      filename: file,
      sourceMaps: true,
      sourceFileName: path.basename(file),
    });
  } catch (e) {
    const at = e.loc ? `${file}:${e.loc.line}:${e.loc.column + 1}` : file;
    // Babel's own text starts with the file name and puts "(line:column)" after the reason.
    const reason = String(e.message).replace(/^[^:]*: /, '').replace(/ \(\d+:\d+\)$/m, '');
    throw new Error(`${at}: ${reason}`);
  }
  if (!minify) return { code: result.code, map: JSON.stringify(result.map) };
  terser ||= require(path.join(NODE_MODULES, TERSER));
  const min = terser.minify_sync(result.code, {
    ...TERSER_OPTIONS,
    sourceMap: { content: result.map, includeSources: true },
  });
  return { code: min.code, map: min.map };
}

function compiledName(jsx) {
  return jsx.replace(/\.jsx$/, '.js');
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function filesUnder(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(full));
    else if (entry.isFile() || (entry.isSymbolicLink() && fs.statSync(full).isFile())) out.push(full);
  }
  return out.sort();
}

function fontFiles({ pkg, weights }) {
  const dir = path.join(NODE_MODULES, pkg);
  const faces = [];
  for (const weight of weights) {
    const sheet = path.join(dir, `${weight}.css`);
    const text = fs.readFileSync(sheet, 'utf8');
    for (const subset of FONT_SUBSETS) {
      // Each face of the package's sheet follows a comment naming it.
      const name = `${path.basename(pkg)}-${subset}-${weight}-normal`;
      const m = new RegExp(`/\\* ${name} \\*/\\s*(@font-face\\s*\\{[^}]*\\})`).exec(text);
      if (!m) throw new Error(`${sheet}: no face ${name}`);
      faces.push({ name, rule: m[1], woff2: path.join(dir, 'files', `${name}.woff2`) });
    }
  }
  return { sheets: weights.map((w) => path.join(dir, `${w}.css`)), license: path.join(dir, 'LICENSE'), faces };
}

// Every file the build reads, for the manifest: the sources, the libraries and this script.
function inputsOf(src, react) {
  const files = [
    __filename,
    path.join(NODE_MODULES, BABEL, 'package.json'),
    path.join(NODE_MODULES, TERSER, 'package.json'),
    ...filesUnder(src),
    ...Object.values(REACT_BUILDS[react]).map((f) => path.join(NODE_MODULES, f)),
  ];
  for (const family of FONT_FAMILIES) {
    const f = fontFiles(family);
    files.push(...f.sheets, f.license, ...f.faces.map((face) => face.woff2));
  }
  const inputs = {};
  for (const file of files) inputs[path.relative(REPO, file)] = sha256(file);
  return inputs;
}

function manifestOf(src, react) {
  return { src: path.relative(REPO, path.resolve(src)), react, inputs: inputsOf(src, react) };
}

function fontSheet() {
  const lines = ['/* Generated by scripts/build-web.js from the font packages; served from the app itself. */'];
  for (const family of FONT_FAMILIES) {
    for (const face of fontFiles(family).faces) {
      const rule = face.rule.replace(/src:[^;]*;/, `src: url(./${face.name}.woff2) format('woff2');`);
      lines.push(`/* ${face.name} */`, rule);
    }
  }
  return lines.join('\n') + '\n';
}

function write(file, data) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

// Every local script and stylesheet an HTML page names must be in the web root.
function checkReferences(root) {
  for (const page of filesUnder(root).filter((f) => f.endsWith('.html'))) {
    const html = fs.readFileSync(page, 'utf8');
    for (const m of html.matchAll(/<(?:script|link)\b[^>]*?\b(?:src|href)="(\.?\/[^"]*)"/g)) {
      const target = path.join(m[1].startsWith('/') ? root : path.dirname(page), m[1]);
      if (!fs.existsSync(target)) {
        throw new Error(`${path.relative(root, page)} names ${m[1]}, which the web root does not have`);
      }
    }
  }
}

function build({ src, out, react = 'production' }) {
  if (!REACT_BUILDS[react]) throw new Error(`--react must be production or development, not ${react}`);
  src = path.resolve(src);
  const root = path.join(out, 'webroot');
  fs.rmSync(root, { recursive: true, force: true });
  fs.rmSync(path.join(out, 'manifest.json'), { force: true });
  for (const file of filesUnder(src)) {
    const key = path.relative(src, file);
    if (key.endsWith('.jsx')) {
      const { code, map } = compileModule(fs.readFileSync(file, 'utf8'), path.relative(REPO, file), {
        minify: react === 'production',
      });
      const name = compiledName(key);
      write(path.join(root, name), `${code}\n//# sourceMappingURL=${path.basename(name)}.map\n`);
      write(path.join(root, `${name}.map`), map);
    } else {
      write(path.join(root, key), fs.readFileSync(file));
    }
  }
  for (const [name, file] of Object.entries(REACT_BUILDS[react])) {
    write(path.join(root, 'vendor', name), fs.readFileSync(path.join(NODE_MODULES, file)));
  }
  write(path.join(root, 'fonts', 'fonts.css'), fontSheet());
  for (const family of FONT_FAMILIES) {
    const f = fontFiles(family);
    write(path.join(root, 'fonts', `LICENSE-${path.basename(family.pkg)}.txt`), fs.readFileSync(f.license));
    for (const face of f.faces) write(path.join(root, 'fonts', `${face.name}.woff2`), fs.readFileSync(face.woff2));
  }
  checkReferences(root);
  // Written last: a build that stopped half-way has no manifest and counts as missing.
  write(path.join(out, 'manifest.json'), JSON.stringify(manifestOf(src, react), null, 1) + '\n');
}

// Why the build in OUT does not match the current sources of SRC as a production build, or
// null when it does.
function staleness({ src, out }) {
  const file = path.join(out, 'manifest.json');
  let built;
  try {
    built = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return `${out} holds no finished build`;
  }
  const want = manifestOf(src, 'production');
  if (built.src !== want.src) return `${out} was built from ${built.src}, not ${want.src}`;
  if (built.react !== want.react) return `${out} carries the React ${built.react} builds`;
  for (const name of new Set([...Object.keys(built.inputs), ...Object.keys(want.inputs)])) {
    if (built.inputs[name] !== want.inputs[name]) {
      return `${name} ${!(name in want.inputs) ? 'is gone' : !(name in built.inputs) ? 'is new' : 'changed'} since ${out} was built`;
    }
  }
  return null;
}

if (require.main === module) {
  const args = process.argv.slice(2);
  const flags = args.filter((a) => a.startsWith('--'));
  const [src, out] = args.filter((a) => !a.startsWith('--'));
  const react = (flags.find((f) => f.startsWith('--react=')) || '--react=production').slice(8);
  if (!src || !out || flags.some((f) => !f.startsWith('--react='))) {
    console.error('usage: node scripts/build-web.js SRC OUT [--react=development]');
    process.exit(2);
  }
  try {
    build({ src, out, react });
  } catch (e) {
    console.error(`build-web: ${e.message}`);
    process.exit(1);
  }
}

module.exports = { compileModule, compiledName, build, staleness };
