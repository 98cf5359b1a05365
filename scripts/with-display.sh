#!/usr/bin/env bash
# Runs a command on a virtual display (Xvfb, 1280x800) of its own. Xvfb picks a free display
# number itself (-displayfd), so several of these can start at once, and it ends with the
# command. It never resets: a reset when the last client leaves (one program ending) would
# refuse the next program that connects meanwhile.
set -euo pipefail
fd_file=$(mktemp)
log_file=$(mktemp)
xvfb=
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$fd_file" "$log_file"' EXIT
# Xvfb started beside several others now and then fails to compile its keymap and gives up; it
# is then started again a moment later.
for attempt in 1 2 3; do
  : >"$fd_file"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fd_file" >"$log_file" 2>&1 &
  xvfb=$!
  for _ in $(seq 200); do
    [ -s "$fd_file" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$fd_file" ] && break
  if kill -0 "$xvfb" 2>/dev/null; then
    echo "with-display: Xvfb gave no display within 10 s" >&2
    exit 1
  fi
  wait "$xvfb" || true
  if [ "$attempt" = 3 ]; then
    echo "with-display: Xvfb did not start:" >&2
    cat "$log_file" >&2
    exit 1
  fi
  sleep "0.$((RANDOM % 5 + 1))"
done
DISPLAY=:$(head -1 "$fd_file")
export DISPLAY
unset WAYLAND_DISPLAY
"$@"
