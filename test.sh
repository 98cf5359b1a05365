#!/usr/bin/env bash
# Runs every test: native tests (g++ build, then clang with AddressSanitizer and
# UndefinedBehaviorSanitizer), the substitute servers' tests, the browser tests of the web
# client and the window tests of the real program under a virtual display.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh

jobs=$(nproc)
log_dir=build-logs
mkdir -p "$log_dir"
passed=0
failed=0

count_ctest() {  # log
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1 || true)
  if [ -n "$line" ]; then
    local total fail
    fail=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  else
    failed=$((failed + 1))
  fi
}

count_node() {  # log
  local p f
  p=$(grep -E '^# pass [0-9]+' "$1" | tail -1 | awk '{print $3}')
  f=$(grep -E '^# fail [0-9]+' "$1" | tail -1 | awk '{print $3}')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-1}))
}

native() {  # name, cmake args...
  local name=$1
  shift
  echo "== native tests: $name"
  cmake -S . -B "build-$name" -G Ninja "$@" >/dev/null
  cmake --build "build-$name" -j "$jobs"
  ctest --test-dir "build-$name" --output-on-failure -j "$jobs" 2>&1 | tee "$log_dir/ctest-$name.log" || true
  count_ctest "$log_dir/ctest-$name.log"
}

native gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
native asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DMURVA_SANITIZE=ON

# The agent and the session under ThreadSanitizer: pushes from the main thread race the
# agent's copy of the session.
echo "== native tests: tsan (agent and session)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_COMPILER=clang-14 -DMURVA_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target agent_rules_test agent_cycle_test agent_loop_test \
  protocol_service_test session_test
ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^(NormalizeCompanyName|PickOpenCompany|Presence|AnswerReading|BindingCache|RequestText|FetchBinding|SendHeartbeat|PollAndRun|Cycle|WorkerLoop|ApplySession)\.' \
  2>&1 | tee "$log_dir/ctest-tsan.log" || true
count_ctest "$log_dir/ctest-tsan.log"

# Fuzzing: each target for a bounded time on its seed corpus, under ASan and UBSan.
echo "== fuzz targets"
tests/fuzz/run.sh "${MURVA_FUZZ_SECONDS:-60}" 2>&1 | tee "$log_dir/fuzz.log" || true
fuzz_line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$log_dir/fuzz.log" | tail -1 || true)
if [ -n "$fuzz_line" ]; then
  passed=$((passed + $(echo "$fuzz_line" | awk '{print $2}')))
  failed=$((failed + $(echo "$fuzz_line" | awk '{print $4}')))
else
  failed=$((failed + 1))
fi

# The window tests drive an automation build that embeds the tests' own web root.
echo "== automation build"
cmake -S . -B build-auto -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVA_AUTOMATION=ON \
  -DMURVA_BUILD_TESTS=OFF -DMURVA_WEB_ROOT="$PWD/tests/desktop/webroot" >/dev/null
cmake --build build-auto -j "$jobs" --target murva
# ... and one that embeds the real web client, talking to the substitute service on 18787.
cmake -S . -B build-e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVA_AUTOMATION=ON \
  -DMURVA_BUILD_TESTS=OFF -DMURVA_API_BASE=http://127.0.0.1:18787 >/dev/null
cmake --build build-e2e -j "$jobs" --target murva

# The browser tests serve the web root as the program embeds it: built by the same script.
echo "== web root"
node scripts/build-web.js src build-web

node_suites=()
for dir in tests/dev tests/web tests/desktop; do
  compgen -G "$dir/*.test.*js" >/dev/null && node_suites+=("$dir")
done
for dir in "${node_suites[@]}"; do
  echo "== node tests: $dir"
  log="$log_dir/node-${dir//\//-}.log"
  files=$(ls "$dir"/*.test.js "$dir"/*.test.mjs 2>/dev/null || true)
  # The window tests share fixed ports (TallyPrime's 9000, the end-to-end service's 18787):
  # one file at a time there, on a private loopback; elsewhere every file has servers of its
  # own on port 0.
  concurrency=$(( (jobs + 1) / 2 ))
  net=()
  if [ "$dir" = tests/desktop ]; then
    concurrency=1
    net=(scripts/private-net.sh)
  fi
  # shellcheck disable=SC2086
  "${net[@]}" xvfb-run -a -s '-screen 0 1280x800x24' \
    node --test --test-concurrency="$concurrency" $files 2>&1 | tee "$log" || true
  count_node "$log"
done

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
