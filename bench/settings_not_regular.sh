#!/bin/sh
# A settings file that is no regular file: a FIFO (whose open would wait for a writer) and a link
# to /dev/zero (which never ends). `jxd beta config get` and `jxd start` must each end at once
# with a clear error, their memory flat. Each run gets a temporary HOME and runtime directory, a
# 20 s guard (a hang shows as exit code 124) and /usr/bin/time -v for its CPU time and peak RSS.
#
#   bench/settings_not_regular.sh build/default/jxd
set -eu
jxd=$(realpath "${1:-build/default/jxd}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # kind, then the arguments of jxd
  kind=$1
  shift
  home="$work/$kind-$(echo "$*" | tr ' ' '_')"
  settings="$home/.config/KestroDesktop/Settings.json"
  mkdir -p "$(dirname "$settings")" "$home/run"
  chmod 700 "$home/run"
  case $kind in
    fifo) mkfifo "$settings" ;;
    zero) ln -s /dev/zero "$settings" ;;
  esac
  set +e
  env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" PATH=/usr/bin:/bin \
    /usr/bin/time -v -o "$work/time" timeout 20 "$jxd" "$@" >"$work/out" 2>"$work/err"
  code=$?
  set -e
  cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.3f", u+s}' "$work/time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  printf '%-5s jxd %-16s exit %-3s cpu %ss  peak RSS %s KB  %s\n' "$kind" "$*" "$code" "$cpu" \
    "$rss" "$(grep -v '^$' "$work/err" | tail -n 1 | sed 's/^ *//')"
}

for kind in fifo zero; do
  run "$kind" beta config get
  run "$kind" start
done
