#!/usr/bin/env bash
# The tray's and the desktop entries' own share of a start, in a home of its
# own, with tray_host.py as the panel on a private session bus.
#   bench/desktop/tray.sh [runs, default 30]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build build --target bench_tray ${ZM_JOBS:+-j "$ZM_JOBS"} >/dev/null
dir=$(mktemp -d)
trap 'kill $host $daemon 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/home"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" PATH=/usr/bin:/bin
dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=1 >"$dir/address" 2>/dev/null &
daemon=$!
for _ in $(seq 100); do [ -s "$dir/address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
/usr/bin/python3 tests/integration/desktop/tray_host.py watch >"$dir/host" &
host=$!
for _ in $(seq 100); do grep -q ready "$dir/host" 2>/dev/null && break; sleep 0.05; done
build/bench/desktop/bench_tray "${1:-30}"
