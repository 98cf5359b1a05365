#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for a bounded time (seconds, first
# argument, default 60) on a scratch copy of its seeds, so the committed corpus stays small.
# Fails when any target crashes, leaks, hangs or breaks one of its checks; the inputs that did
# it are kept under build-fuzz/crashes/<target>/.
set -uo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
jobs=${JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DMURVA_FUZZ=ON -DMURVA_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" --target murva_fuzz -j "$jobs" || exit 1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" _fuzz.cpp)
  seeds=$root/tests/fuzz/corpus/$target
  crashes=$build/crashes/$target
  work=$scratch/$target
  rm -rf "$crashes"
  mkdir -p "$work" "$crashes"
  if [ -d "$seeds" ]; then cp "$seeds"/* "$work"/; fi
  # A run of over ten seconds on one input counts as a hang.
  if "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
    -artifact_prefix="$crashes/" "$work" >"$work.log" 2>&1; then
    echo "fuzz $target: passed ($(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work.log") runs)"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAILED, input kept in $crashes"
    grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$work.log" | head -5 | sed 's/^/  /'
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
