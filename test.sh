#!/usr/bin/env bash
# Runs every test: native tests (g++ build, then clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, the agent under ThreadSanitizer) and the format check, a short run
# of each fuzz target, the substitute servers' tests, the browser tests of the web client, the
# window tests of the real program (each file on a private loopback and a virtual display of its
# own) and the package check.
#
#   ./test.sh [native] [fuzz] [dev] [web] [desktop] [package]     (all of them when none is named)
#
# Every suite is a set of CTest tests labelled with its name, registered with its wrapping and
# time-outs by the CMake files (tests/native, tests/fuzz, tests/node_tests.cmake): this script
# builds the build folders and runs `ctest -L SUITE` in each. The native builds and the node
# tests run side by side; each step writes build-logs/<step>.log and says when it starts and when
# it is done. Test steps are summed by test case from CTest's JUnit report (scripts/
# test-results.js). At the end: every step's wall and CPU time, the failures, then the line
# "tests: N passed, M failed". Every process it started ends with it, on success, failure or
# interrupt.
set -euo pipefail
cd "$(dirname "$0")"

# The suites are read before anything is installed or built.
suites=(native fuzz dev web desktop package)
groups=("${suites[@]}")
[ "$#" -eq 0 ] || groups=("$@")
for g in "${groups[@]}"; do
  case $g in
    -h | --help)
      echo "usage: ./test.sh [suite...]   suites: ${suites[*]} (all of them when none is named)"
      exit 0
      ;;
  esac
  case " ${suites[*]} " in
    *" $g "*) ;;
    *) echo "test.sh: no suite '$g' (${suites[*]}; --help)" >&2; exit 2 ;;
  esac
done
wanted() { [[ " ${groups[*]} " == *" $1 "* ]]; }

source scripts/setup.sh test

jobs=$(nproc)
log_dir=$PWD/build-logs
rm -rf "$log_dir" build-tmp
mkdir -p "$log_dir" build-tmp
# Temporary files of the tests (homes, browser profiles, displays) stay under a build folder.
export TMPDIR=$PWD/build-tmp
# Builds share compiled objects where their flags agree: the automation builds take all but a
# few of theirs from the g++ build (their debug information then names the folder that compiled
# them first). The cache serves the next run too.
export CCACHE_DIR=$PWD/build-ccache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=4G
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
# Each fuzz target's share of the run (MURVA_FUZZ_SECONDS=600 ./test.sh fuzz fuzzes longer).
fuzz_seconds=${MURVA_FUZZ_SECONDS:-10}

# Every process this run starts carries the mark; whatever is left of them at the end is ended.
run_mark=MURVA_TEST_RUN=$$.$EPOCHSECONDS
export "${run_mark?}"
marked=()
find_marked() {
  marked=()
  local f pid entries
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    mapfile -d '' entries 2>/dev/null <"$f" || continue
    local e
    for e in "${entries[@]}"; do
      if [ "$e" = "$run_mark" ]; then
        marked+=("$pid")
        break
      fi
    done
  done
}
lanes=()
stop_everything() {
  local pid
  for pid in "${lanes[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  find_marked
  [ "${#marked[@]}" -eq 0 ] && return
  kill -TERM "${marked[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    find_marked
    [ "${#marked[@]}" -eq 0 ] && return
    sleep 0.1
  done
  kill -KILL "${marked[@]}" 2>/dev/null || true
}
trap stop_everything EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# step NAME [--report FILE] COMMAND...: runs the command with its output in build-logs/NAME.log
# and notes its wall time, its CPU time (everything it ran) and its exit status beside the log.
# With a report (CTest's JUnit report that the command writes), its sum by test case goes to
# build-logs/NAME.results.
step() {
  local name=$1 report=
  shift
  if [ "$1" = --report ]; then
    report=$2
    shift 2
    mkdir -p "$(dirname "$report")"
    rm -f "$report"
  fi
  (
    echo "== $name: started"
    start=$EPOCHREALTIME
    status=0
    "$@" >"$log_dir/$name.log" 2>&1 </dev/null || status=$?
    if [ -n "$report" ]; then
      node scripts/test-results.js "$report" >"$log_dir/$name.results" 2>>"$log_dir/$name.log" ||
        echo "0 1 0" >"$log_dir/$name.results"
    fi
    times >"$log_dir/$name.cpu"
    echo "$start $EPOCHREALTIME $status" >"$log_dir/$name.time"
    echo "== $name: $(verdict "$name") ($(clock "$(wall_of "$name")") wall)"
    exit "$status"
  )
}
# run_tests NAME FOLDER CTEST-ARGUMENTS...: a step that runs the build folder's CTest tests that
# the arguments select, its JUnit report in FOLDER/test-results/NAME.xml beside the reports of
# the node test files.
run_tests() {
  local name=$1 dir=$2
  shift 2
  step "$name" --report "$PWD/$dir/test-results/$name.xml" ctest --test-dir "$dir" \
    --output-on-failure --no-tests=error --output-junit "$PWD/$dir/test-results/$name.xml" "$@"
}

clock() {  # seconds -> 1m05s
  awk -v s="$1" 'BEGIN { s = int(s + 0.5); printf "%dm%02ds", s / 60, s % 60 }'
}
wall_of() { awk '{ print $2 - $1 }' "$log_dir/$1.time"; }
cpu_of() {  # the second line of `times`: user and system time of the step's (or run's) processes
  sed -n 2p "$log_dir/$1.cpu" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    print t }'
}

# "PASSED FAILED SKIPPED" for a step: a test step's sum by test case; a build counts no test and
# fails as one, and so does a test step that failed with no failed case (CTest found no test).
count() {
  local name=$1 status p=0 f=0 s=0
  status=$(awk '{ print $3 }' "$log_dir/$name.time")
  if [ -f "$log_dir/$name.results" ]; then read -r p f s <"$log_dir/$name.results"; fi
  [ "$status" -eq 0 ] || [ "$f" -gt 0 ] || f=1
  echo "$p $f $s"
}
verdict() {
  local n
  read -r -a n < <(count "$1")
  if [ -f "$log_dir/$1.results" ]; then
    echo "${n[0]} passed, ${n[1]} failed$([ "${n[2]}" -eq 0 ] || echo ", ${n[2]} skipped")"
  elif [ "${n[1]}" -eq 0 ]; then
    echo "built"
  else
    echo "FAILED"
  fi
}

configure() {  # build folder, cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}
build() {  # build folder, target..., then -- and cmake arguments
  local dir=$1 targets=()
  shift
  while [ "$1" != -- ]; do
    targets+=(--target "$1")
    shift
  done
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}
# Line tables are all a backtrace needs; full debug information would cost a third of the g++
# builds' compile time.
gcc=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
clang=(-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14)
# The build folders that only run node's test files build no native test or benchmark.
node_only=(-DMURVA_BUILD_TESTS=OFF -DMURVA_BUILD_BENCHMARKS=OFF)

native_lane() {
  local waiting=()
  if wanted fuzz; then
    # Each target for a short fixed time on its seed corpus, under ASan and UBSan; its own
    # build goes beside the others from the start.
    {
      step build-fuzz build build-fuzz murva_fuzz -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "${clang[@]}" -DMURVA_FUZZ=ON -DMURVA_BUILD_TESTS=OFF -DMURVA_FUZZ_SECONDS="$fuzz_seconds" &&
        run_tests fuzz build-fuzz -L '^fuzz$'
    } &
    waiting+=($!)
  fi
  if wanted native; then
    if step build-gcc build build-gcc all -- -DCMAKE_BUILD_TYPE=RelWithDebInfo "${gcc[@]}"; then
      run_tests ctest-gcc build-gcc -L '^(native|format)$' -j "$jobs" &
      waiting+=($!)
    fi
  fi
  if wanted desktop; then
    # The window tests drive automation builds: one embeds the tests' own web root, one the
    # real web client talking to the substitute service on 18787; the second holds the tests.
    # Their release feed is on the loopback, so no start of theirs reaches outside the machine.
    # Built right after the g++ build, whose objects they reuse, so that their tests run beside
    # the builds that follow.
    local auto=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${gcc[@]}" -DMURVA_AUTOMATION=ON
      -DMURVA_BUILD_TESTS=OFF)
    if step build-auto build build-auto murva -- "${auto[@]}" \
      -DMURVA_WEB_ROOT="$PWD/tests/desktop/webroot" &&
      step build-e2e build build-e2e murva -- "${auto[@]}" -DMURVA_API_BASE=http://127.0.0.1:18787 \
        -DMURVA_NODE_TESTS=desktop; then
      # Several files at once, each with its program, driver and display.
      run_tests desktop build-e2e -L '^desktop$' -j $(((jobs + 2) / 3)) &
      waiting+=($!)
    fi
  fi
  if wanted native; then
    if step build-asan build build-asan all -- -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" \
      -DMURVA_SANITIZE=ON; then
      run_tests ctest-asan build-asan -L '^native$' -j "$jobs" &
      waiting+=($!)
    fi
    # The agent and the session under ThreadSanitizer (pushes from the main thread race the
    # agent's copy of the session): the tsan group of tests/native/groups.cmake.
    if step build-tsan build build-tsan murva_tsan_tests -- -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" \
      -DMURVA_TSAN=ON; then
      run_tests ctest-tsan build-tsan -L '^tsan$' -j "$jobs" &
      waiting+=($!)
    fi
  fi
  if wanted package; then
    # The Debian package as a packager builds it (tests and benchmarks off), from the g++
    # build's compiled objects.
    if step build-package build build-package package -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "${gcc[@]}" "${node_only[@]}" -DMURVA_NODE_TESTS=package; then
      run_tests package build-package -L '^package$' &
      waiting+=($!)
    fi
  fi
  local pid
  for pid in "${waiting[@]}"; do wait "$pid" || true; done
}

node_lane() {
  wanted dev || wanted web || return 0
  # One build folder for both; the browser tests serve the web root as the program embeds it,
  # built by the same script (target murva_web_tests).
  local targets=()
  wanted web && targets=(murva_web_tests)
  if [ "${#targets[@]}" -gt 0 ]; then
    step build-node build build-node "${targets[@]}" -- "${gcc[@]}" "${node_only[@]}" \
      "-DMURVA_NODE_TESTS=dev;web" || return 0
  else
    step build-node configure build-node "${gcc[@]}" "${node_only[@]}" "-DMURVA_NODE_TESTS=dev;web" ||
      return 0
  fi
  if wanted dev; then run_tests dev build-node -L '^dev$' -j "$jobs" || true; fi
  # Every browser test file has a browser and servers of its own, on port 0.
  if wanted web; then run_tests web build-node -L '^web$' -j $(((jobs + 1) / 2)) || true; fi
}

started=$EPOCHREALTIME
set -m  # each lane in a process group of its own, ended as a whole
native_lane &
lanes+=($!)
node_lane &
lanes+=($!)
for pid in "${lanes[@]}"; do wait "$pid" || true; done
set +m
times >"$log_dir/run.cpu"

passed=0
failed=0
skipped=0
printf '\n%-26s %-30s %8s %8s\n' step result wall cpu
for time_file in "$log_dir"/*.time; do
  name=$(basename "$time_file" .time)
  read -r p f s < <(count "$name")
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  printf '%-26s %-30s %8s %8s\n' "$name" "$(verdict "$name")" "$(clock "$(wall_of "$name")")" \
    "$(clock "$(cpu_of "$name")")"
done
printf '%-26s %-30s %8s %8s\n' "whole run" "" \
  "$(clock "$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')")" \
  "$(clock "$(cpu_of run)")"

for time_file in "$log_dir"/*.time; do
  name=$(basename "$time_file" .time)
  read -r p f s < <(count "$name")
  [ "$f" -eq 0 ] && continue
  echo
  echo "-- $name failed; its log is build-logs/$name.log:"
  if [ -f "$log_dir/$name.results" ] && [ "$(wc -l <"$log_dir/$name.results")" -gt 1 ]; then
    tail -n +2 "$log_dir/$name.results" | head -60
  else
    tail -40 "$log_dir/$name.log"
  fi
done

echo
[ "$skipped" -eq 0 ] || echo "skipped: $skipped (each says why in its step's log)"
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
