#!/usr/bin/env bash
# Builds and runs every test. --sanitize runs them in the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/build.sh" "$@"
dir=build
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300
