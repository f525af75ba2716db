# The event row of the load benchmark, sourced by run.sh after its table: the keep-alive cells
# once more through the proxy with access events discarded, and each beside it through a second
# proxy (both orders, twice each) that queues every event and reports it over gRPC (TLS) to the
# fake control plane, which runs as its own process so that its CPU is not counted as the
# proxy's. Prints both, their ratio and the target (with events within 10 % of the run without).
# LOAD_EVENTS=0 leaves it out; LOAD_CONTROL_PLANE_CPUS pins the control plane.
if [ "${LOAD_EVENTS:-1}" != 0 ]; then
  # The second proxy's own directory: it writes its tenant CA there, which the clients then trust.
  events_dir=$work/events
  mkdir -p "$events_dir"
  cp "$work/upstream_ca.pem" "$events_dir/"
  # The control plane on its own CPUs (LOAD_CONTROL_PLANE_CPUS), the proxy with events on the
  # proxy's (LOAD_SERVER_CPUS), so that the two proxies compare on the same footing.
  pin "${LOAD_CONTROL_PLANE_CPUS:-}" "$proxy" control-plane "$events_dir" >"$work/control_plane.out" 2>"$work/control_plane.err" &
  started+=($!)
  control_plane_pid=$!
  for _ in $(seq 1 200); do grep -q '^port ' "$work/control_plane.out" 2>/dev/null && break; sleep 0.05; done
  control_plane_port=$(awk '/^port /{print $2}' "$work/control_plane.out")
  [ -n "$control_plane_port" ] || { echo "load: the control plane did not start" >&2; cat "$work/control_plane.err" >&2; exit 1; }
  pin "${LOAD_SERVER_CPUS:-}" "$proxy" serve "$events_dir" "$nginx_port" "$proxy_threads" "$upstream_host" "$control_plane_port" \
    >"$work/proxy_events.out" 2>"$work/proxy_events.err" &
  started+=($!)
  events_pid=$!
  for _ in $(seq 1 200); do grep -q '^port ' "$work/proxy_events.out" 2>/dev/null && break; sleep 0.05; done
  events_port=$(awk '/^port /{print $2}' "$work/proxy_events.out")
  [ -n "$events_port" ] || { echo "load: the proxy with events did not start" >&2; cat "$work/proxy_events.err" >&2; exit 1; }
  cat "$events_dir/tenant_ca.pem" >>"$work/clients_ca.pem"

  results=$work/event_results.txt
  : >"$results"
  for cell in "keepalive 1" "keepalive 32"; do
    set -- $cell
    # Each pair twice, in both orders: on a busy machine the cell that runs second tends to be
    # the faster one, so a single order flatters one side. The figures are the two runs' means.
    run_cell "proxy/$1-c$2" "$1" "$2" "$proxy_port" "$proxy_pid" yes
    run_cell "events/$1-c$2" "$1" "$2" "$events_port" "$events_pid" yes
    run_cell "events/$1-c$2" "$1" "$2" "$events_port" "$events_pid" yes
    run_cell "proxy/$1-c$2" "$1" "$2" "$proxy_port" "$proxy_pid" yes
  done
  kill -TERM "$control_plane_pid"
  for _ in $(seq 1 100); do grep -q '^events ' "$work/control_plane.out" 2>/dev/null && break; sleep 0.05; done
  reported=$(awk '/^events /{print $2 " events in " $4 " batches"}' "$work/control_plane.out")

  python3 - "$results" "$reported" <<'PY'
import sys
cells = {}
for line in open(sys.argv[1]):
    if line.startswith("result "):
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        target, row = fields["label"].split("/")
        cells.setdefault((target, row), []).append(fields)

def mean(runs, key):
    return sum(float(r[key]) for r in runs) / len(runs)
print()
print(f"event path: reported to the control plane: {sys.argv[2] or 'nothing'}")
print(f"{'row':<15}{'proxy req/s':>13}{'cpu us':>9}{'events req/s':>14}{'cpu us':>9}{'req/s ratio':>13}{'cpu ratio':>11}{'errors':>8}")
for row in ("keepalive-c1", "keepalive-c32"):
    p, e = cells.get(("proxy", row)), cells.get(("events", row))
    if not p or not e:
        continue
    pr, er = mean(p, "rps"), mean(e, "rps")
    pc, ec = mean(p, "cpu_us_per_request"), mean(e, "cpu_us_per_request")
    errors = sum(int(r["errors"]) for r in p + e)
    print(f"{row:<15}{pr:>13.0f}{pc:>9.1f}{er:>14.0f}{ec:>9.1f}{(er / pr if pr else 0):>13.2f}{(ec / pc if pc else 0):>11.2f}{errors:>8}")
    ok = pr and er >= 0.9 * pr
    print(f"target {row} with events within 10% of without: {(er / pr if pr else 0):.0%} {'met' if ok else 'MISSED'}")
PY
fi
