#!/usr/bin/env bash
# The load benchmark with its proxy row through the real daemons: the demo tenant, a headless
# login and `jxd start`, beside nginx direct and Squid in the same run (bench/load/daemons.sh).
#
#   cmake --build --preset default -j2 --target jxd jxd_without_gathering demo_tenant load_driver load_proxy
#   bash bench/load/run_daemons.sh
#
# The settings of run.sh apply, and LOAD_DAEMON_CPUS (pins the proxy daemon's threads).
LOAD_PROXY=daemons exec bash "$(dirname "$0")/run.sh" "$@"
