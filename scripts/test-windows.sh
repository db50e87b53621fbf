#!/usr/bin/env bash
# Builds the Windows program and runs its unit tests in Wine, one test
# binary per process, in the Wine prefix scripts/setup-windows.sh made; then
# the Linux build's integration tests drive the program in Wine (label wine:
# one Wine session for the run, copied from that prefix).
set -euo pipefail
cd "$(dirname "$0")/.."

wineprefix="${ZM_WINEPREFIX:-$(scripts/setup-windows.sh --print-wineprefix)}"
scripts/build-windows.sh
ctest --test-dir build-windows -L windows --output-on-failure -j2 --timeout 600

# The integration tests are Linux programs: the Linux build, told where the
# Windows program is.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_WINDOWS_PROGRAM="$PWD/build-windows/zenvir-mostin.exe" \
  -DZM_WINEPREFIX="$wineprefix" >/dev/null
targets=$(ctest --test-dir build -L wine -N -V | sed -n 's|^.*Test command: \(/[^ ]*integration_[a-z_]*\) .*|\1|p' | sort -u |
  xargs -r -n1 basename)
# shellcheck disable=SC2086
nice cmake --build build ${ZM_JOBS:+-j "$ZM_JOBS"} --target $targets cabinet-sim printer-sink scale-sim terminal-sim
ctest --test-dir build -L wine --output-on-failure --timeout 900
