#!/usr/bin/env bash
# Builds the sanitizer configuration (ASan + UBSan) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler_cache.sh
jobs=$(nproc)
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The TTL cache and its lock under 16 threads, in a ThreadSanitizer build of that one program.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target ttl_concurrency_test
TSAN_OPTIONS="halt_on_error=1" ./build/tsan/lib/credentials/ttl_concurrency_test --gtest_brief=1
