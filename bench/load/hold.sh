#!/usr/bin/env bash
# What idle intercepted connections cost the proxy: nginx over TLS as the upstream, load_proxy
# in front of it, and load_driver --mode hold opening LOAD_HOLD (10000) keep-alive connections
# through the proxy (one request each), holding them idle, then closing them all. Prints the
# proxy's resident memory idle, while they are held (and per connection) and up to
# LOAD_AFTER_SECONDS (60) after they closed, once with the heap trimmer (as the daemon runs: the
# upstream connections left idle in the pool closed first) and once without it (LOAD_TRIM=0 of
# load_proxy). Beside each reading: the proxy's heap, in use and free but kept by the allocator,
# and the upstream connections idle in the pool.
#
#   cmake --build --preset default -j3 --target load_driver load_proxy
#   bash bench/load/hold.sh
#
# Settings (environment): BUILD_DIR (build/default), LOAD_HOLD, LOAD_AFTER_SECONDS,
# LOAD_PROXY_THREADS (1), LOAD_DRIVER_THREADS (2), LOAD_HOLD_CONCURRENCY (64 connections opened
# at a time), LOAD_TRIM_ROWS ("1 0": with, then without the trimmer; "heap": the trim alone,
# the upstream pool left as it is). Loopback only.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/default}
count=${LOAD_HOLD:-10000}
after=${LOAD_AFTER_SECONDS:-60}
proxy_threads=${LOAD_PROXY_THREADS:-1}
driver_threads=${LOAD_DRIVER_THREADS:-2}
concurrency=${LOAD_HOLD_CONCURRENCY:-64}
driver=$build/bench/load/load_driver
proxy=$build/bench/load/load_proxy
for f in "$driver" "$proxy"; do
  [ -x "$f" ] || { echo "hold: $f missing; build load_driver and load_proxy first" >&2; exit 1; }
done
command -v nginx >/dev/null || { echo "hold: nginx missing; run scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/kestro-hold.XXXXXX)
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

"$proxy" certs "$work"
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name localhost;
    ssl_certificate $work/upstream.pem;
    ssl_certificate_key $work/upstream.key;
    location / { default_type text/plain; return 200 "ok\n"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log" &
started+=($!)
for _ in $(seq 1 200); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port), 0.2)" 2>/dev/null && break
  sleep 0.05
done

for trim in ${LOAD_TRIM_ROWS:-1 0}; do
  LOAD_TRIM=$trim "$proxy" serve "$work" "$nginx_port" "$proxy_threads" >"$work/proxy.out" 2>"$work/proxy.err" &
  proxy_pid=$!
  started+=($proxy_pid)
  for _ in $(seq 1 200); do grep -q '^port ' "$work/proxy.out" 2>/dev/null && break; sleep 0.05; done
  proxy_port=$(awk '/^port /{print $2}' "$work/proxy.out")
  [ -n "$proxy_port" ] || { echo "hold: the proxy did not start" >&2; cat "$work/proxy.err" >&2; exit 1; }
  "$driver" --target "localhost:$nginx_port" --proxy "$proxy_port" --ca "$work/tenant_ca.pem" \
    --mode hold --connections "$count" --proxy-pid "$proxy_pid" --concurrency "$concurrency" \
    --threads "$driver_threads" --after-seconds "$after" --label "trim=$trim" \
    --heap-from "$work/proxy.out" || echo "hold: the driver reported errors" >&2
  kill "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
done
