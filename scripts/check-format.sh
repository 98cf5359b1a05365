#!/usr/bin/env bash
# Checks that the tree's C++ (the program, the tests, the benchmarks) is formatted as
# .clang-format says, with clang-format 14 (another version formats some lines otherwise).
# Run by CTest (the test Format); prints what would change and fails when anything would.
#   scripts/check-format.sh [repository root]
#   Mend with: clang-format-14 -i FILE...
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2
format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$format" >/dev/null; then
  echo "check-format: $format is not installed" >&2
  exit 2
fi

mapfile -d '' files < <(find desktop tests bench \( -name node_modules -prune \) -o -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: no C++ files under $root" >&2
  exit 2
fi
"$format" --dry-run -Werror "${files[@]}" || {
  echo "check-format: the files above differ from .clang-format (clang-format-14 -i FILE)"
  exit 1
}
echo "check-format: ${#files[@]} files formatted"
