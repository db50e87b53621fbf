#!/usr/bin/env bash
# Builds and runs every test. --sanitize runs them in the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/build.sh" "$@"
# The package's tests install the package scripts/package.sh builds. A key of
# its own stands for the release's (kept, so the next run rebuilds nothing);
# nothing is signed with it.
mkdir -p build-release
key=build-release/throwaway-update-key.pem
[ -f "$key" ] || openssl genpkey -algorithm ed25519 -out "$key"
ZM_UPDATE_KEY="$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64)" scripts/package.sh >/dev/null
dir=build
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
# The program in Wine (label wine) is scripts/test-windows.sh's.
# The browser tests drive the page, not memory: under the sanitizers the
# program is too slow for them, and the same routes run in the C++ tests.
skip=(-LE wine)
[ "$dir" = build-asan ] && skip=(-LE "e2e|wine")
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300 "${skip[@]}"
