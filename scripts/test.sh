#!/usr/bin/env bash
# Builds the sanitizer configuration (ASan + UBSan) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler_cache.sh
jobs=$(nproc)
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The jxd a user builds (the default preset): no test switch in it, and its daemons, in the
# loopback namespace, reach the EC2 metadata stub on 169.254.169.254:80 and send its identity.
cmake --preset default
cmake --build --preset default -j "$jobs" --target jxd demo_tenant
ctest --preset default -R '^(jxd_holds_no_test_names|demo_metadata)$'

# The TTL cache and its lock under 16 threads, in a ThreadSanitizer build of that one program.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target ttl_concurrency_test
TSAN_OPTIONS="halt_on_error=1" ./build/tsan/lib/credentials/ttl_concurrency_test --gtest_brief=1
