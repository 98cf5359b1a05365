'use strict';
// The ten modules share the page's one scope: what each publishes on it, and that none reads a
// name a later module publishes. Such a read works only while the later module happens to have
// run by the time it is made (at render), and breaks when that module is moved or left out.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useHarness } = require('./harness');
const { SRC } = require('./webroot');
const { compileModule } = require('../../scripts/build-web');

const Babel = require(path.join(__dirname, '../../node_modules/@babel/standalone'));

// In the order index.html loads them: each module and the names it publishes.
const MODULES = [
  [
    'data',
    [
      'STATUS',
      'STEPS',
      'STATUS_GROUPS',
      'fmtINR',
      'api',
      'apiPath',
      'isDesktopApp',
      'desktopGoogleOAuth',
      'useAuth',
      'useStore',
      'useLinkState',
      'useKept',
      'makeActions',
      'UNREACHABLE_TEXT',
      'SESSION_ENDED_TEXT',
      'WAITING_TEXT',
    ],
  ],
  [
    'ui',
    [
      'Ic',
      'Badge',
      'StatusBadge',
      'Pipeline',
      'LineItems',
      'Confidence',
      'ConfidenceRing',
      'Confetti',
      'Drawer',
      'useEscape',
      'useDialogFocus',
      'rowOpens',
      'useGuardedAction',
      'useLoad',
      'useMounted',
      'RejectReasonBox',
      'WaitingNote',
      'ListCutNote',
      'readCount',
      'allDocsCount',
      'DocsLoading',
      'useServiceDoc',
      'DocFrame',
      'DocLink',
      'Toasts',
      'BizAvatar',
      'AppHeader',
      'roleLabel',
      'Tabs',
      'CUSTOMER_STATUS',
      'TimeFilter',
      'withinRange',
      'documentRows',
      'BusinessSelect',
      'PageHead',
      'useDocumentFilters',
      'DocumentList',
      'DebitNoteDesk',
      'RedHint',
      'NotificationSettings',
      'EventHistory',
      'MetaLine',
      'joinIsolated',
      'bidiClosed',
      'Iso',
      'countText',
      'DiffView',
      'fmtEventTime',
      'SlaTimer',
      'EscalateButton',
      'EscalationBadge',
      'useNow',
      'fmtDur',
      'tallyGate',
      'TallyStatusPill',
      'TallyGateBanner',
      'GenerateButton',
      'PostBadge',
      'CNPreview',
    ],
  ],
  ['login', ['LoginScreen', 'Field']],
  ['approval', ['ApprovalLanding']],
  ['brandops', ['BrandOpsApp']],
  ['drive', ['DriveDocs']],
  ['finance', ['FinanceApp', 'EmptyState', 'SampleTag', 'LedgerMapping']],
  ['bexta', ['BextaApp', 'BextaDrawer']],
  ['admin', ['AdminApp']],
  ['app', []],
];

const sourceOf = (name) => fs.readFileSync(path.join(SRC, 'ui', `${name}.jsx`), 'utf8');

// What a module's source reads from the shared scope: every name it uses without declaring
// it, and every window.NAME or window['NAME'] it reads. Also whether its whole text is the one
// closure (a declaration outside it would land in the shared scope unpublished).
function scopeUse(source, file) {
  const reads = new Set();
  let closure = false;
  const collect = ({ types: t }) => ({
    visitor: {
      Program(p) {
        for (const name of Object.keys(p.scope.globals)) reads.add(name);
        const body = p.node.body.filter((s) => !t.isEmptyStatement(s));
        closure =
          body.length === 1 &&
          t.isExpressionStatement(body[0]) &&
          t.isCallExpression(body[0].expression) &&
          t.isFunctionExpression(body[0].expression.callee);
      },
      MemberExpression(p) {
        const { object, property, computed } = p.node;
        if (!t.isIdentifier(object, { name: 'window' }) || p.scope.hasBinding('window')) return;
        const name = computed ? t.isStringLiteral(property) && property.value : property.name;
        const written = p.parentPath.isAssignmentExpression() && p.parentPath.node.left === p.node;
        if (name && !written) reads.add(name);
      },
    },
  });
  Babel.transform(source, { filename: file, plugins: ['syntax-jsx', collect], code: false });
  return { reads, closure };
}

// "module reads NAME of LATER" for every read of a name that a module after it publishes.
function lateReads(sources) {
  const found = [];
  MODULES.forEach(([name], i) => {
    const { reads } = scopeUse(sources[name], `${name}.jsx`);
    for (const [later, published] of MODULES.slice(i + 1)) {
      for (const n of published) if (reads.has(n)) found.push(`${name} reads ${n} of ${later}`);
    }
  });
  return found;
}

// The helpers the compile declares beside a module's closure (its env preset's _objectSpread,
// _typeof, …): they land in the shared scope too, the same text from every module.
function compileHelpers(name) {
  const { code } = compileModule(sourceOf(name), `${name}.jsx`, { minify: false });
  const names = [];
  const collect = ({ types: t }) => ({
    visitor: {
      Program(p) {
        for (const s of p.node.body) {
          if (t.isFunctionDeclaration(s)) names.push(s.id.name);
          if (t.isVariableDeclaration(s)) for (const d of s.declarations) names.push(d.id.name);
        }
      },
    },
  });
  Babel.transform(code, { plugins: [collect], code: false });
  return names;
}

const realSources = () => Object.fromEntries(MODULES.map(([name]) => [name, sourceOf(name)]));

test('index.html loads the modules in the order of the table, and no two publish one name', () => {
  const html = fs.readFileSync(path.join(SRC, 'index.html'), 'utf8');
  const loaded = [...html.matchAll(/<script[^>]* src="\.\/ui\/([\w-]+)\.js"/g)].map((m) => m[1]);
  assert.deepEqual(loaded, MODULES.map(([name]) => name));
  const all = MODULES.flatMap(([, published]) => published);
  assert.deepEqual(all.filter((n, i) => all.indexOf(n) !== i), []);
});

test('every module is one closure and reads no name of a later module', () => {
  const sources = realSources();
  for (const [name] of MODULES) {
    assert.ok(scopeUse(sources[name], `${name}.jsx`).closure, `${name} is one closure`);
  }
  assert.deepEqual(lateReads(sources), []);
});

test('a late read is found in each form a module can make it', () => {
  // Each read planted at the end of module ui's closure.
  const forms = [
    'FinanceApp;',
    'const View = () => <FinanceApp />;',
    'const later = typeof window.FinanceApp;',
    "const later = window['FinanceApp'];",
  ];
  for (const form of forms) {
    const sources = realSources();
    sources.ui = sources.ui.replace(/\}\)\(\);\s*$/, `${form}\n})();\n`);
    assert.deepEqual(lateReads(sources), ['ui reads FinanceApp of finance'], form);
  }
});

const h = useHarness();

test('each module publishes exactly its names on the page', async () => {
  // Every script's new names on the global object, taken as it finishes (its load event comes
  // right after it ran).
  const page = await h.open({
    init: () => {
      window.__published = {};
      const known = new Set(Object.getOwnPropertyNames(window));
      document.addEventListener(
        'load',
        (e) => {
          if (!(e.target instanceof HTMLScriptElement)) return;
          const added = Object.getOwnPropertyNames(window).filter((n) => !known.has(n));
          for (const n of added) known.add(n);
          window.__published[new URL(e.target.src).pathname] = added;
        },
        true,
      );
    },
  });
  await h.until(() => page.evaluate(() => '/ui/app.js' in window.__published));
  const published = await page.evaluate(() => window.__published);
  for (const [name, names] of MODULES) {
    const helpers = new Set(compileHelpers(name));
    const own = published[`/ui/${name}.js`].filter((n) => !helpers.has(n));
    assert.deepEqual(own.sort(), [...names].sort(), name);
  }
});
