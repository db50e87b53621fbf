#!/usr/bin/env bash
# The start-up probe twice: headless, then with a tray host on a private
# session bus (the icon registered); start line, idle memory and CPU of each.
#   bench/tray.sh [runs, default 20] [idle seconds, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null
echo "headless:"
env -u DBUS_SESSION_BUS_ADDRESS build/bench/bench_startup build/zenvir-mostin "${1:-20}" "${2:-10}"

dir=$(mktemp -d)
dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=1 >"$dir/address" &
daemon=$!
trap 'kill $host $daemon 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [ -s "$dir/address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
/usr/bin/python3 tests/integration/desktop/tray_host.py watch >"$dir/host" &
host=$!
for _ in $(seq 100); do grep -q ready "$dir/host" 2>/dev/null && break; sleep 0.05; done
echo "with the tray:"
build/bench/bench_startup build/zenvir-mostin "${1:-20}" "${2:-10}"
