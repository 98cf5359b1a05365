#!/usr/bin/env bash
# Runs every test: native tests (g++ build, then clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, the agent under ThreadSanitizer), a short run of each fuzz target,
# the substitute servers' tests, the browser tests of the web client and the window tests of the
# real program, each window-test file on a private loopback and a virtual display of its own.
#
#   ./test.sh [native] [fuzz] [dev] [web] [desktop] [package]     (all of them when none is named)
#
# package builds the Debian package and checks its desktop entry, software-centre entry and
# files. The native builds and the node tests run side by side; each step writes
# build-logs/<step>.log and says when it starts and when it is done. At the end: every step's
# wall and CPU time, the failures, then the line "tests: N passed, M failed". Every process it
# started ends with it, on success, failure or interrupt.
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
# Each target's share of the run; tests/fuzz/run.sh SECONDS fuzzes longer (see README).
fuzz_seconds=${MURVA_FUZZ_SECONDS:-10}
# The longest a test file may take before it is ended and counted as failed.
dev_file_timeout=120000
file_timeout=600000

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

# step NAME COMMAND...: runs the command with its output in build-logs/NAME.log and notes its
# wall time, its CPU time (everything it ran) and its exit status beside the log.
step() {
  local name=$1
  shift
  (
    echo "== $name: started"
    start=$EPOCHREALTIME
    status=0
    "$@" >"$log_dir/$name.log" 2>&1 </dev/null || status=$?
    times >"$log_dir/$name.cpu"
    echo "$start $EPOCHREALTIME $status" >"$log_dir/$name.time"
    echo "== $name: $(verdict "$name") ($(clock "$(wall_of "$name")") wall)"
    exit "$status"
  )
}

clock() {  # seconds -> 1m05s
  awk -v s="$1" 'BEGIN { s = int(s + 0.5); printf "%dm%02ds", s / 60, s % 60 }'
}
wall_of() { awk '{ print $2 - $1 }' "$log_dir/$1.time"; }
cpu_of() {  # the second line of `times`: user and system time of the step's processes
  sed -n 2p "$log_dir/$1.cpu" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    print t }'
}

# "P F" for a step's log: ctest's summary, node's, the fuzz script's; a build counts no test
# and fails as one.
count() {
  local name=$1 log=$log_dir/$1.log status line
  status=$(awk '{ print $3 }' "$log_dir/$name.time")
  case $name in
    ctest-*)
      line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
      if [ -n "$line" ]; then
        echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/' |
          awk '{ print $1 - $2, $2 }'
      else
        echo "0 1"
      fi
      ;;
    fuzz)
      line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true)
      if [ -n "$line" ]; then echo "$line" | awk '{ print $2, $4 }'; else echo "0 1"; fi
      ;;
    dev | web | package | desktop-*)
      # A file ended by its time-out is "cancelled": it counts as failed.
      local p f c
      p=$(grep -E '^# pass [0-9]+' "$log" | tail -1 | awk '{ print $3 }')
      f=$(grep -E '^# fail [0-9]+' "$log" | tail -1 | awk '{ print $3 }')
      c=$(grep -E '^# cancelled [0-9]+' "$log" | tail -1 | awk '{ print $3 }')
      if [ -z "$p" ]; then echo "0 1"; else echo "$p $((${f:-0} + ${c:-0}))"; fi
      ;;
    *)
      if [ "$status" -eq 0 ]; then echo "0 0"; else echo "0 1"; fi
      ;;
  esac
}
verdict() {
  local n
  read -r -a n < <(count "$1")
  case $1 in
    ctest-* | fuzz | dev | web | package | desktop-*) echo "${n[0]} passed, ${n[1]} failed" ;;
    *) [ "${n[1]}" -eq 0 ] && echo "built" || echo "FAILED" ;;
  esac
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

native_lane() {
  local waiting=()
  if wanted fuzz; then
    # Each target for a short fixed time on its seed corpus, under ASan and UBSan; its own
    # build goes beside the others from the start.
    step fuzz tests/fuzz/run.sh "$fuzz_seconds" &
    waiting+=($!)
  fi
  if wanted native; then
    if step build-gcc build build-gcc all -- -DCMAKE_BUILD_TYPE=RelWithDebInfo "${gcc[@]}"; then
      step ctest-gcc ctest --test-dir build-gcc --output-on-failure -j "$jobs" &
      waiting+=($!)
    fi
  fi
  if wanted desktop; then
    # The window tests drive automation builds: one embeds the tests' own web root, one the
    # real web client talking to the substitute service on 18787. Their release feed is on the
    # loopback, so no start of theirs reaches outside the machine. Built right after the g++
    # build, whose objects they reuse, so that their tests run beside the builds that follow.
    local auto=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${gcc[@]}" -DMURVA_AUTOMATION=ON
      -DMURVA_BUILD_TESTS=OFF)
    if step build-auto build build-auto murva -- "${auto[@]}" \
      -DMURVA_WEB_ROOT="$PWD/tests/desktop/webroot" &&
      step build-e2e build build-e2e murva -- "${auto[@]}" -DMURVA_API_BASE=http://127.0.0.1:18787; then
      desktop_tests &
      waiting+=($!)
    fi
  fi
  if wanted native; then
    if step build-asan build build-asan all -- -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" \
      -DMURVA_SANITIZE=ON; then
      step ctest-asan ctest --test-dir build-asan --output-on-failure -j "$jobs" &
      waiting+=($!)
    fi
    # The agent and the session under ThreadSanitizer (pushes from the main thread race the
    # agent's copy of the session): the tsan group of tests/native/groups.cmake.
    if step build-tsan build build-tsan murva_tsan_tests -- -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" \
      -DMURVA_TSAN=ON; then
      step ctest-tsan ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan &
      waiting+=($!)
    fi
  fi
  if wanted package; then
    # The Debian package as a packager builds it (tests and benchmarks off), from the g++
    # build's compiled objects; its checks run on a private loopback, where the validators
    # cannot reach outside.
    if step build-package build build-package package -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "${gcc[@]}" -DMURVA_BUILD_TESTS=OFF -DMURVA_BUILD_BENCHMARKS=OFF; then
      step package env MURVA_PACKAGE_BUILD="$PWD/build-package" scripts/private-net.sh \
        node --test --test-timeout="$dev_file_timeout" tests/package/package.test.js &
      waiting+=($!)
    fi
  fi
  local pid
  for pid in "${waiting[@]}"; do wait "$pid" || true; done
}

# Each window-test file on a private loopback (fixed ports 9000 and 18787 are its own there,
# and every attempt to reach outside is recorded) and a display of its own, several at once.
desktop_tests() {
  local concurrency=$(((jobs + 2) / 3)) file name running=()
  alive() {
    local pid n=0
    for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && n=$((n + 1)); done
    echo "$n"
  }
  for file in tests/desktop/*.test.js; do
    name=desktop-$(basename "$file" .test.js)
    while [ "$(alive)" -ge "$concurrency" ]; do sleep 0.2; done
    step "$name" env MURVA_OUTSIDE_LOG="$log_dir/$name.outside" scripts/private-net.sh \
      scripts/with-display.sh node --test --test-timeout="$file_timeout" "$file" &
    running+=($!)
  done
  local pid
  for pid in "${running[@]}"; do wait "$pid" || true; done
}

node_lane() {
  if wanted dev; then
    # shellcheck disable=SC2046
    step dev node --test --test-timeout="$dev_file_timeout" --test-concurrency="$jobs" \
      $(ls tests/dev/*.test.js) || true
  fi
  if wanted web; then
    # The browser tests serve the web root as the program embeds it, built by the same script;
    # every file has a browser and servers of its own, on port 0.
    step build-web node scripts/build-web.js src build-web || return 0
    # shellcheck disable=SC2046
    step web scripts/with-display.sh node --test --test-timeout="$file_timeout" \
      --test-concurrency=$(((jobs + 1) / 2)) $(ls tests/web/*.test.js) || true
  fi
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
printf '\n%-26s %-24s %8s %8s\n' step result wall cpu
for time_file in "$log_dir"/*.time; do
  name=$(basename "$time_file" .time)
  read -r p f < <(count "$name")
  passed=$((passed + p))
  failed=$((failed + f))
  printf '%-26s %-24s %8s %8s\n' "$name" "$(verdict "$name")" "$(clock "$(wall_of "$name")")" \
    "$(clock "$(cpu_of "$name")")"
done
printf '%-26s %-24s %8s %8s\n' "whole run" "" \
  "$(clock "$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')")" \
  "$(clock "$(sed -n 2p "$log_dir/run.cpu" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } print t }')")"

for time_file in "$log_dir"/*.time; do
  name=$(basename "$time_file" .time)
  read -r p f < <(count "$name")
  [ "$f" -eq 0 ] && continue
  echo
  echo "-- $name failed; its log is build-logs/$name.log:"
  case $name in
    dev | web | package | desktop-*) grep -E -A12 '^ *not ok ' "$log_dir/$name.log" | head -60 || true ;;
    *) tail -40 "$log_dir/$name.log" ;;
  esac
done

echo
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
