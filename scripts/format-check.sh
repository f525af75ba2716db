#!/bin/sh
# Checks every tracked C++ source against .clang-format.
#
#   scripts/format-check.sh          lists each file that is not formatted and the diff it would
#                                    take (the check CI runs); exit 1 when any file differs
#   scripts/format-check.sh --fix    formats every tracked source in place
set -eu
cd "$(git rev-parse --show-toplevel)"
if ! command -v clang-format >/dev/null; then
  echo "format-check: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

case "${1:-}" in
  --fix)
    git ls-files -z '*.cpp' '*.hpp' | xargs -0 -n 50 clang-format --style=file -i
    ;;
  "")
    # One clang-format a file, as many at once as there are processors.
    out=$(git ls-files -z '*.cpp' '*.hpp' | xargs -0 -P "$(nproc)" -n 1 sh -c '
      clang-format --style=file --dry-run --Werror "$1" >/dev/null 2>&1 && exit 0
      echo "not formatted: $1"
      clang-format --style=file "$1" | diff -u "$1" - | head -40' sh)
    if [ -n "$out" ]; then
      printf '%s\n' "$out"
      echo "format-check: run scripts/format-check.sh --fix" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: scripts/format-check.sh [--fix]" >&2
    exit 2
    ;;
esac
