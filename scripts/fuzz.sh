#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang 16 into build-fuzz and
# runs each for a bounded time: scripts/fuzz.sh [seconds per target, default 60].
# The corpus grows in build-fuzz/corpus; seeds come from tests/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
dir=build-fuzz
if [ ! -f "$dir/build.ninja" ] || ! grep -q 'clang++-16' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZM_FUZZ=ON -DZM_BUILD_BENCH=OFF
fi
cmake --build "$dir" --target fuzz_targets ${ZM_JOBS:+-j "$ZM_JOBS"}

status=0
for target in "$dir"/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/corpus/${name#fuzz_}" ] && seeds=("tests/fuzz/corpus/${name#fuzz_}")
  echo "== $name: ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/$name-" \
      "$corpus" "${seeds[@]}" 2>"$dir/$name.log"; then
    tail -n 40 "$dir/$name.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^Done" "$dir/$name.log" || true
  fi
done
exit $status
