#!/usr/bin/env bash
# `jxd start` returns only once a request gets its credential: rounds of `jxd start`, one request
# through the proxy the moment it returns, then `jxd stop`; every request must arrive at the
# upstream with the injected credential. Against the demo tenant after a headless login, in a
# loopback-only network namespace (nothing leaves the machine).
#
#   start_ready_e2e.sh BUILD_DIR [ROUNDS]        (ROUNDS: 20 unless given)
#
# Exit status: 0 when every round was injected, 77 when something it needs is missing, else 1.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
rounds=${2:-20}
jxd=$build/jxd
tenant_bin=$build/demo_tenant
demo_prefix=start-ready
# shellcheck source=scripts/demo_lib.sh
. "$root/scripts/demo_lib.sh"
enter_loopback_netns "$0" "$@"

[ -x "$jxd" ] || needs "the jxd executable at $jxd"
[ -x "$tenant_bin" ] || needs "the demo tenant at $tenant_bin"
for tool in curl openssl; do command -v "$tool" >/dev/null || needs "$tool"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/jxd-start-ready.XXXXXX")
chmod 700 "$work"
isolate_environment "$work"
mkdir -m 700 "$work/tenant"
cleanup() {
  local status=$?
  set +e
  end_demo_processes
  [ "$status" = 0 ] || tail -n 20 "$HOME/.local/state/KestroDesktop/Logs/proxy-daemon.log" >&2
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

stack=demo.test
tenant=acme
token=start-ready-$(openssl rand -hex 12)
cat >"$work/tenant/directives.json" <<JSON
{"tenant":"$tenant","stack_domain":"$stack","credentials":{"API_TOKEN":"$token"},
 "directives":{"bearer.$stack":{"version":"1.0.0","id":"ready","resourceSetId":"rs","issuedAt":"i",
  "expirationTime":"e","clientWorkload":{"id":"cw","name":"tools","tls":true},
  "targetWorkload":{"id":"sw","name":"bearer","action":"forward",
   "serviceEndpoint":{"applicationProtocol":"http","transportProtocol":"TCP","host":"bearer.$stack","port":443,"tls":true},
   "filters":{"inject":{"http":{"headers":[{"authorization":"Bearer \$API_TOKEN","action":"replace"}]}}}}}}}
JSON
start_demo_tenant "$work/tenant/directives.json" "$work/tenant"
proxy_port=$(free_port)
use_demo_tenant "$proxy_port"
headless_login "$stack" "$tenant" "$work/login.out"
# Whatever the login left running is stopped; every round starts the daemons anew.
left=$(running_daemon_pids || true)
"$jxd" stop >/dev/null 2>&1 || true
for pid in $left; do
  for ((w = 0; w < 300; w++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then fail "daemon process $pid still runs after jxd stop"; fi
done
daemons_started=0

missed=0
for ((i = 1; i <= rounds; i++)); do
  "$jxd" start >"$work/start.out" 2>&1 || fail "jxd start failed in round $i: $(cat "$work/start.out")"
  daemons_started=1
  curl -sS --max-time 30 --proxy "http://127.0.0.1:$proxy_port" --cacert "$DEMO_TENANT_CA" \
    -o /dev/null "https://bearer.$stack/hello?round=$i" 2>"$work/curl.err" || true
  seen=$(grep -F "round=$i " "$DEMO_UPSTREAM_LOG" || true)
  if [[ "$seen" != *"authorization=Bearer $token"* ]]; then
    missed=$((missed + 1))
    say "round $i: not injected (upstream saw: ${seen:-nothing}; curl: $(head -c 200 "$work/curl.err"))"
  fi
  stop_daemons "$proxy_port" 15
done
say "start-ready: $((rounds - missed)) of $rounds requests sent at once after jxd start were injected"
[ "$missed" = 0 ] || fail "$missed of $rounds requests went without their credential"
