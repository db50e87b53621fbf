#!/usr/bin/env bash
# The scale hub's figures: CPU per reading and delivery delay with 16
# subscribers on a simulated scale at 10 readings a second (end to end, and
# the hub's own work without the system's wake-ups).
#   bench/scales/run.sh [seconds, default 30]
set -euo pipefail
cd "$(dirname "$0")/../.."
ZM_JOBS="${ZM_JOBS:-2}" ./scripts/build.sh >/dev/null
build/bench/scales/bench_scales_hub "${1:-30}" 16 2
build/bench/scales/bench_scales_fanout --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
