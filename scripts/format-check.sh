#!/bin/sh
# Checks that the tracked C++ sources are formatted as .clang-format says; lists the files that are
# not and exits 1. Run from anywhere inside the repository.
set -eu
cd "$(git rev-parse --show-toplevel)"
status=0
for file in $(git ls-files '*.cpp' '*.hpp'); do
  if ! clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file"
    status=1
  fi
done
exit $status
