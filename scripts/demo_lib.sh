# shellcheck shell=bash
# Helpers of the scripts that run the real daemons against the loopback demo tenant
# (scripts/demo.sh, bench/load/run_daemons.sh). Sourced, not run. The caller sets `jxd`,
# `tenant_bin` and `demo_prefix` (the word its messages start with), and keeps its processes in
# the arrays `pids` (started by the script) and `daemon_pids` (the daemons `jxd start` started).

pids=()
daemon_pids=()
daemons_started=0

say() { printf '%s\n' "$*"; }
needs() {
  say "$demo_prefix: needs $*" >&2
  exit 77
}
fail() {
  say "$demo_prefix: FAILED: $*" >&2
  exit 1
}

# Runs the calling script again (script path and arguments given) in a network namespace of its
# own where only the loopback interface exists (testing/netns/loopback_netns.sh), so nothing it
# starts can reach another machine and no name lookup reaches the machine's resolver; the cloud
# metadata address 169.254.169.254 is an address of that loopback interface, where nothing
# listens, or with KESTRO_DEMO_METADATA_STUB=1 the EC2 metadata stub. Returns at once when already
# inside one. With "plain-as-root" first, root gets a network namespace without a user namespace
# (servers such as nginx and Squid change to their own users, which a user namespace does not
# map).
enter_loopback_netns() {
  local options=()
  if [ "${1:-}" = plain-as-root ]; then
    options+=(--plain-as-root)
    shift
  fi
  [ -n "${KESTRO_DEMO_NETNS:-}" ] && return 0
  [ "${KESTRO_DEMO_METADATA_STUB:-0}" = 1 ] && options+=(--metadata-stub)
  # Where no namespace can be made, the script exits 77 (with the reason on standard error).
  exec bash "$root/testing/netns/loopback_netns.sh" "${options[@]}" env KESTRO_DEMO_NETNS=1 bash "$@"
}

# The metadata requests the daemons made, as the stub inside the namespace answered them, one a
# line ("GET /latest/... 200"); "(no metadata stub)" without one.
metadata_stub_requests() {
  if [ -n "${KESTRO_METADATA_STUB_LOG:-}" ]; then
    grep -E '^(GET|PUT) ' "$KESTRO_METADATA_STUB_LOG" || true
  else
    say "(no metadata stub)"
  fi
}

# A home and runtime directory of their own under `work`, and no proxy or CA setting inherited.
isolate_environment() {  # work
  mkdir -m 700 "$1/home" "$1/run"
  export HOME=$1/home XDG_RUNTIME_DIR=$1/run
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME
  unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
  unset CURL_CA_BUNDLE REQUESTS_CA_BUNDLE GIT_SSL_CAINFO AWS_CA_BUNDLE SSL_CERT_DIR
  export SHELL=/bin/bash GIT_TERMINAL_PROMPT=0
  unset KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID
}

# Waits (at most 30 s) until `file` holds a line matching `pattern`; prints that line.
wait_for_line() {
  local file=$1 pattern=$2 i
  for ((i = 0; i < 600; i++)); do
    if [ -s "$file" ] && grep -m1 -E "$pattern" "$file"; then return 0; fi
    sleep 0.05
  done
  return 1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts the demo tenant on `directives` with its state in `state_dir` (further arguments go to
# it, e.g. --front HOST=PORT), waits until it is ready and reads its state.env (DEMO_* variables).
start_demo_tenant() {  # directives state_dir [tenant arguments...]
  local directives=$1 state=$2
  shift 2
  "$tenant_bin" --directives "$directives" --state-dir "$state" "$@" >"$state/tenant.out" 2>&1 &
  pids+=($!)
  wait_for_line "$state/tenant.out" '^demo tenant ready' >/dev/null ||
    fail "the demo tenant did not start: $(cat "$state/tenant.out")"
  # shellcheck disable=SC1091
  . "$state/state.env"
}

# The daemons and jxd reach the tenant through its router and trust the demo's web CA (or
# `ca_bundle`, a bundle holding it); the proxy listens on `proxy_port`.
use_demo_tenant() {  # proxy_port [ca_bundle]
  export HTTPS_PROXY=http://127.0.0.1:$DEMO_ROUTER_PORT SSL_CERT_FILE=${2:-$DEMO_WEB_CA}
  mkdir -p "$HOME/.config/KestroDesktop"
  "$jxd" beta config set --proxy-http-port "$1" >/dev/null
}

# `jxd login --no-browser`; curl plays the browser: it follows the authorize URL through the
# router, and the provider's redirect to jxd's loopback callback. Output goes to `out`.
headless_login() {  # stack tenant out
  local stack=$1 tenant=$2 out=$3 authorize login_pid
  "$jxd" login --no-browser --stack-domain "$stack" --client-id "kestro:demo:$tenant:user_identity:oidc:demo-user" \
    >"$out" 2>&1 </dev/null &
  login_pid=$!
  pids+=($login_pid)
  daemons_started=1
  if ! authorize=$(wait_for_line "$out" '^Browse to: |not available in this build'); then
    fail "jxd login printed no authorize URL: $(cat "$out")"
  fi
  # A build whose dispatch lacks the sub-command says so.
  if grep -q "not available in this build" "$out"; then
    needs "'jxd login' in the command dispatch ($(cat "$out"))"
  fi
  authorize=${authorize#Browse to: }
  say "authorize URL: ${authorize%%\?*}?..."
  curl -sS --max-time 30 --cacert "$DEMO_WEB_CA" --proxy "$HTTPS_PROXY" --noproxy 127.0.0.1,localhost \
    -L -o "${out%/*}/callback.html" "$authorize" || fail "curl could not follow the authorize URL"
  wait "$login_pid" || fail "jxd login failed: $(cat "$out")"
}

# The pids of the running daemons, one a line (from `jxd status -v`).
running_daemon_pids() {
  "$jxd" status -v 2>/dev/null | sed -n 's/.*(pid: \([0-9]*\)).*/\1/p'
}

# `jxd stop`; stopped means stopped: the daemon processes end (within `seconds`, 10 unless
# given; the proxy daemon sends the access events it still holds first), then nothing listens on
# `proxy_port` and no daemon socket is left in the runtime directory.
stop_daemons() {  # proxy_port [seconds]
  local pid i
  daemon_pids+=($(running_daemon_pids))
  "$jxd" stop
  daemons_started=0
  for pid in "${daemon_pids[@]}"; do
    for ((i = 0; i < ${2:-10} * 20; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then fail "daemon process $pid still runs after jxd stop"; fi
  done
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then fail "the proxy still listens on $1"; fi
  if [ -n "$(find "$XDG_RUNTIME_DIR" -type s 2>/dev/null)" ]; then fail "daemon sockets left: $(find "$XDG_RUNTIME_DIR" -type s)"; fi
}

# For the EXIT trap: stops the daemons if they may run, ends every process the script started
# (and any daemon that outlived `jxd stop`) by its pid.
# Nothing in it fails, so a caller under `set -e` goes on with its own clean-up.
end_demo_processes() {
  local pid
  if [ "$daemons_started" = 1 ]; then
    daemon_pids+=($(running_daemon_pids || true))
    "$jxd" stop >/dev/null 2>&1 || true
  fi
  for pid in "${daemon_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  return 0
}
