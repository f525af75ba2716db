#!/bin/sh
# Checks every tracked C++ source against .clang-format.
#
#   scripts/format-check.sh          lists each file that is not formatted and the diff it would
#                                    take (the check CI runs), and each include that climbs out
#                                    of its folder with "../"; exit 1 when any file differs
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
    status=0
    if [ -n "$out" ]; then
      printf '%s\n' "$out"
      echo "format-check: run scripts/format-check.sh --fix" >&2
      status=1
    fi
    # Includes name a header by its path from lib/ or the project root, so that the build's
    # include roots, and with them the layering, decide what a file may include.
    climbing=$(git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\.\./' || true)
    if [ -n "$climbing" ]; then
      printf '%s\n' "$climbing"
      echo "format-check: include headers by their path from lib/ or the project root (\"base/error.hpp\"), never with \"../\"" >&2
      status=1
    fi
    exit "$status"
    ;;
  *)
    echo "usage: scripts/format-check.sh [--fix]" >&2
    exit 2
    ;;
esac
