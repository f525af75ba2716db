#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is loopback, with the
# cloud metadata address 169.254.169.254 (the EC2 and Azure services') added to it: nothing the
# command starts can reach another machine, no name lookup reaches the machine's resolver, and a
# request to the built-in metadata address stays on loopback, where nothing listens unless
# --metadata-stub starts the EC2 stub there (testing/netns/imds_stub.py, port 80). jxd has no
# setting that moves the metadata services: its daemons ask 169.254.169.254, which here is this
# loopback interface, where a closed port answers at once. The command gets
# KESTRO_LOOPBACK_NETNS=1; with the stub, KESTRO_METADATA_STUB_LOG names the file where the stub
# writes one line per request it answered ("GET /latest/... 200").
#
#   testing/netns/loopback_netns.sh [--metadata-stub] [--plain-as-root] command [args...]
#
# The namespace is a user namespace mapping the current user with a network namespace; with
# --plain-as-root, root gets the network namespace alone (for servers that change to users of
# their own, and tests that run a client as another user, which a user namespace does not map).
# Where no namespace can be made the exit status is 77 (skipped): the command never runs outside
# one, where its metadata requests would leave the machine. Otherwise the status is the command's.
set -uo pipefail

stub=0 plain=0
while [ $# -gt 0 ]; do
  case $1 in
    --metadata-stub) stub=1 ;;
    --plain-as-root) plain=1 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: $0 [--metadata-stub] [--plain-as-root] command [args...]" >&2; exit 2; }

metadata_address=169.254.169.254

if [ "${KESTRO_LOOPBACK_NETNS_INSIDE:-}" != 1 ]; then
  ns=(--user --map-current-user --keep-caps --net)
  if [ "$plain" = 1 ] && [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then ns=(--net); fi
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null ||
    ! unshare "${ns[@]}" true 2>/dev/null; then
    echo "loopback_netns: no network namespace can be made here (unshare --user --net, iproute2)" >&2
    exit 77
  fi
  options=()
  [ "$stub" = 1 ] && options+=(--metadata-stub)
  exec unshare "${ns[@]}" env KESTRO_LOOPBACK_NETNS_INSIDE=1 bash "$0" "${options[@]}" "$@"
fi

# Inside the namespace.
unset KESTRO_LOOPBACK_NETNS_INSIDE
ip link set lo up || exit 1
ip addr add "$metadata_address/32" dev lo || exit 1
export KESTRO_LOOPBACK_NETNS=1
[ "$stub" = 1 ] || exec "$@"

log=$(mktemp "${TMPDIR:-/tmp}/metadata-stub.XXXXXX") || exit 1
python3 "$(dirname "$0")/imds_stub.py" "$metadata_address" 80 >"$log" 2>&1 </dev/null &
stub_pid=$!
trap 'kill "$stub_pid" 2>/dev/null; wait "$stub_pid" 2>/dev/null; rm -f "$log"' EXIT
# The stub's first line says it listens (at most 10 s).
for ((i = 0; i < 200; i++)); do
  grep -q '^listening ' "$log" && break
  kill -0 "$stub_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '^listening ' "$log" || { echo "loopback_netns: the metadata stub did not start: $(cat "$log")" >&2; exit 1; }
export KESTRO_METADATA_STUB_LOG=$log
"$@"
