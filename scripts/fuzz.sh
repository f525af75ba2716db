#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(nproc)
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
shopt -s nullglob
fuzzers=(build/fuzz/fuzz/*_fuzz)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=(lib/*/testdata/fuzz/"$name")
  echo "fuzz: $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    "$corpus" "${seeds[@]}" 2>&1 | tail -n 15
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then echo "fuzz: $name failed" >&2; exit "$rc"; fi
done
