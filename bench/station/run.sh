#!/usr/bin/env bash
# The station's figures under eight terminals (see station_probe.cpp). The
# station admits no loopback peers, so the probe and the program run in a
# network namespace of their own with a private address on a veth link of its own;
# nothing leaves it. Needs root.
#   bench/station/run.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/../.."
ZM_JOBS="${ZM_JOBS:-1}" ./scripts/build.sh >/dev/null
ns="zmbench-$$"
. bench/netns.sh
zm_private_netns "$ns" zmb0 10.250.0.1
ip netns exec "$ns" build/bench/station/bench_station "${1:-60}" 10.250.0.1
