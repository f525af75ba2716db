#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them, as many at once as there are processors,
# within one fixed total of wall time (default 300 seconds) whatever the number of targets: each
# target gets its share of the processors' time, the JSON reader twice the others' share.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler_cache.sh
total=${1:-300}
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
  # A target without seeds starts from its corpus alone.
  seeds=()
  for d in lib/*/testdata/fuzz/"$name" desktop/testdata/fuzz/"$name" testing/*/testdata/fuzz/"$name"; do
    if [ -d "$d" ]; then seeds+=("$d"); fi
  done
  if [ "$name" = reader_fuzz ]; then seconds=$(( seconds * 2 )); fi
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

# Shares: the JSON reader counts twice. Targets run in rounds of `jobs` at once; each runs at
# least 10 seconds.
shares=$(( ${#fuzzers[@]} + 1 ))
rounds=$(( (shares + jobs - 1) / jobs ))
seconds=$(( total / rounds ))
[ "$seconds" -ge 10 ] || seconds=10
echo "fuzz: ${#fuzzers[@]} targets, ${jobs} at once, $((seconds * 2))s for the JSON reader and ${seconds}s for each other"

printf '%s\n' "${fuzzers[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
