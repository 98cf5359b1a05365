#!/usr/bin/env bash
# Runs one libFuzzer target as a CTest test for a bounded time on a scratch copy of its seeds,
# so the committed corpus stays small. Fails when the target crashes, leaks, hangs or breaks one
# of its checks; the inputs that did it are kept in CRASHES.
#   tests/fuzz/fuzz-target.sh PROGRAM SEEDS SECONDS WORK CRASHES
set -uo pipefail
if [ "$#" -ne 5 ]; then
  echo "usage: tests/fuzz/fuzz-target.sh PROGRAM SEEDS SECONDS WORK CRASHES" >&2
  exit 2
fi
program=$1 seeds=$2 seconds=$3 work=$4 crashes=$5
rm -rf "$work" "$crashes"
mkdir -p "$work/corpus" "$crashes"
if [ -d "$seeds" ]; then cp "$seeds"/* "$work/corpus/"; fi
# A run of over ten seconds on one input counts as a hang.
if "$program" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$crashes/" \
  "$work/corpus" >"$work/fuzz.log" 2>&1; then
  echo "fuzz $(basename "$program"): passed ($(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/fuzz.log") runs)"
  rm -rf "$work"
  exit 0
fi
echo "fuzz $(basename "$program"): FAILED, input kept in $crashes"
grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$work/fuzz.log" | head -5 | sed 's/^/  /'
echo "  the whole log: $work/fuzz.log"
exit 1
