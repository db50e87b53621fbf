#!/usr/bin/env bash
# Configures and builds. --sanitize builds into build-asan with AddressSanitizer
# and UndefinedBehaviorSanitizer. ZM_JOBS limits parallel compiles.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" -DZM_SANITIZE=ON -DZM_BUILD_BENCH=OFF)
fi

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" ${ZM_JOBS:+-j "$ZM_JOBS"}
