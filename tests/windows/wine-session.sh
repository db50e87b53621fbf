#!/usr/bin/env bash
# The Wine session the integration tests run the Windows program in: a copy
# of the prepared prefix (faster than `wineboot -i`), whose server stays up
# for the whole run, so the session's environment is set once. One session is
# one Windows user session: copies of the program in it share the
# single-instance mutex.
#   wine-session.sh start PREPARED RUN   copies PREPARED to RUN, starts the session
#   wine-session.sh stop RUN             ends the session, removes RUN
#   wine-session.sh private PREPARED RUN -- COMMAND...
#       a session of its own for one command, which it becomes (one inside a
#       network namespace: Wine's network queries are answered by the
#       session's service processes, which must start in that namespace); the
#       session ends a few seconds after COMMAND, RUN is the caller's to remove
set -euo pipefail
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d" LC_ALL=C.UTF-8
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver

# prepare PREPARED RUN [PERSISTENCE]: the copy and its session.
prepare() {
  export WINEPREFIX=$2
  if [ -d "$WINEPREFIX" ]; then "$server" -k 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
  cp -a "$1" "$WINEPREFIX"
  # Detached from the caller's output, which it would hold open.
  "$server" "-p${3:-}" </dev/null >/dev/null 2>&1
  # Wine gives every process of a session the APPDATA and LOCALAPPDATA of
  # its own user folder, over what the caller set; each test names its own.
  # (The session's service processes, started by the first of these, keep
  # its output: /dev/null, never the caller's.)
  "$wine" reg delete 'HKCU\Volatile Environment' /v APPDATA /f >/dev/null 2>&1
  "$wine" reg delete 'HKCU\Volatile Environment' /v LOCALAPPDATA /f >/dev/null 2>&1
  # No X display here: windows (the program's hidden one) need Wine's null
  # graphics driver.
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
}

case "${1:-}" in
  start)
    start=$(date +%s%N)
    prepare "$2" "$3"
    echo "Wine session in $3 after $(( ($(date +%s%N) - start) / 1000000 )) ms"
    ;;
  stop)
    WINEPREFIX=$2 "$server" -k 2>/dev/null || true
    rm -rf "$2"
    ;;
  private)
    [ "${4:-}" = "--" ] || { echo "usage: $0 private PREPARED RUN -- COMMAND..." >&2; exit 2; }
    prepare "$2" "$3" 5
    shift 4
    exec "$@"
    ;;
  *)
    echo "usage: $0 start PREPARED RUN | stop RUN | private PREPARED RUN -- COMMAND..." >&2
    exit 2
    ;;
esac
