#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them, as many at once as there are processors.
# The JSON reader runs for the given number of seconds (default 60); every other target for half
# of it.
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

run_one() {
  local f=$1 seconds=$2 name corpus seeds rc
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=(lib/*/testdata/fuzz/"$name")
  [ "$name" = reader_fuzz ] || seconds=$(( (seconds + 1) / 2 ))
  rc=0
  "$f" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/$name-" "$corpus" "${seeds[@]}" > "build/fuzz/$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $name FAILED (exit $rc)"
    tail -n 40 "build/fuzz/$name.log"
    return 1
  fi
  echo "fuzz: $name ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$name.log" | grep -o '[0-9]*$') runs in ${seconds}s)"
}
export -f run_one

printf '%s\n' "${fuzzers[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
