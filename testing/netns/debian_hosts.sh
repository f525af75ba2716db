#!/usr/bin/env bash
# Runs a command with Debian's /etc/hosts (netbase's: localhost is 127.0.0.1 and also ::1, listed
# after it) bind-mounted over the machine's, in a mount namespace of its own, so that a test sees
# a name with two addresses whatever this machine's file holds. Root gets a mount namespace alone;
# another user a user namespace too. Exit 77 (with the reason) where no namespace can be made.
#
#   debian_hosts.sh COMMAND [ARGUMENTS...]
set -euo pipefail
hosts=$(mktemp "${TMPDIR:-/tmp}/debian-hosts.XXXXXX")
trap 'rm -f "$hosts"' EXIT
cat >"$hosts" <<'HOSTS'
127.0.0.1	localhost
127.0.1.1	debian

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
HOSTS
chmod 644 "$hosts"
options=(--mount)
[ "$(id -u)" = 0 ] || options+=(--user --map-current-user)
if ! unshare "${options[@]}" true 2>/dev/null; then
  echo "debian_hosts.sh: needs a mount namespace (unshare ${options[*]})" >&2
  exit 77
fi
unshare "${options[@]}" bash -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' debian_hosts "$hosts" "$@"
