#!/usr/bin/env bash
# The settings server's figures: /api/status with 20 printers and 5 scales,
# and 16 scale streams on one simulated scale.
#   bench/ui/run.sh [requests, default 2000] [stream seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/../.."
ZM_JOBS="${ZM_JOBS:-2}" ./scripts/build.sh >/dev/null
build/bench/ui/bench_ui build/zenvir-mostin "${1:-2000}" "${2:-60}"
