#!/bin/sh
# Checks the C++ sources against .clang-format.
#
#   scripts/format-check.sh             every line added or changed since the formatting baseline
#                                       (the check CI runs); the diff it would apply is printed
#   scripts/format-check.sh --fix       formats those lines in place
#   scripts/format-check.sh --all       lists every tracked source that is not formatted as a whole
#
# The tree was written before the rule was agreed, so the whole-tree form is not clean yet;
# everything written since the baseline must be. FORMAT_BASE overrides the baseline commit.
set -eu
cd "$(git rev-parse --show-toplevel)"
base="${FORMAT_BASE:-ae279de}"
clang_format_diff=$(command -v clang-format-diff || command -v clang-format-diff-14 || true)
if [ "${1:-}" != "--all" ] && ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "format-check: the baseline $base is not in this clone (a shallow one?); nothing checked" >&2
  exit 0
fi
if [ "${1:-}" != "--all" ] && [ -z "$clang_format_diff" ]; then
  echo "format-check: clang-format-diff is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

case "${1:-}" in
  --all)
    status=0
    for file in $(git ls-files '*.cpp' '*.hpp'); do
      if ! clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "not formatted: $file"
        status=1
      fi
    done
    exit $status
    ;;
  --fix)
    git diff -U0 --no-color "$base" -- '*.cpp' '*.hpp' | "$clang_format_diff" -p1 -i
    ;;
  "")
    out=$(git diff -U0 --no-color "$base" -- '*.cpp' '*.hpp' | "$clang_format_diff" -p1)
    if [ -n "$out" ]; then
      printf '%s\n' "$out"
      echo "format-check: lines changed since $base are not formatted; run scripts/format-check.sh --fix" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: scripts/format-check.sh [--fix | --all]" >&2
    exit 2
    ;;
esac
