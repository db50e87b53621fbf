#!/usr/bin/env bash
# A scale on a COM port, read by the Windows program in Wine. The simulated
# scale (tools/scale-sim, a Linux program) answers on a pseudo-terminal; the
# prefix's dosdevices/comN points at it, and the port is added to the
# registry's serial map, which Wine does not fill for such ports. The
# program lists the port, reads the weight at 9600 baud, and when the scale
# goes away mid-reading (the cable pulled) it says so and keeps answering.
#   serial_scale.sh PROGRAM.exe SCALE-SIM   (WINEPREFIX: a prepared prefix)
# Exits 77 (skipped) when the Linux simulator has not been built.
set -euo pipefail
exe=$1
sim=$2
: "${WINEPREFIX:?a prepared Wine prefix}"
if [ ! -x "$sim" ]; then
  echo "no scale simulator at $sim: build the Linux tree first" >&2
  exit 77
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64

tmp=$(mktemp -d)
com="COM$((100 + $$ % 150))"  # runs side by side take different ports
link="$WINEPREFIX/dosdevices/${com,,}"
pid="" simpid="" streampid=""
stop() {
  if [ -n "$1" ]; then
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$streampid"
  stop "$pid"
  stop "$simpid"
  rm -f "$link"
  "$wine" reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\ZenvirTest$com" /f >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "$*" >&2
  echo "--- log:" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}
# The path as Windows programs in Wine see it (drive Z: is the root).
windows() {
  local p=${1//\//\\}
  echo "Z:$p"
}
# Waits up to 20 s for a fixed text in a file.
await() {
  for _ in $(seq 1 400); do
    if grep -qF -- "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

"$sim" --protocol cas-cl --pty --baud 9600 --weight 1250 >"$tmp/sim" </dev/null &
simpid=$!
await "$tmp/sim" "pty " || fail "the simulator gave no pseudo-terminal"
ln -sfn "$(sed -n 's/^pty //p' "$tmp/sim")" "$link"

appdata="$tmp/Пётр Иванов/AppData"
settings="$appdata/Zenvir Mostin"
log="$settings/zenvir-mostin.log"
mkdir -p "$settings" "$tmp/bin"
printf '{"scales":[{"key":"scale-serial:%s","name":"Весы на %s","driver":"cas-cl","kind":"serial","serial":"%s"}]}\n' \
  "$com" "$com" "$com" >"$settings/config.json"
printf '#!/bin/sh\n' >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"

# Wine's own APPDATA would win over the one given here (see smoke.sh).
"$wine" reg delete 'HKCU\Volatile Environment' /v APPDATA /f >/dev/null 2>&1 || true
winapp=$(windows "$appdata")
PATH="$tmp/bin:$PATH" APPDATA="$winapp" "$wine" "$exe" -minimized >"$tmp/stdout" 2>"$tmp/stderr" &
pid=$!
await "$log" 'запущен (windows/amd64)' || fail "no start line"
# The serial map lives as long as the Wine session, which the program keeps.
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"\\\\Device\\\\ZenvirTest%s"="%s"\n' \
  "$com" "$com" >"$tmp/port.reg"
"$wine" regedit /S "$(windows "$tmp/port.reg")"

await "$log" 'страница настроек: http://127.0.0.1:' || fail "no settings page"
port=$(sed -n 's/.*страница настроек: http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["uiToken"])' "$settings/config.json")
ask() {
  curl -s --max-time 5 -H "Host: 127.0.0.1:$port" -H "X-Token: $token" "http://127.0.0.1:$port$1"
}

ask /api/status >"$tmp/status.json"
python3 - "$tmp/status.json" "$com" <<'PY' || fail "the port is not listed"
import json, sys
ports = json.load(open(sys.argv[1]))["serialPorts"]
assert sys.argv[2] in ports, ports
PY

start=$(date +%s%N)
curl -sN --max-time 60 -H "Host: 127.0.0.1:$port" -H "X-Token: $token" \
  "http://127.0.0.1:$port/api/scales/stream?key=scale-serial:$com" >"$tmp/stream" &
streampid=$!
await "$tmp/stream" '"weight":1250' || fail "no weight from the scale; stream: $(cat "$tmp/stream")"
echo "first weight after $(( ($(date +%s%N) - start) / 1000000 )) ms"
grep -q "весы Весы на $com · CAS CL3000, CL5000J · $com на связи" "$log" || fail "no line about the scale"
await "$settings/config.json" '9600 8N1' || fail "the working mode was not remembered"

# The cable pulled: the pseudo-terminal goes away under the open port.
stop "$simpid"
simpid=""
lost="Весы на $com перестали отвечать: проверьте, что они включены и кабель подключён."
await "$log" "$lost" || fail "the loss was not told"
await "$tmp/stream" '"state":"offline"' || fail "no offline event"
missing="Порт $com не найден: проверьте кабель и драйвер порта."
await "$log" "$missing" || fail "the missing port on the next try was not told"
[ "$(ask /api/status | head -c 1)" = "{" ] || fail "the program stopped answering"
kill -0 "$pid" 2>/dev/null || fail "the program ended"
grep -i "весы\|порт" "$log" || true
echo "scale read on $com, its loss told"
