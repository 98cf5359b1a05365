#!/usr/bin/env bash
# Checks the native program's rooms (desktop/src/<room>/, desktop/config): a file includes only
# its own room and the rooms listed for it below, and only the GTK backend
# (desktop/src/platform/gtk/) includes GTK, GDK, WebKit or JavaScriptCore. Run by CTest; prints
# every offending line and fails when there is one.
#   scripts/check-rooms.sh [repository root]
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

# Each room and the rooms it may include, lowest first: nothing includes a room above it.
declare -A may_include=(
  [common]="common"
  [platform]="common platform"
  [platform/linux]="common platform platform/linux"
  [platform/gtk]="common platform platform/linux platform/gtk"
  [update]="common platform update"
  [worker]="common platform worker"
  [oauth]="common platform oauth"
  [config]="common platform config"
  [lib]="common platform update worker oauth config lib"
  [main]="lib"
)

# Sets room to the room of a source file or of an include path ("platform/gtk/app.hpp" is in
# platform/gtk), empty when it is in none.
room_of() {
  local path=${1#desktop/src/}
  path=${path#desktop/}
  room=
  case "$path" in
    platform/gtk/*) room=platform/gtk ;;
    platform/linux/*) room=platform/linux ;;
    main.cpp) room=main ;;
    */*) room=${path%%/*} ;;
  esac
}

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

gui='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gtk|gdk|gdk-pixbuf|webkit2?|jsc|JavaScriptCore)/'
while IFS= read -r hit; do
  file=${hit%%:*}
  case "$file" in
    desktop/src/platform/gtk/*) ;;
    *) fail "$hit: GTK and WebKit belong to desktop/src/platform/gtk/" ;;
  esac
done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.in' \
  "$gui" desktop tests)

# One pass over every file's quoted includes: "file:line:target".
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  number=${rest%%:*}
  target=${rest#*:}
  room_of "$file"
  from=$room
  [ -n "$from" ] || continue
  allowed=${may_include[$from]-}
  if [ -z "$allowed" ]; then
    fail "$file: in no room this check knows (add it to scripts/check-rooms.sh)"
    continue
  fi
  case "$target" in */*) ;; *) continue ;; esac  # beside the file, or generated
  room_of "$target"
  to=$room
  if [ -z "${may_include[$to]-}" ]; then
    fail "$file:$number: includes \"$target\", which is in no room"
  elif [[ " $allowed " != *" $to "* ]]; then
    fail "$file:$number: the $from room includes \"$target\" from the $to room"
  fi
done < <(find desktop/src desktop/config \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z |
  xargs -0 awk 'match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
    t = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", t); sub(/"$/, "", t)
    print FILENAME ":" FNR ":" t }')

if [ "$failures" -gt 0 ]; then
  echo "check-rooms: $failures include(s) out of place"
  exit 1
fi
echo "check-rooms: every include in its place"
