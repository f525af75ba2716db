#!/bin/sh
# Runs the metadata namespace test twice, each time in a network namespace of its own whose only
# interface is the loopback one with 169.254.169.254 added: once with a stub on
# 169.254.169.254:80 serving an EC2 instance identity, once with nothing there. Nothing can leave
# the namespace. Exit 77 (skipped) where network namespaces cannot be made.
test_binary=$1
stub=$(dirname "$0")/imds_stub.py
command -v unshare >/dev/null && command -v ip >/dev/null && command -v python3 >/dev/null || exit 77
unshare -n true 2>/dev/null || exit 77
for with_stub in 1 0; do
  NETNS_METADATA_STUB=$with_stub unshare -n sh -c '
    set -e
    ip link set lo up
    ip addr add 169.254.169.254/32 dev lo
    if [ "$NETNS_METADATA_STUB" = 1 ]; then
      python3 "$1" 169.254.169.254 80 </dev/null >/dev/null 2>&1 & stub_pid=$!
      trap "kill $stub_pid 2>/dev/null" EXIT
      i=0; until python3 -c "import socket; socket.create_connection((\"169.254.169.254\", 80), 1)" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 100 ] || { echo "the stub did not start" >&2; exit 1; }; sleep 0.05; done
    fi
    "$2" --gtest_filter="MetadataNetns.*"' sh "$stub" "$test_binary" || exit 1
done
