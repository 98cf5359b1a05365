#!/usr/bin/env bash
# Runs a command on a private loopback of its own (a network namespace), so tests that need
# fixed ports (TallyPrime's 9000, the end-to-end service's) neither meet a running ./run.sh
# nor reach anything outside the machine. Without the rights for a namespace it runs the
# command as it is, and says so.
set -euo pipefail
inner='ip link set lo up && exec "$@"'
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "$inner" sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c "$inner" sh "$@"
fi
echo "private-net: no network namespace here; running on the shared loopback" >&2
exec "$@"
