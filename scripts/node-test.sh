#!/usr/bin/env bash
# Runs one file of node tests as a CTest test: its progress goes to the output, its cases'
# results to RESULTS as JUnit XML (what scripts/test-results.js sums). A file that runs longer
# than SECONDS is ended and its unfinished tests count as cancelled. The command after FILE
# (private-net.sh, with-display.sh) wraps node.
#   scripts/node-test.sh RESULTS SECONDS FILE [WRAPPER...]
set -euo pipefail
if [ "$#" -lt 3 ]; then
  echo "usage: scripts/node-test.sh RESULTS SECONDS FILE [WRAPPER...]" >&2
  exit 2
fi
results=$1 seconds=$2 file=$3
shift 3
mkdir -p "$(dirname "$results")"
# Removed before anything else runs, so that a report left by an earlier run never stands for
# this one (a wrapper that fails to start leaves none).
rm -f "$results"
exec "$@" node --test --test-timeout="$((seconds * 1000))" \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=junit --test-reporter-destination="$results" "$file"
