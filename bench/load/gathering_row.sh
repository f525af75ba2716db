# shellcheck shell=bash
# The gathering row of the load benchmark through the daemons, sourced by run.sh after its table
# (LOAD_PROXY=daemons; LOAD_GATHERING=0 leaves it out): the keep-alive cells through a proxy
# daemon whose requests carry the assessments of the gathering run, cached after the first
# ("gathering/keepalive-c1", ...), and through one started by jxd_without_gathering (jxd with
# the gathering off, a benchmark build), same tenant and directive, whose requests carry empty
# assessments ("nogathering/...").
#
# The two daemon pairs of daemons.sh ("a", the table's, and "b") swap roles from run to run, so
# that whatever tells the pairs apart (their port, their home, what the table's cells left
# behind) falls on both sides alike: before each of the LOAD_GATHERING_RUNS runs (5) both pairs
# are restarted, pair a gathering in the even runs and pair b in the odd ones, both pinned to
# LOAD_DAEMON_CPUS; within a run the cells alternate which side goes first. Every cell checks the
# injected header. LOAD_GATHERING_CONTROL=1 is the control run: the same runs, restarts and roles
# with the gathering off on both sides, whose ratio shows what is left of the pairs' difference.
# Prints the medians, their ratio and the target (with the gathering within 5 % of the run
# without, no error in any cell: bench/load/pair_table.py).
gathering_runs=${LOAD_GATHERING_RUNS:-5}
gathering_control=${LOAD_GATHERING_CONTROL:-0}
results=$work/gathering_results.txt
: >"$results"
for ((run = 0; run < gathering_runs; run++)); do
  if ((run % 2 == 0)); then gathering_pair=a other_pair=b; else gathering_pair=b other_pair=a; fi
  pair_restart "$gathering_pair" $((gathering_control ? 0 : 1))
  pair_restart "$other_pair" 0
  declare -A pair_port=([a]=$proxy_port [b]=$nogather_port) pair_pid=([a]=$pair_pid_a [b]=$pair_pid_b)
  say "gathering row, run $((run + 1)) of $gathering_runs: pair $gathering_pair" \
    "$( ((gathering_control)) && echo "(the control: gathering off)" || echo gathers)," \
    "pair $other_pair does not"
  cell_index=0
  for cell in "keepalive 1" "keepalive 32"; do
    set -- $cell
    with=("gathering/$1-c$2" "$1" "$2" "${pair_port[$gathering_pair]}" "${pair_pid[$gathering_pair]}" yes)
    without=("nogathering/$1-c$2" "$1" "$2" "${pair_port[$other_pair]}" "${pair_pid[$other_pair]}" yes)
    if (((run + cell_index) % 2 == 0)); then
      run_cell "${with[@]}"
      run_cell "${without[@]}"
    else
      run_cell "${without[@]}"
      run_cell "${with[@]}"
    fi
    cell_index=$((cell_index + 1))
  done
done

echo
if ((gathering_control)); then
  echo "gathering row, the control: medians of $gathering_runs runs each, the gathering off on both sides (the roles swapped between pairs a and b run by run)"
else
  echo "gathering row: medians of $gathering_runs runs each, the roles swapped between pairs a and b run by run; nogathering: the proxy daemon of jxd_without_gathering"
fi
python3 "$root/bench/load/pair_table.py" "$results" nogathering gathering median 5 "with the gathering"
