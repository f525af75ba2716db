#!/usr/bin/env bash
# Big transfers through the proxy daemon: curl downloads a file from nginx over TLS and uploads
# one to it (`curl -T` with "Expect: 100-continue", nginx's WebDAV PUT), directly and through the
# proxy daemon of `jxd start` with the demo tenant injecting one header (bench/load/daemons.sh),
# the two paths alternating in one run. Prints each transfer's MB/s (10^6 bytes a second, curl's
# figure), the proxy daemon's CPU seconds and its resident memory before, at its highest during
# (sampled every 50 ms) and after; then the medians, the ratio of the proxy's throughput to
# direct, and the targets (at least 0.8 of direct; the proxy's RSS flat).
#
#   cmake --build --preset default -j3 --target jxd demo_tenant load_proxy
#   bash bench/load/bulk.sh
#
# Settings (environment): BUILD_DIR (build/default), LOAD_BULK_RUNS (5 of each transfer on each
# path), LOAD_BULK_DOWNLOAD_MIB (1024), LOAD_BULK_UPLOAD_MIB (100), LOAD_BULK_ROWS (a regular
# expression over "download" and "upload"; both when unset), LOAD_UPSTREAM_CPUS (nginx),
# LOAD_DRIVER_CPUS (curl), LOAD_DAEMON_CPUS (the proxy daemon); LOAD_PERF=FILE records the proxy
# daemon with `perf record` (LOAD_PERF_FLAGS, "-g" unless given) during the first proxied
# transfer of LOAD_PERF_CELL (download). The files live in memory (/dev/shm) and go at exit;
# everything runs in a network namespace where only loopback exists.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/default}
runs=${LOAD_BULK_RUNS:-5}
download_mib=${LOAD_BULK_DOWNLOAD_MIB:-1024}
upload_mib=${LOAD_BULK_UPLOAD_MIB:-100}
header_value=bench-injected-value
upstream_host=localhost
LOAD_GATHERING=0  # one daemon pair
. "$root/bench/load/daemons.sh"
enter_loopback_netns plain-as-root "$0" "$@"
daemons_check
[ -x "$build/bench/load/load_proxy" ] || needs "load_proxy (cmake --build --preset default --target load_proxy)"
command -v nginx >/dev/null || needs "nginx-light (bash scripts/install-deps.sh)"

work=$(mktemp -d /tmp/kestro-bulk.XXXXXX)
data=$(mktemp -d /dev/shm/kestro-bulk.XXXXXX)
chmod 755 "$work" "$data"
started=()
cleanup() {
  end_demo_processes
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work" "$data"
}
trap cleanup EXIT

"$build/bench/load/load_proxy" certs "$work"
chmod 644 "$work"/*.pem "$work"/*.key
mkdir -p "$data/files" "$data/up" "$data/body" "$work/nginx"
chmod 777 "$data/up" "$data/body"  # nginx's worker may run as another user
head -c $((download_mib << 20)) /dev/urandom >"$data/files/download.bin"
head -c $((upload_mib << 20)) /dev/urandom >"$work/upload.bin"

# nginx over TLS, one worker: the download from memory, the upload written to memory (the
# temporary file and the target on /dev/shm); every answer echoes the injected header back.
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $data/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name localhost;
    ssl_certificate $work/upstream.pem;
    ssl_certificate_key $work/upstream.key;
    add_header X-Seen-Key "\$http_x_api_key" always;
    location /files/ { root $data; }
    location /up/ { root $data; dav_methods PUT; }
  }
}
EOF
pinned "${LOAD_UPSTREAM_CPUS:-}" nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log" &
started+=($!)
wait_for_port "$nginx_port" nginx

daemons_start "$work" "$upstream_host" "$nginx_port" "$header_value"  # proxy_port, proxy_pid
cat "$work/upstream_ca.pem" "$work/tenant_ca.pem" >"$work/clients_ca.pem"

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$proxy_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$proxy_pid/stat"; }
# Samples the proxy daemon's RSS into the file until it is removed.
sample_rss() {  # file
  while [ -e "$1" ]; do
    rss_kb >>"$1" 2>/dev/null || return 0
    sleep 0.05
  done
}

results=$work/results.txt
: >"$results"
# One transfer: prints a "result" line (and keeps it); the proxied ones must show the header.
transfer() {  # kind path run
  local kind=$1 path=$2 run=$3 via=(--noproxy '*') speed
  local args=(-sS --fail --cacert "$work/clients_ca.pem" -o /dev/null -D "$work/head.txt")
  # The daemons' environment names the tenant's router as the proxy (and localhost as not to be
  # proxied): curl takes neither.
  [ "$path" = proxy ] && via=(--noproxy '' -x "http://127.0.0.1:$proxy_port")
  if [ "$kind" = download ]; then
    args+=(-w '%{speed_download} %{time_total}' "https://$upstream_host:$nginx_port/files/download.bin")
  else
    rm -f "$data/up/upload.bin"
    args+=(-T "$work/upload.bin" -H 'Expect: 100-continue' -w '%{speed_upload} %{time_total}'
           "https://$upstream_host:$nginx_port/up/upload.bin")
  fi
  local samples=$work/rss.samples perf_pid=
  local rss_before cpu_before
  rss_before=$(rss_kb)
  cpu_before=$(cpu_ticks)
  : >"$samples"
  sample_rss "$samples" &
  local sampler=$!
  if [ "$path" = proxy ] && [ -n "${LOAD_PERF:-}" ] && [ "$run" = 1 ] &&
    [ "$kind" = "${LOAD_PERF_CELL:-download}" ]; then
    perf record ${LOAD_PERF_FLAGS:--g} -o "$LOAD_PERF" -p "$proxy_pid" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  speed=$(pinned "${LOAD_DRIVER_CPUS:-}" curl "${via[@]}" "${args[@]}") || fail "curl: the $kind through $path failed"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi
  local peak
  peak=$(sort -n "$samples" | tail -1)
  rm -f "$samples"
  wait "$sampler" || true
  if [ "$path" = proxy ] && ! grep -qi "^x-seen-key: $header_value" "$work/head.txt"; then
    fail "the $kind through the proxy came back without the injected header: $(cat "$work/head.txt")"
  fi
  local cpu=$(($(cpu_ticks) - cpu_before))
  set -- $speed
  echo "result kind=$kind path=$path run=$run mb_per_s=$(awk -v b="$1" 'BEGIN{printf "%.1f", b / 1e6}')" \
    "seconds=$2 proxy_cpu_s=$(awk -v t="$cpu" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", t / hz}')" \
    "rss_before_kb=$rss_before rss_peak_kb=${peak:-$rss_before} rss_after_kb=$(rss_kb)" | tee -a "$results"
}

say "bulk: ${download_mib} MiB download, ${upload_mib} MiB upload, $runs runs of each on each path;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((run = 1; run <= runs; run++)); do
  for kind in download upload; do
    if [ -n "${LOAD_BULK_ROWS:-}" ] && ! [[ $kind =~ $LOAD_BULK_ROWS ]]; then continue; fi
    # Alternating which path goes first.
    if ((run % 2)); then order="direct proxy"; else order="proxy direct"; fi
    for path in $order; do transfer "$kind" "$path" "$run"; done
  done
done
say "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    fields = dict(f.split("=", 1) for f in line.split()[1:])
    rows.setdefault((fields["kind"], fields["path"]), []).append(fields)
def median(kind, path, key):
    cells = rows.get((kind, path), [])
    return statistics.median(float(c[key]) for c in cells) if cells else 0.0
print()
print(f"{'transfer':<10}{'direct MB/s':>13}{'proxy MB/s':>12}{'ratio':>8}{'proxy CPU s':>13}"
      f"{'RSS before MB':>15}{'peak MB':>9}{'after MB':>10}")
for kind in ("download", "upload"):
    if (kind, "proxy") not in rows:
        continue
    d, p = median(kind, "direct", "mb_per_s"), median(kind, "proxy", "mb_per_s")
    cells = rows[(kind, "proxy")]
    before = min(float(c["rss_before_kb"]) for c in cells) / 1024
    peak = max(float(c["rss_peak_kb"]) for c in cells) / 1024
    after = float(cells[-1]["rss_after_kb"]) / 1024
    ratio = p / d if d else 0.0
    print(f"{kind:<10}{d:>13.1f}{p:>12.1f}{ratio:>8.2f}{median(kind, 'proxy', 'proxy_cpu_s'):>13.2f}"
          f"{before:>15.1f}{peak:>9.1f}{after:>10.1f}")
    verdict = "met" if ratio >= 0.8 else "MISSED"
    print(f"    target {kind} through the proxy >= 0.8 of direct: {ratio:.2f} {verdict}")
    print(f"    proxy RSS during the {kind}s: {before:.1f} MB before, {peak:.1f} MB at most, {after:.1f} MB after")
EOF
daemons_stop
