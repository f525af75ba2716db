# shellcheck shell=bash
# The proxy row of the load benchmark through the real daemons (LOAD_PROXY=daemons, or
# bench/load/run_daemons.sh): sourced by run.sh. The demo tenant (testing/demo_tenant) runs with
# one directive, for the benchmark's upstream, that injects the header x-api-key; jxd logs in
# headless and `jxd start` runs the credential and proxy daemons, whose proxy port is the proxy
# row's. The whole run happens in a network namespace where only loopback exists. The helpers
# (namespace, tenant, login, stop) are the demo's (scripts/demo_lib.sh).
#
# Settings: LOAD_DAEMON_CPUS (a CPU list for taskset: the daemons start pinned to it and run one
# worker thread per CPU of it; default unpinned, one worker thread per CPU of the machine);
# LOAD_GATHERING (1; 0 leaves out the gathering row, bench/load/gathering_row.sh, and its second
# daemon pair).

demo_prefix=load
jxd=$build/jxd
# The gathering row's program: jxd with the proxy daemon's gathering off (a benchmark build,
# bench/jxd_without_gathering.cpp).
jxd_without_gathering=$build/jxd_without_gathering
tenant_bin=$build/demo_tenant
# shellcheck source=scripts/demo_lib.sh
. "$root/scripts/demo_lib.sh"

# An interrupted run still stops the daemons and the tenant (run.sh's EXIT trap).
trap 'exit 130' INT TERM

# Waits until something listens on 127.0.0.1:port (10 s at most). run.sh defines its own after
# sourcing this file, which then serves its daemon row too.
wait_for_port() {  # port what
  local i
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nothing listens on port $1 ($2)"
}
# Becomes the command, pinned to the CPU list unless it is empty (in a subshell: & or $(...)).
pinned() { if [ -n "$1" ]; then exec taskset -c "$@"; else shift && exec "$@"; fi; }

# `jxd start`, pinned to LOAD_DAEMON_CPUS when set: the daemons inherit the CPU set, and the
# proxy daemon runs one worker per CPU of it (pinned only after its start, it would keep one per
# CPU of the machine, queued behind each other on the few CPUs it is given; and `taskset -a -p`
# over a running daemon failed now and then, "No such process", on a thread that ended while it
# went through them).
jxd_start() {
  if [ -n "${LOAD_DAEMON_CPUS:-}" ]; then taskset -c "$LOAD_DAEMON_CPUS" "$jxd" start; else "$jxd" start; fi
}

daemons_check() {
  [ -x "$jxd" ] || needs "the jxd executable at $jxd (cmake --build --preset default --target jxd)"
  [ -x "$tenant_bin" ] || needs "the demo tenant at $tenant_bin (cmake --build --preset default --target demo_tenant)"
  command -v curl >/dev/null || needs "curl (bash scripts/install-deps.sh)"
  if [ "${LOAD_GATHERING:-1}" != 0 ]; then
    [ -x "$jxd_without_gathering" ] ||
      needs "$jxd_without_gathering for the gathering row (cmake --build --preset default --target jxd_without_gathering; LOAD_GATHERING=0 leaves the row out)"
  fi
}

# Starts the tenant and the daemons; sets proxy_port and proxy_pid (the proxy daemon).
daemons_start() {  # work upstream_host upstream_port header_value
  local work=$1 host=$2 port=$3 value=$4 stack=demo.test tenant=acme
  isolate_environment "$work"
  mkdir -m 700 "$work/tenant"
  cat >"$work/tenant/directives.json" <<EOF
{"tenant":"$tenant","stack_domain":"$stack",
 "credentials":{"LOAD_KEY":"$value"},
 "directives":{
  "$host":{"version":"1.0.0","id":"load-upstream","resourceSetId":"rs-load","issuedAt":"i","expirationTime":"e",
   "clientWorkload":{"id":"cw-load","name":"load driver","tls":true},
   "targetWorkload":{"id":"sw-load","name":"nginx","action":"forward",
     "serviceEndpoint":{"applicationProtocol":"http","transportProtocol":"TCP","host":"$host","port":$port,"tls":true},
     "filters":{"inject":{"http":{"headers":[{"x-api-key":"\$LOAD_KEY","action":"replace"}]}}}}}
 }}
EOF
  start_demo_tenant "$work/tenant/directives.json" "$work/tenant"
  # The daemons trust the demo's web CA (the tenant's servers) and the benchmark's upstream CA;
  # the upstream is reached directly, like Squid reaches it, not through the tenant's router.
  cat "$DEMO_WEB_CA" "$work/upstream_ca.pem" >"$work/daemon_roots.pem"
  proxy_port=$(free_port)
  use_demo_tenant "$proxy_port" "$work/daemon_roots.pem"
  export NO_PROXY="$host,127.0.0.1,localhost"
  headless_login "$stack" "$tenant" "$work/login.out" >/dev/null
  jxd_start >"$work/start.out" 2>&1 || fail "jxd start failed: $(cat "$work/start.out")"
  proxy_pid=$("$jxd" status -v | sed -n 's/.*[Pp]roxy.*(pid: \([0-9]*\)).*/\1/p' | head -1)
  [ -n "$proxy_pid" ] || fail "no proxy daemon in jxd status -v: $("$jxd" status -v 2>&1)"
  daemon_pids+=($(running_daemon_pids))
  wait_for_port "$proxy_port" "the proxy daemon"
  # The clients trust the tenant CA that signs the proxy's interception certificates.
  cp "$DEMO_TENANT_CA" "$work/tenant_ca.pem"
  local pinning=unpinned
  [ -n "${LOAD_DAEMON_CPUS:-}" ] && pinning="pinned to CPUs $LOAD_DAEMON_CPUS"
  say "proxy row: the proxy daemon of jxd start (pid $proxy_pid, $(ls "/proc/$proxy_pid/task" | wc -l) threads," \
    "$pinning) on 127.0.0.1:$proxy_port; directive, credential and certificate from the demo tenant"
  if [ "${LOAD_GATHERING:-1}" != 0 ]; then daemons_start_without_gathering "$work" "$stack" "$tenant"; fi
}

# The gathering row's second daemon pair (bench/load/gathering_row.sh): the same build, tenant
# and directive, logged in with a HOME and runtime directory of their own, started by
# jxd_without_gathering: its proxy daemon sends empty assessments with every request and gathers
# nothing. Sets nogather_port and
# nogather_pid; the daemon is pinned like the first (LOAD_DAEMON_CPUS).
daemons_start_without_gathering() {  # work stack tenant
  local dir=$1/nogather
  nogather_home=$dir/home nogather_run=$dir/run
  mkdir -m 700 "$dir" "$nogather_home" "$nogather_run"
  nogather_port=$(free_port)
  (
    export HOME=$nogather_home XDG_RUNTIME_DIR=$nogather_run
    jxd=$jxd_without_gathering
    use_demo_tenant "$nogather_port" "$1/daemon_roots.pem"
    headless_login "$2" "$3" "$dir/login.out" >/dev/null
    jxd_start >"$dir/start.out" 2>&1 || fail "jxd start (without the gathering) failed: $(cat "$dir/start.out")"
  ) || exit 1
  local pids
  pids=$(HOME=$nogather_home XDG_RUNTIME_DIR=$nogather_run running_daemon_pids)
  daemon_pids+=($pids)  # ended by the EXIT trap should the run stop early
  nogather_pid=$(HOME=$nogather_home XDG_RUNTIME_DIR=$nogather_run "$jxd" status -v |
    sed -n 's/.*[Pp]roxy.*(pid: \([0-9]*\)).*/\1/p' | head -1)
  [ -n "$nogather_pid" ] || fail "no proxy daemon without the gathering"
  wait_for_port "$nogather_port" "the proxy daemon without the gathering"
  grep -q 'The assessment gathering is off' "$nogather_home/.local/state/KestroDesktop/Logs/proxy-daemon.log" ||
    fail "the second proxy daemon still gathers; LOAD_GATHERING=0 leaves the row out"
  say "gathering row: a second proxy daemon of jxd_without_gathering (pid $nogather_pid) on 127.0.0.1:$nogather_port"
}

# Restarts one pair of the gathering row with the gathering on (1) or off (0): "a", the table's
# pair (proxy_port), or "b", the second (nogather_port). Both run in the same environment but for
# their HOME and runtime directory, keep their port and login, and their proxy daemon is pinned
# alike (LOAD_DAEMON_CPUS); the proxy daemon's log must say the gathering is off exactly when it
# is meant to be. Sets pair_pid_a or pair_pid_b.
pair_restart() {  # a|b 0|1
  local pair=$1 gathers=$2 home run port pid
  if [ "$pair" = a ]; then home=$HOME run=$XDG_RUNTIME_DIR port=$proxy_port; else home=$nogather_home run=$nogather_run port=$nogather_port; fi
  local log=$home/.local/state/KestroDesktop/Logs/proxy-daemon.log
  local logged_before off_after
  # The log rotates (one ".1") as it grows: what the restart logged is read from the offset the
  # log had before it, in the rotated file too when it has rotated since.
  logged_before=$(stat -c %s "$log" 2>/dev/null || echo 0)
  (
    export HOME=$home XDG_RUNTIME_DIR=$run
    daemon_pids=()
    stop_daemons "$port" "${LOAD_DAEMON_STOP_SECONDS:-300}" >/dev/null
    if [ "$gathers" = 0 ]; then jxd=$jxd_without_gathering; fi
    jxd_start >"$work/restart_$pair.out" 2>&1 || fail "jxd start (pair $pair) failed: $(cat "$work/restart_$pair.out")"
  ) || exit 1
  daemon_pids+=($(HOME=$home XDG_RUNTIME_DIR=$run running_daemon_pids))
  pid=$(HOME=$home XDG_RUNTIME_DIR=$run "$jxd" status -v | sed -n 's/.*[Pp]roxy.*(pid: \([0-9]*\)).*/\1/p' | head -1)
  [ -n "$pid" ] || fail "no proxy daemon in pair $pair after its restart"
  wait_for_port "$port" "the proxy daemon of pair $pair"
  off_after=$({
    if [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" -lt "$logged_before" ]; then
      tail -c +$((logged_before + 1)) "$log.1" 2>/dev/null
      cat "$log" 2>/dev/null
    else
      tail -c +$((logged_before + 1)) "$log" 2>/dev/null
    fi
  } | grep -c 'The assessment gathering is off' || true)
  if [ "$gathers" = 1 ] && [ "$off_after" != 0 ]; then fail "pair $pair was to gather but its log says the gathering is off"; fi
  if [ "$gathers" = 0 ] && [ "$off_after" = 0 ]; then fail "pair $pair still gathers"; fi
  if [ "$pair" = a ]; then pair_pid_a=$pid proxy_pid=$pid; else pair_pid_b=$pid nogather_pid=$pid; fi
}

# After the cells: `jxd stop`, and the check that nothing is left running or listening.
# The proxy daemon sends the access events of the run (one per request) before it ends.
daemons_stop() {
  local began=$SECONDS
  if [ -n "${nogather_port:-}" ]; then
    (
      export HOME=$nogather_home XDG_RUNTIME_DIR=$nogather_run
      daemon_pids=()
      stop_daemons "$nogather_port" "${LOAD_DAEMON_STOP_SECONDS:-300}" >/dev/null
    ) || exit 1
  fi
  stop_daemons "$proxy_port" "${LOAD_DAEMON_STOP_SECONDS:-300}" >/dev/null
  local batches
  batches=$(grep -c . "$DEMO_EVENTS_LOG" 2>/dev/null || true)
  say "daemons stopped in $((SECONDS - began)) s (the proxy daemon sent the run's access events first:" \
    "${batches:-0} batches reached the tenant); no daemon process," \
    "no proxy port and no daemon socket left"
}
