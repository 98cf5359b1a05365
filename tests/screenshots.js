'use strict';
// Where the browser and window tests leave their pictures: build-screenshots/<suite>/, so a
// test run changes no committed file. scripts/refresh-screenshots.sh sets
// MURVA_REFRESH_SCREENSHOTS=1, and the pictures then replace the committed set under
// tests/<suite>/screenshots/ (the pictures that only some runs take are taken then too).

const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');

const refreshingScreenshots = () => process.env.MURVA_REFRESH_SCREENSHOTS === '1';

// The folder, made if missing; suite is 'web' or 'desktop'.
function screenshotDir(suite) {
  const dir = refreshingScreenshots()
    ? path.join(ROOT, 'tests', suite, 'screenshots')
    : path.join(ROOT, 'build-screenshots', suite);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

module.exports = { screenshotDir, refreshingScreenshots };
