#!/usr/bin/env bash
# The LAN search's figures in a shop LAN of network namespaces (needs root).
#   bench/discovery/run.sh [rounds, default 1]
set -euo pipefail
cd "$(dirname "$0")/../.."
ZM_JOBS="${ZM_JOBS:-2}" ./scripts/build.sh >/dev/null
build/bench/discovery/bench_discovery "${1:-1}"
