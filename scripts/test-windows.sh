#!/usr/bin/env bash
# Builds the Windows program and runs its unit tests in Wine, one test
# binary per process, in the Wine prefix scripts/setup-windows.sh made.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-windows.sh
ctest --test-dir build-windows -L windows --output-on-failure -j2 --timeout 600
