#!/usr/bin/env bash
# The Windows program's life in Wine, in a user folder with Cyrillic letters
# and a blank: an APPDATA that is missing or read-only stops the start with
# one line on standard error and status 1; a second copy opens the running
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

appdata="$tmp/Пётр Иванов/AppData/Roaming"
settings="$appdata/Zenvir Mostin"
log="$settings/zenvir-mostin.log"
mkdir -p "$appdata" "$tmp/bin"
printf '#!/bin/sh\necho "$@" >>"%s/opened"\n' "$tmp" >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"
export PATH="$tmp/bin:$PATH"
"$wine" reg delete 'HKCU\Volatile Environment' /v APPDATA /f >/dev/null 2>&1 || true
winpath() { "$wine" winepath -w "$1"; }

# What stops the start: one Russian line, status 1, nothing made.
expect_refused() {  # name appdata-in-windows-form expected-text [runner...]
  local name=$1 dir=$2 want=$3 status=0
  shift 3
  APPDATA="$dir" "$@" "$wine" "$exe" -minimized >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" = 1 ] || fail "$name: status $status, standard error: $(cat "$tmp/err")"
  [ "$(wc -l <"$tmp/err")" = 1 ] || fail "$name: not one line: $(cat "$tmp/err")"
  grep -qF "$want" "$tmp/err" || fail "$name: «$want» not said: $(cat "$tmp/err")"
}
expect_refused "missing APPDATA" "$(winpath "$tmp/Пётр Иванов/нет такой папки")" \
  "из переменной APPDATA нет, а настройки Мостина хранятся в ней"
mkdir -p "$tmp/ro"
expect_refused "read-only APPDATA" "$(winpath "$tmp/ro")" "не удалось создать папку" \
  unshare -m sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' "$tmp/ro"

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
starts() { grep -c 'запущен (windows/amd64)' "$log" 2>/dev/null || true; }
wait_for() {  # seconds condition...
  local until=$(($(date +%s) + $1))
  shift
  while ! "$@"; do
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.05
  done
}
started() { [ "$(starts)" -ge "$1" ]; }

begin=$(date +%s%N)
start first -minimized
wait_for 20 started 1 || fail "no start line: $(cat "$tmp/first.err")"
echo "start line after $((($(date +%s%N) - begin) / 1000000)) ms"

# A second copy opens the first one's page and ends; minimized, it just ends.
opened_before=$(cat "$tmp/opened" 2>/dev/null | wc -l)
APPDATA="$winapp" timeout 30 "$wine" "$exe" >/dev/null 2>"$tmp/second.err" || fail "second copy: status $?"
[ "$(cat "$tmp/opened" | wc -l)" -gt "$opened_before" ] || fail "the second copy opened no page"
grep -q 'ZenvirMostin-page' "$tmp/opened" || fail "not the page file: $(cat "$tmp/opened")"
opened_before=$(cat "$tmp/opened" | wc -l)
APPDATA="$winapp" timeout 30 "$wine" "$exe" -minimized >/dev/null 2>&1 || fail "minimized second copy: status $?"
[ "$(cat "$tmp/opened" | wc -l)" = "$opened_before" ] || fail "the minimized second copy opened a page"
[ "$(starts)" = 1 ] || fail "a second copy started"

sleep 2
tell first memory
wait_for 10 grep -q 'private-bytes' "$tmp/first.out" || fail "no memory figure"
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid_first/status" 2>/dev/null || echo "?")
echo "idle after 2 s: $(sed -n 's/private-bytes //p' "$tmp/first.out") private bytes (GetProcessMemoryInfo), wine process resident ${rss} KiB"

# A restarted copy waits for the old one, then starts in its place.
start second -restarted
sleep 1.5
[ "$(starts)" = 1 ] || fail "the restarted copy did not wait"
tell first close
wait "$pid_first" || fail "WM_CLOSE: status $?"
grep -q 'Мостин остановлен пользователем' "$log" || fail "WM_CLOSE did not take the quit path"
wait_for 20 started 2 || fail "the restarted copy did not start: $(cat "$tmp/second.err")"
tell second close
wait "$pid_second" || fail "WM_CLOSE to the restarted copy: status $?"
[ "$(grep -c 'Мостин остановлен пользователем' "$log")" = 2 ] || fail "the restarted copy did not quit as «Выход»"
echo "WM_CLOSE ended both copies with status 0"
