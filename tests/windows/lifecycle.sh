#!/usr/bin/env bash
# The Windows program's life in Wine, in a user folder with Cyrillic letters
# and a blank: an APPDATA that is missing or where no folder can be made
# stops the start with one line on standard error and status 1 (a read-only
# one cannot be made for the superuser Wine runs as here); a second copy opens the running
# copy's page (or, minimized, just ends); a copy started with -restarted
# waits for the old one to end; WM_CLOSE (taskkill without /F) takes the
# «Выход» path with status 0. Prints the start time and the idle memory.
#   lifecycle.sh PROGRAM.exe zm-winctl.exe   (WINEPREFIX: a prepared prefix)
set -euo pipefail
exe=$1 ctl=$2
: "${WINEPREFIX:?a prepared Wine prefix}"
export WINEDEBUG=-all
wine=/usr/lib/wine/wine64

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "$*" >&2
  exit 1
}

# Wine makes windows only with a graphics driver: its null one needs no
# display. A session that runs already may have started with another (or
# with a display gone since), so this check starts its own.
/usr/lib/wine/wineserver64 -k 2>/dev/null || true
/usr/lib/wine/wineserver64 -w 2>/dev/null || true
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1

appdata="$tmp/Пётр Иванов/AppData/Roaming"
settings="$appdata/Zenvir Mostin"
log="$settings/zenvir-mostin.log"
mkdir -p "$appdata" "$tmp/bin"
printf '#!/bin/sh\necho "$@" >>"%s/opened"\n' "$tmp" >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"
export PATH="$tmp/bin:$PATH"
# Wine puts its own APPDATA into each process of a session; removed, the
# given one passes. The session lasts the whole check.
/usr/lib/wine/wineserver64 -p 20 2>/dev/null || true  # one runs already
"$wine" reg delete 'HKCU\Volatile Environment' /v APPDATA /f >/dev/null 2>&1 || true
# A bare prefix knows no program for .html files (Windows opens them in the
# browser): Wine's own hands them to xdg-open.
"$wine" reg add 'HKLM\Software\Classes\.html' /ve /d htmlfile /f >/dev/null 2>&1
winpath() { "$wine" winepath -w "$1"; }

# What stops the start: one Russian line, status 1, nothing made.
expect_refused() {  # name appdata-in-windows-form expected-text
  local name=$1 dir=$2 want=$3 status=0
  APPDATA="$dir" timeout 60 "$wine" "$exe" -minimized >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" = 1 ] || fail "$name: status $status, standard error: $(cat "$tmp/err")"
  [ "$(wc -l <"$tmp/err")" = 1 ] || fail "$name: not one line: $(cat "$tmp/err")"
  grep -qF "$want" "$tmp/err" || fail "$name: «$want» not said: $(cat "$tmp/err")"
}
expect_refused "missing APPDATA" "$(winpath "$tmp/Пётр Иванов/нет такой папки")" \
  "из переменной APPDATA нет, а настройки Мостина хранятся в ней"
touch "$tmp/Пётр Иванов/файл"
expect_refused "APPDATA is a file" "$(winpath "$tmp/Пётр Иванов/файл")" "не удалось создать папку"

winapp=$(winpath "$appdata")
# The program under zm-winctl, told what to do through a pipe.
start() {  # name args...
  local name=$1
  shift
  mkfifo "$tmp/$name.ctl"
  APPDATA="$winapp" "$wine" "$ctl" run "$exe" "$@" <"$tmp/$name.ctl" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  eval "exec {fd_$name}>\"\$tmp/\$name.ctl\""
  eval "pid_$name=\$!"
}
tell() { eval "echo \"\$2\" >&\$fd_$1"; }
count() {  # pattern file
  local n
  n=$(grep -c "$1" "$2" 2>/dev/null) || true
  echo "${n:-0}"
}
starts() { count 'запущен (windows/amd64)' "$log"; }
opened() { count 'ZenvirMostin-page' "$tmp/opened"; }
wait_for() {  # seconds condition...
  local until=$(($(date +%s) + $1))
  shift
  while ! "$@"; do
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.05
  done
}
started() { [ "$(starts)" -ge "$1" ]; }
ended() { ! kill -0 "$1" 2>/dev/null; }
# The status of a copy that ends within the time; 124 when it does not.
bounded_wait() {  # seconds pid
  wait_for "$1" ended "$2" || return 124
  wait "$2"
}

begin=$(date +%s%N)
start first -minimized
wait_for 20 started 1 || fail "no start line: $(cat "$tmp/first.err")"
echo "start line after $((($(date +%s%N) - begin) / 1000000)) ms"

# Unlinked, the first copy shows its page at start, in the browser the
# shell names for .html files.
opened_at_least() { [ "$(opened)" -ge "$1" ]; }
wait_for 10 opened_at_least 1 || fail "no page opened at start: $(cat "$tmp/first.err")"
# A second copy opens the first one's page and ends; minimized, it just ends.
APPDATA="$winapp" timeout 30 "$wine" "$exe" >/dev/null 2>"$tmp/second.err" || fail "second copy: status $?"
wait_for 10 opened_at_least 2 || fail "the second copy opened no page: $(cat "$tmp/opened")"
APPDATA="$winapp" timeout 30 "$wine" "$exe" -minimized >/dev/null 2>&1 || fail "minimized second copy: status $?"
sleep 2  # what the shell starts reaches xdg-open a moment later
[ "$(opened)" = 2 ] || fail "the minimized second copy opened a page"
[ "$(starts)" = 1 ] || fail "a second copy started"

sleep 2
tell first memory
wait_for 10 grep -q 'private-bytes' "$tmp/first.out" || fail "no memory figure"
# The program's own Linux process: the one with this check's APPDATA.
unix_pid=""
for p in $(pgrep -f 'zenvir-mostin.exe'); do
  if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "APPDATA=$winapp"; then unix_pid=$p; fi
done
private=$(awk '/^Private_(Clean|Dirty):/ {kb += $2} END {print kb}' "/proc/$unix_pid/smaps_rollup" 2>/dev/null || echo "?")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$unix_pid/status" 2>/dev/null || echo "?")
echo "idle after 2 s (Wine's figures): GetProcessMemoryInfo $(cat "$tmp/first.out");" \
  "the wine process: ${private} KiB private, ${rss} KiB resident"

# A restarted copy waits for the old one, then starts in its place.
start second -restarted
sleep 1.5
[ "$(starts)" = 1 ] || fail "the restarted copy did not wait"
tell first close
bounded_wait 20 "$pid_first" || fail "WM_CLOSE: status $?: $(cat "$tmp/first.err")"
[ "$(count 'Мостин остановлен пользователем' "$log")" = 1 ] || fail "WM_CLOSE did not take the quit path"
wait_for 20 started 2 || fail "the restarted copy did not start: $(cat "$tmp/second.err")"
tell second close
bounded_wait 20 "$pid_second" || fail "WM_CLOSE to the restarted copy: status $?: $(cat "$tmp/second.err")"
[ "$(count 'Мостин остановлен пользователем' "$log")" = 2 ] || fail "the restarted copy did not quit as «Выход»"
echo "WM_CLOSE ended both copies with status 0"
