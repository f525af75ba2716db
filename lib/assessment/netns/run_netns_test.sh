#!/bin/sh
# Runs the metadata namespace test twice, each time in a loopback-only network namespace of its
# own with 169.254.169.254 on the loopback interface (testing/netns/loopback_netns.sh): once with
# the stub on 169.254.169.254:80 serving an EC2 instance identity, once with nothing there, once
# with the stub serving an identity document of 6 MiB.
# Nothing can leave the namespace. Exit 77 (skipped) where network namespaces cannot be made.
test_binary=$1
netns=$(dirname "$0")/../../../testing/netns/loopback_netns.sh
command -v python3 >/dev/null || exit 77
bash "$netns" --metadata-stub env NETNS_METADATA_STUB=1 "$test_binary" --gtest_filter="MetadataNetns.*" || exit $?
bash "$netns" env NETNS_METADATA_STUB=0 "$test_binary" --gtest_filter="MetadataNetns.*" || exit $?
# A hostile service: an identity document of 6 MiB.
IMDS_STUB_DOCUMENT_BYTES=6291456 bash "$netns" --metadata-stub env NETNS_METADATA_STUB=large \
  "$test_binary" --gtest_filter="MetadataNetns.*" || exit $?
