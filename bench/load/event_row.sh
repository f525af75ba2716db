# The event row of the load benchmark, sourced by run.sh after its table: the keep-alive cells
# through a proxy of its own with access events discarded ("plain/keepalive-c1", ...), and each
# beside it through a second proxy ("events/...", both orders, twice each; LOAD_ROWS='^(plain|events)/'
# runs the row alone) that queues every event and reports it over gRPC (TLS) to the
# fake control plane, which runs as its own process so that its CPU is not counted as the
# proxy's. Prints both, their ratio and the target (with events within 10 % of the run without).
# LOAD_EVENTS=0 leaves it out; LOAD_CONTROL_PLANE_CPUS pins the control plane.
#
# Both proxies of the row run as the daemon runs: one io_context per processor they are given
# (the CPUs of LOAD_SERVER_CPUS; LOAD_PROXY_THREADS when unpinned, LOAD_EVENT_PROXY_THREADS to
# choose), the control-plane connection and the reporter on the main context, the connections
# handed to the contexts in turn. A single thread on two CPUs is no daemon's setup: there the
# proxy with events gets the second CPU for gRPC's threads while the one without leaves it idle,
# and every control-plane step runs between the requests of the one connection. Both proxies get
# the same CPUs and the same number of threads, so both see the same turns of the connections.
cpu_count() {  # a taskset CPU list (4,5 or 4-7): how many CPUs it names
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
if [ "${LOAD_EVENTS:-1}" != 0 ]; then
  if [ -n "${LOAD_EVENT_PROXY_THREADS:-}" ]; then
    event_threads=$LOAD_EVENT_PROXY_THREADS
  elif [ -n "${LOAD_SERVER_CPUS:-}" ]; then
    event_threads=$(cpu_count "$LOAD_SERVER_CPUS")
  else
    event_threads=$proxy_threads
  fi
  # The second proxy's own directory: it writes its tenant CA there, which the clients then trust.
  events_dir=$work/events
  mkdir -p "$events_dir"
  cp "$work/upstream_ca.pem" "$events_dir/"
  # The control plane on its own CPUs (LOAD_CONTROL_PLANE_CPUS), the proxy with events on the
  # proxy's (LOAD_SERVER_CPUS), so that the two proxies compare on the same footing.
  start_listening "the control plane" control_plane "${LOAD_CONTROL_PLANE_CPUS:-}" "$proxy" control-plane "$events_dir"
  control_plane_pid=$listening_pid control_plane_port=$listening_port
  # The proxy without events of this row, beside the table's, with the row's threads.
  plain_dir=$work/plain
  mkdir -p "$plain_dir"
  cp "$work/upstream_ca.pem" "$plain_dir/"
  start_listening "the proxy without events" proxy_plain "${LOAD_SERVER_CPUS:-}" \
    "$proxy" serve "$plain_dir" "$nginx_port" "$event_threads" "$upstream_host"
  plain_pid=$listening_pid plain_port=$listening_port
  cat "$plain_dir/tenant_ca.pem" >>"$work/clients_ca.pem"
  start_listening "the proxy with events" proxy_events "${LOAD_SERVER_CPUS:-}" \
    "$proxy" serve "$events_dir" "$nginx_port" "$event_threads" "$upstream_host" "$control_plane_port"
  events_pid=$listening_pid events_port=$listening_port
  cat "$events_dir/tenant_ca.pem" >>"$work/clients_ca.pem"

  results=$work/event_results.txt
  : >"$results"
  for cell in "keepalive 1" "keepalive 32"; do
    set -- $cell
    # Each pair twice, in both orders: on a busy machine the cell that runs second tends to be
    # the faster one, so a single order flatters one side. The figures are the two runs' means.
    run_cell "plain/$1-c$2" "$1" "$2" "$plain_port" "$plain_pid" yes
    run_cell "events/$1-c$2" "$1" "$2" "$events_port" "$events_pid" yes
    run_cell "events/$1-c$2" "$1" "$2" "$events_port" "$events_pid" yes
    run_cell "plain/$1-c$2" "$1" "$2" "$plain_port" "$plain_pid" yes
  done
  kill -TERM "$plain_pid" "$events_pid" 2>/dev/null || true
  kill -TERM "$control_plane_pid"
  for _ in $(seq 1 100); do grep -q '^events ' "$work/control_plane.out" 2>/dev/null && break; sleep 0.05; done
  reported=$(awk '/^events /{print $2 " events in " $4 " batches"}' "$work/control_plane.out")

  echo
  echo "event path: reported to the control plane: ${reported:-nothing}; $event_threads proxy threads each"
  python3 "$root/bench/load/pair_table.py" "$results" plain events mean 10 "with events"
fi
