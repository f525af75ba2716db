# shellcheck shell=bash
# The gathering row of the load benchmark through the daemons, sourced by run.sh after its table
# (LOAD_PROXY=daemons; LOAD_GATHERING=0 leaves it out): the keep-alive cells through the table's
# proxy daemon, whose requests carry the assessments of the gathering run, cached after the first
# ("gathering/keepalive-c1", ...), and through the second proxy daemon of daemons.sh, the same
# build, tenant and directive with KESTRO_TEST_NO_GATHERING=1, whose requests carry empty
# assessments ("nogathering/..."). LOAD_GATHERING_RUNS (5) runs of each cell on each daemon,
# interleaved (with, without; then without, with; ...) so that drift hits both; every cell checks
# the injected header. Prints the medians, their ratio and the target (with the gathering within
# 5 % of the run without, no error in any cell: bench/load/pair_table.py).
gathering_runs=${LOAD_GATHERING_RUNS:-5}
results=$work/gathering_results.txt
: >"$results"
for cell in "keepalive 1" "keepalive 32"; do
  set -- $cell
  for ((run = 0; run < gathering_runs; run++)); do
    if ((run % 2 == 0)); then
      run_cell "gathering/$1-c$2" "$1" "$2" "$proxy_port" "$proxy_pid" yes
      run_cell "nogathering/$1-c$2" "$1" "$2" "$nogather_port" "$nogather_pid" yes
    else
      run_cell "nogathering/$1-c$2" "$1" "$2" "$nogather_port" "$nogather_pid" yes
      run_cell "gathering/$1-c$2" "$1" "$2" "$proxy_port" "$proxy_pid" yes
    fi
  done
done

echo
echo "gathering row: medians of $gathering_runs interleaved runs each; nogathering: the proxy daemon with KESTRO_TEST_NO_GATHERING=1"
python3 "$root/bench/load/pair_table.py" "$results" nogathering gathering median 5 "with the gathering"
