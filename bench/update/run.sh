#!/usr/bin/env bash
# One update check of the running program that downloads, verifies and
# installs a program file of the given size: its time on loopback and the
# program's memory peak against the file's size.
#   bench/update/run.sh [MiB, default 20]
set -euo pipefail
cd "$(dirname "$0")/../.."
ZM_JOBS="${ZM_JOBS:-2}" ./scripts/build.sh >/dev/null
build/bench/update/bench_update build/zenvir-mostin "${1:-20}"
