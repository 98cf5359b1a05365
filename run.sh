#!/usr/bin/env bash
# Builds the program and runs it against the substitute service (port 8787) and the
# substitute TallyPrime (port 9000), starting each unless something already listens there.
# The substitute TallyPrime's line per request goes to build-run/logs/tally.log; the service
# prints the demo sign-ins here. With the program already running for this user it brings that
# window forward and says so in one line (status 1 when substitutes it started end with it). It
# takes no argument.
set -euo pipefail
if [ "$#" -gt 0 ]; then
  echo "usage: ./run.sh   (no arguments: builds the program and opens it against the substitutes)" >&2
  exit 2
fi
cd "$(dirname "$0")"
source scripts/setup.sh run

cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVA_BUILD_TESTS=OFF \
  -DMURVA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-run --target murva

logs=build-run/logs
mkdir -p "$logs"
pids=()
cleanup() { [ "${#pids[@]}" -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true; }
trap cleanup EXIT INT TERM

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  for _ in $(seq 100); do port_open "$1" && return 0; sleep 0.1; done
  echo "run: nothing answers on port $1" >&2
  return 1
}

if port_open 9000; then
  echo "run: port 9000 is taken: using the TallyPrime already listening there"
else
  node dev/tally/server.js --port 9000 --companies dev/service/tally-companies.json \
    >"$logs/tally.log" 2>&1 &
  pids+=($!)
  wait_port 9000
  echo "run: substitute TallyPrime on port 9000 (its log: $logs/tally.log)"
fi
if port_open 8787; then
  echo "run: port 8787 is taken: using the service already listening there"
else
  # It prints its address, the demo sign-ins and an approval link, then only failures. The web
  # client it serves at its own origin is what that link opens in a browser.
  # Built again only when its sources, the build script or the pinned packages changed (the
  # build's manifest holds a hash of each): the compile is most of a start otherwise.
  if stale=$(node -e 'const s = require("./scripts/build-web.js").staleness({ src: "src", out: "build-run/web" });
    if (s) { console.log(s); process.exit(1); }'); then
    echo "run: the service's web root is up to date (build-run/web)"
  else
    echo "run: building the service's web root: $stale"
    node scripts/build-web.js src build-run/web
  fi
  node dev/service/server.js --port 8787 --web-root build-run/web/webroot &
  pids+=($!)
  wait_port 8787
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  display=:$((90 + RANDOM % 9))
  echo "run: no display here; the window opens on a virtual display (Xvfb $display)"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  sleep 0.5
fi

# Another copy of the program running for this user holds its instance lock: this start only
# brings that copy's window forward, and ends.
identifier=$(sed -n 's/.*kIdentifier = "\([^"]*\)".*/\1/p' desktop/config/app_context.hpp)
lock=${XDG_RUNTIME_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}/$identifier/instance/lock
if [ -f "$lock" ] && ! flock -n "$lock" true 2>/dev/null; then
  ./build-run/desktop/murva || true
  if [ "${#pids[@]}" -gt 0 ]; then
    # What this start began serves no window: the running copy keeps what it talks to.
    echo "run: Murva already runs for this user: its window was brought forward, and the substitutes this start began end with it" >&2
    exit 1
  fi
  echo "run: Murva already runs for this user: its window was brought forward"
  exit 0
fi

# In the background, so that a TERM to this script ends the window and the substitutes at once.
./build-run/desktop/murva &
pids+=($!)
wait "$!"
