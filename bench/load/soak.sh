#!/usr/bin/env bash
# What a long keep-alive load leaves in the proxy daemon's memory: load_driver sends small HTTPS
# GETs at concurrency 32 through the proxy daemon of `jxd start` (the demo tenant, one injected
# header, nginx over TLS as the upstream; bench/load/daemons.sh) in cells of
# LOAD_SOAK_CELL_SECONDS until LOAD_SOAK_REQUESTS have been answered. Prints the daemon's RSS
# idle (after a warm-up cell, its events reported), after every cell, at the end of the load,
# and from 5 s to LOAD_SOAK_AFTER_SECONDS after it stopped; the event batches that reached the
# tenant; and the targets (at most 64 MB after the load, back within 10 MB of idle a minute
# after).
#
# LOAD_SOAK_STALL=1: the tenant's process is stopped (SIGSTOP) for the load, so the reporter
# sends nothing while events come in faster than it could: the queue's bound must hold, and
# what the daemon drops is counted from its log ("Event queue is full, dropping ..."). The
# tenant goes on again after the load, and the queued events are sent before the daemons stop.
#
#   cmake --build --preset default -j3 --target jxd demo_tenant load_driver load_proxy
#   bash bench/load/soak.sh
#
# Settings (environment): BUILD_DIR (build/default), LOAD_SOAK_REQUESTS (1000000),
# LOAD_SOAK_CONCURRENCY (32), LOAD_SOAK_CELL_SECONDS (10), LOAD_SOAK_AFTER_SECONDS (60),
# LOAD_SOAK_STALL (0), LOAD_DRIVER_THREADS (2), LOAD_UPSTREAM_CPUS (nginx), LOAD_DRIVER_CPUS
# (the driver), LOAD_DAEMON_CPUS (the proxy daemon). Everything runs in a network namespace where
# only loopback exists.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/default}
total=${LOAD_SOAK_REQUESTS:-1000000}
concurrency=${LOAD_SOAK_CONCURRENCY:-32}
cell_seconds=${LOAD_SOAK_CELL_SECONDS:-10}
after_seconds=${LOAD_SOAK_AFTER_SECONDS:-60}
stall=${LOAD_SOAK_STALL:-0}
driver_threads=${LOAD_DRIVER_THREADS:-2}
header_value=bench-injected-value
upstream_host=localhost
LOAD_GATHERING=0  # one daemon pair
. "$root/bench/load/daemons.sh"
enter_loopback_netns plain-as-root "$0" "$@"
daemons_check
for f in "$build/bench/load/load_proxy" "$build/bench/load/load_driver"; do
  [ -x "$f" ] || needs "$f (cmake --build --preset default --target load_proxy load_driver)"
done
command -v nginx >/dev/null || needs "nginx-light (bash scripts/install-deps.sh)"

work=$(mktemp -d /tmp/kestro-soak.XXXXXX)
chmod 755 "$work"
started=()
tenant_stopped=
cleanup() {
  if [ -n "$tenant_stopped" ]; then kill -CONT "$tenant_stopped" 2>/dev/null || true; fi
  end_demo_processes
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/load/load_proxy" certs "$work"
chmod 644 "$work"/*.pem "$work"/*.key
mkdir -p "$work/nginx"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name localhost;
    ssl_certificate $work/upstream.pem;
    ssl_certificate_key $work/upstream.key;
    location / {
      add_header X-Seen-Key "\$http_x_api_key" always;
      default_type text/plain;
      return 200 "ok\n";
    }
  }
}
EOF
pinned "${LOAD_UPSTREAM_CPUS:-}" nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log" &
started+=($!)
wait_for_port "$nginx_port" nginx

daemons_start "$work" "$upstream_host" "$nginx_port" "$header_value"  # proxy_port, proxy_pid
cat "$work/upstream_ca.pem" "$work/tenant_ca.pem" >"$work/clients_ca.pem"
daemon_log=$HOME/.local/state/KestroDesktop/Logs/proxy-daemon.log

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$proxy_pid/status"; }
mb() { awk -v k="$1" 'BEGIN{printf "%.1f", k / 1024}'; }
# The events that reached the tenant: the "count" of every batch it logged.
events_delivered() {
  python3 -c 'import json, sys
print(sum(json.loads(line)["count"] for line in open(sys.argv[1]) if line.strip()))' "$DEMO_EVENTS_LOG"
}
# The drop warnings the daemon's log still holds (it rotates as it grows, keeping one ".1": under
# a long overload most of them are gone; the events that reached the tenant, printed at the end,
# against two a request answered, tell what was lost).
drops_logged() {
  { cat "$daemon_log.1" 2>/dev/null || true; cat "$daemon_log" 2>/dev/null || true; } |
    awk '/Event queue is full, dropping/ {
      n = $0; sub(/.*dropping /, "", n); sub(/ event.*/, "", n); dropped += n } END { print dropped + 0 }'
}
cell() {  # label seconds concurrency: one cell of the driver; prints its result line and keeps it
  (pinned "${LOAD_DRIVER_CPUS:-}" "$build/bench/load/load_driver" --target "$upstream_host:$nginx_port" \
    --ca "$work/clients_ca.pem" --proxy "$proxy_port" --mode keepalive \
    --concurrency "$3" --seconds "$2" --warmup 0 --threads "$driver_threads" \
    --cpu-pid "$proxy_pid" --label "$1" --expect-header "x-seen-key=$header_value") >"$work/cell.out" ||
    fail "load_driver failed in $1: $(cat "$work/cell.out")"
  cat "$work/cell.out"
}
field() { tr ' ' '\n' <"$work/cell.out" | awk -F= -v k="$1" '$1 == k {print $2}'; }

say "soak: $total keep-alive requests at c=$concurrency through the proxy daemon, cells of ${cell_seconds} s;" \
  "tenant stalled during the load: $([ "$stall" = 1 ] && echo yes || echo no); load average $(cut -d' ' -f1-3 /proc/loadavg)"
started_kb=$(rss_kb)
# One connection for a second: the certificate and the directive are cached, and the pools made.
batches_before=$(grep -c . "$DEMO_EVENTS_LOG" 2>/dev/null || true)
cell warmup 1 1 >/dev/null
answered=$(field requests)
# The warm-up's events go out at the reporter's next look (at most 30 s away): idle is read once
# they have.
for ((i = 0; i < 700; i++)); do
  [ "$(grep -c . "$DEMO_EVENTS_LOG" 2>/dev/null || true)" -gt "${batches_before:-0}" ] && break
  sleep 0.05
done
sleep 1
idle_kb=$(rss_kb)
say "RSS $(mb "$started_kb") MB started; idle (after a 1 s warm-up on one connection, its events reported): $(mb "$idle_kb") MB"

if [ "$stall" = 1 ]; then
  tenant_stopped=$(pgrep -f "$tenant_bin" | head -1)
  [ -n "$tenant_stopped" ] || fail "no demo tenant process to stop"
  kill -STOP "$tenant_stopped"
fi
done_requests=0 peak_kb=$idle_kb cells=0
while ((done_requests < total)); do
  cell "soak/$cells" "$cell_seconds" "$concurrency" >/dev/null
  [ "$(field errors)" = 0 ] || fail "errors in cell $cells: $(cat "$work/cell.out")"
  done_requests=$((done_requests + $(field requests)))
  answered=$((answered + $(field requests)))
  now_kb=$(rss_kb)
  ((now_kb > peak_kb)) && peak_kb=$now_kb
  say "cell $cells: $(field rps) req/s, $(field cpu_us_per_request) CPU µs a request, p99 $(field p99_us) µs;" \
    "$done_requests requests so far; RSS $(mb "$now_kb") MB"
  cells=$((cells + 1))
done
end_kb=$(rss_kb)
hwm_kb=$(awk '/^VmHWM:/{print $2}' "/proc/$proxy_pid/status")
dropped=$(drops_logged)
if [ "$stall" = 1 ]; then
  kill -CONT "$tenant_stopped"
  tenant_stopped=
fi
say "after $done_requests requests: RSS $(mb "$end_kb") MB (highest sampled $(mb "$peak_kb"), VmHWM $(mb "$hwm_kb"));" \
  "drop warnings still in the daemon's log: $dropped"
stopped_at=$SECONDS
last_kb=$end_kb
for at in $(printf '%s\n' 5 15 30 45 "$after_seconds" | sort -nu); do
  ((at > after_seconds)) && continue
  while ((SECONDS - stopped_at < at)); do sleep 0.2; done
  last_kb=$(rss_kb)
  say "$at s after the load: RSS $(mb "$last_kb") MB ($(awk -v a="$last_kb" -v b="$idle_kb" 'BEGIN{printf "%+.1f", (a - b) / 1024}') MB against idle)"
done
say "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$idle_kb" "$end_kb" "$last_kb" "$stall" "$after_seconds" <<'EOF'
import sys
idle, end, last = (float(v) / 1024 for v in sys.argv[1:4])
stall, after = sys.argv[4], sys.argv[5]
if stall != "1":
    print(f"    target RSS after the load <= 64 MB: {end:.1f} MB {'met' if end <= 64 else 'MISSED'}")
print(f"    target RSS {after} s after within 10 MB of idle: {last - idle:+.1f} MB "
      f"{'met' if last - idle <= 10 else 'MISSED'}")
EOF
daemons_stop
# The daemons send what is queued before they stop: every event the queue admitted has reached
# the tenant (a request makes two, its own and its response's).
say "events: $(events_delivered) reached the tenant, for $answered requests answered"
