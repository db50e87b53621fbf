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
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add zmb0 type veth peer name zmb1
ip -n "$ns" addr add 10.250.0.1/24 dev zmb0
ip -n "$ns" link set zmb0 up
ip -n "$ns" link set zmb1 up
ip netns exec "$ns" build/bench/station/bench_station "${1:-60}" 10.250.0.1
