#!/usr/bin/env bash
# The program's tray icon and its open menu in a real panel (Xfce's, with
# its status tray) on a private Xvfb and session bus, saved as PNG files.
#   tools/x11-shot/tray-panel.sh [folder, default .]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$(cd "${1:-.}" && pwd)"
shot="$root/build/tools/x11-shot/x11-shot"
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; sleep 0.5; rm -rf "$dir"' EXIT

home="$dir/home"
mkdir -p "$home/config/xfce4/xfconf/xfce-perchannel-xml" "$home/run" "$home/data" "$home/bin"
printf '#!/bin/sh\n' >"$home/bin/xdg-open"
chmod +x "$home/bin/xdg-open"
# One top panel: a spacer, then the status tray.
cat >"$home/config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
export PATH="$home/bin:/usr/bin:/bin" CUPS_SERVER="$dir/no-cups.sock" TZ=UTC

# The bus first: the settings daemon it starts for the panel reads this home.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=1 >"$dir/address" &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
Xvfb -displayfd 1 -screen 0 640x400x24 -nolisten tcp -noreset >"$dir/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$dir/display")"

"$root/build/zenvir-mostin" -minimized 2>"$dir/log" &
pids+=($!)
xfce4-panel --disable-wm-check >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "трей: значок показан" "$dir/log" && break; sleep 0.1; done
sleep 2
"$shot" "$out/tray-panel.png" 0 0 640 40
# The icon is the panel's last: a click opens its menu.
xdotool mousemove 624 16 click 1
sleep 1.5
"$shot" "$out/tray-menu.png"
cat "$dir/log"
