#!/usr/bin/env bash
# Runs a command on a private loopback of its own (a network namespace), so tests that need
# fixed ports (TallyPrime's 9000, the end-to-end service's) neither meet a running ./run.sh
# nor reach anything outside the machine. Without the rights for a namespace it runs the
# command as it is, and says so.
#
# Inside, every address off the loopback is routed back onto it: an attempt to reach one fails
# at once (nothing listens there) and never leaves. With tcpdump at hand every such attempt,
# connection or name lookup, is recorded, one line each, in the file MURVA_OUTSIDE_LOG names
# (a temporary file when unset); the window tests read it and fail on any.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" --inside "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" --inside "$@"
  fi
  echo "private-net: no network namespace here; running on the shared loopback" >&2
  unset MURVA_OUTSIDE_LOG
  exec "$@"
fi
shift

ip link set lo up
ip route add local default dev lo
ip -6 route add local default dev lo 2>/dev/null || true
# An address off the loopback of each family, as a machine on a network has: without one,
# lookups that ask only for configured families (AI_ADDRCONFIG, as WebKit's do) fail before
# anything is sent, and would not be recorded.
ip addr add 198.51.100.1/32 dev lo
ip -6 addr add 2001:db8:51::1/128 dev lo 2>/dev/null || true

if ! command -v tcpdump >/dev/null 2>&1; then
  echo "private-net: no tcpdump here; attempts to reach outside are not recorded" >&2
  unset MURVA_OUTSIDE_LOG
  exec "$@"
fi
log=${MURVA_OUTSIDE_LOG:-}
[ -n "$log" ] || log=$(mktemp "${TMPDIR:-/tmp}/outside.XXXXXX")
: >"$log"
err=$(mktemp "${TMPDIR:-/tmp}/outside-err.XXXXXX")
# Replies (resets, port-unreachable notices) go back to the sender's own address: leave them out.
tcpdump -i lo -n -l -U -Z root \
  'not (dst net 127.0.0.0/8 or dst host ::1 or icmp or icmp6 or tcp[tcpflags] & tcp-rst != 0)' \
  >"$log" 2>"$err" &
recorder=$!
trap 'kill "$recorder" 2>/dev/null || true; wait "$recorder" 2>/dev/null || true; rm -f "$err"' EXIT
for _ in $(seq 200); do
  grep -q '^listening on' "$err" && break
  kill -0 "$recorder" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^listening on' "$err"; then
  echo "private-net: the recorder did not start: $(cat "$err")" >&2
  exit 1
fi
export MURVA_OUTSIDE_LOG=$log
status=0
"$@" || status=$?
exit "$status"
