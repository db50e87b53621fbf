#!/usr/bin/env bash
# Time from start to the start line, idle memory and CPU of the built program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null
build/bench/bench_startup build/zenvir-mostin "${1:-20}" "${2:-10}"
