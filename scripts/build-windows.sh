#!/usr/bin/env bash
# Builds the Windows program, build-windows/zenvir-mostin.exe, and its unit
# tests with mingw-w64 against the dependencies scripts/setup-windows.sh
# made. ZM_JOBS limits parallel compiles (2 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-windows
prefix="${ZM_WINDOWS_PREFIX:-$(scripts/setup-windows.sh --print-prefix)}"
wineprefix="${ZM_WINEPREFIX:-$(scripts/setup-windows.sh --print-wineprefix)}"
# Configured anew when the setup script has made a new prefix.
if [ ! -f "$dir/build.ninja" ] || ! grep -qxF "ZM_WINDOWS_PREFIX:UNINITIALIZED=$prefix" "$dir/CMakeCache.txt" ||
  ! grep -qxF "ZM_WINEPREFIX:UNINITIALIZED=$wineprefix" "$dir/CMakeCache.txt"; then
  cmake -S . -B "$dir" -G Ninja --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DZM_WINDOWS_PREFIX="$prefix" -DZM_WINEPREFIX="$wineprefix"
fi
nice cmake --build "$dir" -j "${ZM_JOBS:-2}"
