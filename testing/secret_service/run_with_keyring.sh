#!/usr/bin/env bash
# Runs a command against a real Secret Service: a private session bus (dbus-run-session) with
# gnome-keyring-daemon on it, its keyrings in a throw-away home, the login collection created and
# unlocked with a throw-away password, and secret-tool checked against it. Without those programs
# (or when the keyring does not come up) the command runs with KESTRO_TEST_NO_KEYRING=<reason> so
# that its keyring tests report themselves skipped.
#
#   run_with_keyring.sh <command> [args...]
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
    if ! command -v "$tool" >/dev/null; then
      KESTRO_TEST_NO_KEYRING="$tool is not installed" exec "$@"
    fi
  done
  # The bus, and every service it starts, get a throw-away home: the keyring keeps its files
  # under $XDG_DATA_HOME/keyrings, never in the user's own. The command gets the home back.
  keyring_home=$(mktemp -d /tmp/kestro-keyring.XXXXXX)
  trap 'rm -rf "$keyring_home"' EXIT
  status=0
  env KESTRO_KEYRING_HOME="$keyring_home" KESTRO_OUTER_HOME="${HOME:-}" \
    KESTRO_OUTER_XDG_DATA_HOME="${XDG_DATA_HOME:-}" HOME="$keyring_home" \
    XDG_DATA_HOME="$keyring_home" dbus-run-session -- "$0" --inside "$@" \
    2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
  exit "$status"
fi
shift

# --unlock with a password on standard input creates the login keyring (the default collection)
# with it and unlocks it.
eval "$(printf 'throw-away' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" ||
  true
keyring_pid=${GNOME_KEYRING_PID:-}
trap '[ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null || true' EXIT
export HOME=$KESTRO_OUTER_HOME
if [ -n "$KESTRO_OUTER_XDG_DATA_HOME" ]; then
  export XDG_DATA_HOME=$KESTRO_OUTER_XDG_DATA_HOME
else
  unset XDG_DATA_HOME
fi
unset KESTRO_OUTER_HOME KESTRO_OUTER_XDG_DATA_HOME KESTRO_KEYRING_HOME

# Nothing may ask for the Secret Service before this daemon owns its name: the bus would start a
# second keyring daemon (its service file), which races this one for the login keyring.
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}
ready=
for _ in $(seq 1 100); do
  if owned; then
    ready=1
    break
  fi
  sleep 0.1
done
[ -n "$ready" ] || {
  KESTRO_TEST_NO_KEYRING="gnome-keyring-daemon did not take its name on the private bus" "$@"
  exit $?
}
ready=
for _ in $(seq 1 100); do
  if printf 'probe' | secret-tool store --label=probe kestro-test probe 2>/dev/null &&
    [ "$(secret-tool lookup kestro-test probe 2>/dev/null)" = probe ]; then
    secret-tool clear kestro-test probe
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  KESTRO_TEST_NO_KEYRING="gnome-keyring-daemon did not come up on the private bus" "$@"
  exit $?
fi
"$@"
