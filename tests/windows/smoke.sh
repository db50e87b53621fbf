#!/usr/bin/env bash
# The Windows program in Wine, in a user folder with Cyrillic letters and a
# blank: it starts, writes its start line to the log in its own APPDATA and
# answers the settings page on 127.0.0.1. Then it is killed (nothing here
# asks it to quit). Prints the time to the start line and the memory.
#   smoke.sh PROGRAM.exe   (WINEPREFIX: a prepared prefix)
set -euo pipefail
exe=$1
: "${WINEPREFIX:?a prepared Wine prefix}"
export WINEDEBUG=-all
wine=/usr/lib/wine/wine64

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

appdata="$tmp/Пётр Иванов/AppData"
settings="$appdata/Zenvir Mostin"
mkdir -p "$appdata" "$tmp/bin"
# Whatever the shell opens ends up with the host's xdg-open: caught here.
printf '#!/bin/sh\necho "$@" >>"%s/opened"\n' "$tmp" >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"

# Wine puts its own APPDATA into each process of a session; removed, the
# one given here passes (the server keeps the session a few seconds).
"$wine" reg delete 'HKCU\Volatile Environment' /v APPDATA /f >/dev/null 2>&1 || true
winapp=$("$wine" winepath -w "$appdata")

start=$(date +%s%N)
PATH="$tmp/bin:$PATH" APPDATA="$winapp" "$wine" "$exe" -minimized >"$tmp/stdout" 2>"$tmp/stderr" &
pid=$!
log="$settings/zenvir-mostin.log"
for _ in $(seq 1 300); do
  if grep -q 'запущен (windows/amd64)' "$log" 2>/dev/null; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program ended at start:" >&2
    cat "$tmp/stderr" >&2
    exit 1
  fi
  sleep 0.05
done
if ! grep -q 'запущен (windows/amd64)' "$log" 2>/dev/null; then
  echo "no start line in $log within 15 s; standard error:" >&2
  cat "$tmp/stderr" >&2
  exit 1
fi
echo "start line after $(( ($(date +%s%N) - start) / 1000000 )) ms"

port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*страница настроек: http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["uiToken"])' "$settings/config.json")
status=$(curl -s -o "$tmp/status.json" -w '%{http_code}' -H "Host: 127.0.0.1:$port" -H "X-Token: $token" \
  "http://127.0.0.1:$port/api/status")
if [ "$status" != 200 ]; then
  echo "the settings page answered $status" >&2
  exit 1
fi
# The settings file's path comes back whole, Cyrillic and all.
python3 - "$tmp/status.json" <<'PY'
import json, sys
path = json.load(open(sys.argv[1]))["configPath"]
assert "Пётр Иванов" in path and path.endswith("config.json"), path
PY
sleep 2
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo "?")
echo "settings page answered on port $port; resident memory after 2 s idle: ${rss} KiB"
