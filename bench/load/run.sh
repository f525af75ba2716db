#!/usr/bin/env bash
# The load benchmark, in one run: HTTPS GETs to nginx over TLS (a) directly, (b) through the
# proxy (CONNECT, interception with a cached tenant certificate, a cached directive injecting one
# header, the upstream over TLS from its pool) and (c) through Squid with ssl-bump injecting the
# same header, each on keep-alive connections at concurrency 1 and 32 and with a new connection
# per request. Prints requests/s, p99 latency and CPU µs per request of the server in the middle
# (nginx itself for the direct row), and the ratios proxy/direct and proxy/Squid.
#
#   cmake --build --preset default -j2 --target load_driver load_proxy
#   bash bench/load/run.sh
#
# Settings (environment): BUILD_DIR (build/default), LOAD_SECONDS (5 per cell), LOAD_WARMUP (1),
# LOAD_DRIVER_THREADS (2), LOAD_PROXY_THREADS (1; Squid and nginx run one worker too),
# LOAD_NEW_CONCURRENCY (32), LOAD_UPSTREAM_HOST (localhost; 127.0.0.1 takes the proxy's
# per-request name lookup out), LOAD_UPSTREAM_CPUS, LOAD_SERVER_CPUS and LOAD_DRIVER_CPUS (CPU
# lists for taskset: nginx; the proxy and Squid; the driver; empty runs unpinned). Needs
# nginx-light and squid-openssl (scripts/install-deps.sh). LOAD_ROWS (a regular expression over
# "direct/keepalive-c1" .. "squid/new-c32"; all when unset) runs some cells only; LOAD_PERF=FILE
# records the proxy with `perf record -g` during its keep-alive c=32 cell. LOAD_CSWITCH=1 counts the
# measured process's context switches in every cell (`perf stat -e context-switches`).
# LOAD_EVENTS (1; 0 leaves out the event row, bench/load/event_row.sh: "plain/..." and "events/...").
# LOAD_PROXY_WARMUP (LOAD_WARMUP unless set): the warm-up of the proxy row's cells alone. The proxy
# daemon's reporter looks for events every 30 s while its queue is empty, so its events are
# reported during a cell only once that look has come: a warm-up past 30 s measures the cell
# with the reporter at work.
# LOAD_RESUME (1): the driver offers each thread's last TLS session to its next connection (as
# curl and browsers do) and nginx keeps sessions (a cache and tickets), so every side may resume
# what it supports; 0 makes every handshake a full one (the driver offers nothing, nginx keeps
# nothing). Each cell prints the driver's handshakes and how many resumed ("client side"), and
# how many of nginx's handshakes in the cell resumed ("upstream side").
# Everything listens on 127.0.0.1 only; the files live in a temporary directory removed at exit.
# LOAD_PROXY=daemons (or bench/load/run_daemons.sh): the proxy row goes through the real daemons
# of `jxd start` instead of load_proxy (bench/load/daemons.sh), followed by the gathering row
# (bench/load/gathering_row.sh: LOAD_GATHERING, LOAD_GATHERING_RUNS).
# LOAD_BEFORE_BUILD=DIR: another build directory (an older tree's build/default) whose load_proxy
# runs beside this build's, same CPUs and threads ("before/keepalive-c1" .. "before/new-c32"
# beside "proxy/..."; this build's load_driver drives both). Each proxy cell then runs
# LOAD_BEFORE_RUNS (5) times on each side, the two sides alternating which goes first, and the
# medians are printed with their ratio after/before (bench/load/pair_table.py); the table above
# shows the proxy's median run. LOAD_ROWS='^(proxy|before)/' LOAD_EVENTS=0 runs the pairs alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/default}
seconds=${LOAD_SECONDS:-5}
warmup=${LOAD_WARMUP:-1}
driver_threads=${LOAD_DRIVER_THREADS:-2}
proxy_threads=${LOAD_PROXY_THREADS:-1}
new_concurrency=${LOAD_NEW_CONCURRENCY:-32}
upstream_host=${LOAD_UPSTREAM_HOST:-localhost}  # or 127.0.0.1: no name lookup per request
resume=${LOAD_RESUME:-1}
if [ "$resume" = 1 ]; then
  nginx_sessions="ssl_session_tickets on;
    ssl_session_cache shared:load:4m;"
else
  nginx_sessions="ssl_session_tickets off;
    ssl_session_cache off;"
fi
pin() {  # cpu-list command...: runs in a subshell (& or |) and becomes the command, pinned
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}
driver=$build/bench/load/load_driver
proxy=$build/bench/load/load_proxy
certgen=/usr/lib/squid/security_file_certgen
header_value=bench-injected-value  # the value load_proxy injects
proxy_mode=${LOAD_PROXY:-process}
before_proxy=
before_runs=${LOAD_BEFORE_RUNS:-5}
if [ -n "${LOAD_BEFORE_BUILD:-}" ]; then
  if [ "$proxy_mode" = daemons ]; then
    echo "load: LOAD_BEFORE_BUILD pairs the in-process proxy row only, not LOAD_PROXY=daemons" >&2
    exit 1
  fi
  before_proxy=$(cd "$LOAD_BEFORE_BUILD" && pwd)/bench/load/load_proxy
fi
if [ "$proxy_mode" = daemons ]; then
  . "$root/bench/load/daemons.sh"
  enter_loopback_netns plain-as-root "$0" "$@"
  daemons_check
fi

for f in "$driver" "$proxy" ${before_proxy:+"$before_proxy"}; do
  [ -x "$f" ] || { echo "load: $f missing; build the targets load_driver and load_proxy first" >&2; exit 1; }
done
for tool in nginx squid python3 "$certgen"; do
  command -v "$tool" >/dev/null || { echo "load: $tool missing; run scripts/install-deps.sh" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kestro-load.XXXXXX)
chmod 755 "$work"
started=()
cleanup() {
  if [ "$proxy_mode" = daemons ]; then end_demo_processes; fi
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# start_listening what file cpus command...: runs the command pinned in the background, its
# output in $work/file.out and .err, waits for its "port N" line and sets listening_pid and
# listening_port.
start_listening() {
  local what=$1 out=$work/$2 cpus=$3
  shift 3
  pin "$cpus" "$@" >"$out.out" 2>"$out.err" &
  started+=($!)
  listening_pid=$!
  for _ in $(seq 1 200); do grep -q '^port ' "$out.out" 2>/dev/null && break; sleep 0.05; done
  listening_port=$(awk '/^port /{print $2}' "$out.out")
  [ -n "$listening_port" ] || { echo "load: $what did not start" >&2; cat "$out.err" >&2; exit 1; }
}
wait_for_port() {
  for _ in $(seq 1 200); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "load: nothing listens on port $1 ($2)" >&2
  return 1
}

"$proxy" certs "$work"
chmod 644 "$work"/*.pem "$work"/*.key

# The upstream: nginx over TLS, one worker, a fixed body; it echoes the injected header back.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  # One character per request: "r" when its connection's handshake resumed, "." otherwise.
  log_format resumed '\$ssl_session_reused';
  access_log $work/nginx/resumed.log resumed buffer=64k flush=1s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name localhost;
    ssl_certificate $work/upstream.pem;
    ssl_certificate_key $work/upstream.key;
    $nginx_sessions
    location / {
      add_header X-Seen-Key "\$http_x_api_key" always;
      default_type text/plain;
      return 200 "ok\n";
    }
  }
}
EOF
pin "${LOAD_UPSTREAM_CPUS:-}" nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log" &
started+=($!)
nginx_master=$!
wait_for_port "$nginx_port" nginx

if [ "$proxy_mode" = daemons ]; then
  daemons_start "$work" "$upstream_host" "$nginx_port" "$header_value"  # proxy_port, proxy_pid
else
  # This proxy.
  start_listening "the proxy" proxy "${LOAD_SERVER_CPUS:-}" "$proxy" serve "$work" "$nginx_port" "$proxy_threads" "$upstream_host"
  proxy_pid=$listening_pid proxy_port=$listening_port
  if [ -n "$before_proxy" ]; then
    # The other build's proxy, with a directory of its own for its tenant CA.
    before_dir=$work/before
    mkdir -p "$before_dir"
    cp "$work/upstream_ca.pem" "$before_dir/"
    start_listening "the other build's proxy" proxy_before "${LOAD_SERVER_CPUS:-}" \
      "$before_proxy" serve "$before_dir" "$nginx_port" "$proxy_threads" "$upstream_host"
    before_pid=$listening_pid before_port=$listening_port
  fi
fi

# Squid with ssl-bump: certificates generated once per host and kept in memory, the same header
# added, nothing cached, no access log.
squid_port=$(free_port)
mkdir -p "$work/squid"
"$certgen" -c -s "$work/squid/ssl_db" -M 16MB >/dev/null
if [ "$(id -u)" -eq 0 ]; then chown -R proxy:proxy "$work/squid"; fi
cat >"$work/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port ssl-bump generate-host-certificates=on dynamic_cert_mem_cache_size=16MB tls-cert=$work/squid_ca.pem tls-key=$work/squid_ca.key
sslcrtd_program $certgen -s $work/squid/ssl_db -M 16MB
sslcrtd_children 5 startup=1 idle=1
acl step1 at_step SslBump1
ssl_bump peek step1
ssl_bump bump all
tls_outgoing_options cafile=$work/upstream_ca.pem
http_access allow localhost
http_access deny all
request_header_add X-Api-Key "$header_value" all
cache deny all
cache_mem 0 MB
access_log none
cache_store_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
workers 1
EOF
pin "${LOAD_SERVER_CPUS:-}" squid -N -f "$work/squid.conf" &
started+=($!)
squid_pid=$!
wait_for_port "$squid_port" squid

# nginx's worker is the measured process of the direct row.
nginx_worker=$(cat "/proc/$nginx_master/task/$nginx_master/children" | awk '{print $1}')
cat "$work/upstream_ca.pem" "$work/tenant_ca.pem" "$work/squid_ca.pem" >"$work/clients_ca.pem"
if [ -n "$before_proxy" ]; then cat "$work/before/tenant_ca.pem" >>"$work/clients_ca.pem"; fi

results=$work/results.txt
: >"$results"
run_cell() {  # label mode concurrency via-port|"" cpu-pid expect?
  local label=$1 mode=$2 concurrency=$3 via=$4 cpu_pid=$5 expect=$6
  local cell_warmup=$warmup
  [[ $label == proxy/* ]] && cell_warmup=${LOAD_PROXY_WARMUP:-$warmup}
  local args=(--target "$upstream_host:$nginx_port" --ca "$work/clients_ca.pem" --mode "$mode"
              --concurrency "$concurrency" --seconds "$seconds" --warmup "$cell_warmup"
              --threads "$driver_threads" --cpu-pid "$cpu_pid" --label "$label" --resume "$resume")
  [ -n "$via" ] && args+=(--proxy "$via")
  [ -n "$expect" ] && args+=(--expect-header "x-seen-key=$header_value")
  if [ -n "${LOAD_ROWS:-}" ] && ! [[ $label =~ $LOAD_ROWS ]]; then return 0; fi
  local perf_pid=
  if [ -n "${LOAD_PERF:-}" ] && [ "$label" = "${LOAD_PERF_CELL:-proxy/keepalive-c32}" ]; then
    perf record ${LOAD_PERF_FLAGS:--g} -o "$LOAD_PERF" -p "$cpu_pid" -- sleep $((cell_warmup + seconds)) >/dev/null 2>&1 &
    perf_pid=$!
  fi
  local cs_pid= cs_file=$work/cswitch.${label//\//_}
  if [ -n "${LOAD_CSWITCH:-}" ]; then
    (sleep "$cell_warmup"; exec perf stat -x, -e context-switches -o "$cs_file" -p "$cpu_pid" -- sleep "$seconds") >/dev/null 2>&1 &
    cs_pid=$!
  fi
  local logged_before
  logged_before=$(wc -l <"$work/nginx/resumed.log")
  pin "${LOAD_DRIVER_CPUS:-}" "$driver" "${args[@]}" | tee -a "$results" || true
  if [ -n "$perf_pid" ]; then wait "$perf_pid" || true; fi
  if [ -n "$cs_pid" ]; then
    wait "$cs_pid" || true
    local switches rps
    switches=$(awk -F, '/context-switches/{print $1}' "$cs_file" 2>/dev/null)
    rps=$(tail -1 "$results" | tr ' ' '\n' | awk -F= '$1=="rps"{print $2}')
    python3 -c "import sys; s,r,t=float(sys.argv[1] or 0),float(sys.argv[2] or 0),float(sys.argv[3]); print(f'cswitch label=$label per_second={s/t:.0f} per_request={(s/(r*t) if r else 0):.2f}')" "$switches" "$rps" "$seconds" | tee -a "$work/cswitch.txt"
  fi
  sleep 1.1  # nginx writes its buffered log lines at least every second
  # nginx sees one request per upstream connection in the new-connection cells of Squid and of
  # the direct row; the proxy's pooled upstream connections carry many.
  tail -n +$((logged_before + 1)) "$work/nginx/resumed.log" |
    awk -v label="$label" '{ n++; if ($1 == "r") r++ } END { printf "upstream label=%s requests=%d resumed_requests=%d\n", label, n, r }'
}

cells=("keepalive 1" "keepalive 32" "new $new_concurrency")
cell_index=0
for cell in "${cells[@]}"; do
  set -- $cell
  row="$1-c$2"
  run_cell "direct/$row" "$1" "$2" "" "$nginx_worker" ""
  if [ -n "$before_proxy" ]; then
    # The two builds' proxies in turns, the first of each pair alternating, so that drift on a
    # shared machine falls on both sides alike.
    for ((run = 0; run < before_runs; run++)); do
      if (((run + cell_index) % 2 == 0)); then
        run_cell "before/$row" "$1" "$2" "$before_port" "$before_pid" yes
        run_cell "proxy/$row" "$1" "$2" "$proxy_port" "$proxy_pid" yes
      else
        run_cell "proxy/$row" "$1" "$2" "$proxy_port" "$proxy_pid" yes
        run_cell "before/$row" "$1" "$2" "$before_port" "$before_pid" yes
      fi
    done
  else
    run_cell "proxy/$row" "$1" "$2" "$proxy_port" "$proxy_pid" yes
  fi
  run_cell "squid/$row" "$1" "$2" "$squid_port" "$squid_pid" yes
  cell_index=$((cell_index + 1))
done

python3 - "$results" <<'EOF'
import sys
cells = {}
for line in open(sys.argv[1]):
    if not line.startswith("result "):
        continue
    fields = dict(f.split("=", 1) for f in line.split()[1:])
    target, row = fields["label"].split("/")
    cells.setdefault((target, row), []).append(fields)
# A cell run several times (the proxy row beside another build's) shows its median run by req/s.
cells = {k: sorted(runs, key=lambda f: float(f["rps"]))[(len(runs) - 1) // 2] for k, runs in cells.items()}
rows = sorted({row for _, row in cells}, key=lambda r: (r.startswith("new"), int(r.rsplit("c", 1)[1])))
def get(t, r, k):
    c = cells.get((t, r))
    return float(c[k]) if c else 0.0
print()
print("CPU: the measured server in the middle (nginx's worker for the direct row), us per request")
head = f"{'row':<15}" + "".join(f"{t + ' ' + k:>17}" for t in ("direct", "proxy", "squid")
                                for k in ("req/s", "p99 us", "cpu us")) + f"{'proxy/direct':>14}{'proxy/squid':>13}{'errors':>8}"
print(head)
for r in rows:
    line = f"{r:<15}"
    for t in ("direct", "proxy", "squid"):
        line += f"{get(t, r, 'rps'):>17.0f}{get(t, r, 'p99_us'):>17.0f}{get(t, r, 'cpu_us_per_request'):>17.1f}"
    d, p, s = get("direct", r, "rps"), get("proxy", r, "rps"), get("squid", r, "rps")
    line += f"{(p / d if d else 0):>14.2f}{(p / s if s else 0):>13.2f}"
    line += f"{int(sum(get(t, r, 'errors') for t in ('direct', 'proxy', 'squid'))):>8}"
    print(line)
print()
ka = "keepalive-c32"
nw = next((r for r in rows if r.startswith("new")), None)
def verdict(ok):
    return "met" if ok else "MISSED"
if (("direct", ka) in cells) and (("proxy", ka) in cells) and (("squid", ka) in cells):
    d, p, s = get("direct", ka, "rps"), get("proxy", ka, "rps"), get("squid", ka, "rps")
    cpu = get("proxy", ka, "cpu_us_per_request")
    print(f"target keep-alive c=32 >= 50% of direct: {(p / d if d else 0):.0%} {verdict(p >= 0.5 * d)}")
    print(f"target keep-alive c=32 >= 3x Squid: {(p / s if s else 0):.2f}x {verdict(s and p >= 3 * s)}")
    print(f"target proxy CPU <= 30 us/request (keep-alive c=32): {cpu:.1f} {verdict(cpu <= 30)}")
if nw and (("proxy", nw) in cells) and (("squid", nw) in cells):
    p, s = get("proxy", nw, "rps"), get("squid", nw, "rps")
    print(f"target new connection per request >= 5x Squid: {(p / s if s else 0):.2f}x {verdict(s and p >= 5 * s)}")
EOF
if [ -n "$before_proxy" ]; then
  echo
  echo "this build's proxy (after) beside $LOAD_BEFORE_BUILD's (before): medians of $before_runs runs each, alternated"
  python3 "$root/bench/load/pair_table.py" "$results" before proxy median 5 after before
fi
if [ "$proxy_mode" = daemons ]; then
  # The keep-alive cells with the gathering and without it, through two proxy daemons.
  if [ "${LOAD_GATHERING:-1}" != 0 ]; then . "$root/bench/load/gathering_row.sh"; fi
  daemons_stop
else
  # The same keep-alive cells with access events reported to a fake control plane (its row
  # without events runs on this proxy, so it ends after them).
  . "$root/bench/load/event_row.sh"
  # The in-process proxy's own counts: the caches and the upstream pool at work.
  kill -TERM "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  grep '^counts ' "$work/proxy.out" || true
  if [ -n "$before_proxy" ]; then
    kill -TERM "$before_pid" 2>/dev/null || true
    wait "$before_pid" 2>/dev/null || true
    sed -n 's/^counts /before counts /p' "$work/proxy_before.out"
  fi
fi
