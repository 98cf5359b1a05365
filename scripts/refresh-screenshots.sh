#!/usr/bin/env bash
# Takes the committed pictures anew: runs the browser and window tests with their pictures
# written into tests/web/screenshots/ and tests/desktop/screenshots/ (a plain test run leaves
# them under build-screenshots/). Review the change with git diff before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
MURVA_REFRESH_SCREENSHOTS=1 exec ./test.sh web desktop
