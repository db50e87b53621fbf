#!/usr/bin/env bash
# Builds the Windows program, build-windows/zenvir-mostin.exe, and its unit
# tests with mingw-w64 against the dependencies scripts/setup-windows.sh
# made. ZM_JOBS limits parallel compiles (2 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-windows
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DZM_WINDOWS_PREFIX="$(scripts/setup-windows.sh --print-prefix)" \
    -DZM_WINEPREFIX="$(scripts/setup-windows.sh --print-wineprefix)"
fi
nice cmake --build "$dir" -j "${ZM_JOBS:-2}"
