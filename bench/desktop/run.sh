#!/usr/bin/env bash
# Shows the window repeatedly on a private Xvfb (each closes itself after
# 300 ms) and prints the time to screen and the memory figures.
#   bench/desktop/run.sh [showings, default 20]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -f build/bench/desktop/bench_prompt ] || [ "${ZM_REBUILD:-1}" = 1 ]; then
  cmake -S . -B build -DZM_BUILD_BENCH=ON >/dev/null
  cmake --build build --target bench_prompt ${ZM_JOBS:+-j "$ZM_JOBS"} >/dev/null
fi
out=$(mktemp)
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$out" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
DISPLAY=":$(head -1 "$out")" build/bench/desktop/bench_prompt "${1:-20}"
