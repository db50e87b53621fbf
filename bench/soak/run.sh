#!/usr/bin/env bash
# Soak and faults (see soak.py): the built program for a bounded time under
# jobs, channel drops, a misbehaving printer and scale, event streams and
# terminals. Runs in a network namespace of its own (the station admits no
# loopback peers, so it listens on a private address of a veth link there);
# nothing leaves it. Needs root; exits 77 (skipped) without it.
#   bench/soak/run.sh [seconds, default 600] [--allow-doubles-from-lost-reports] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "пропущено: нужны root и iproute2 для своего сетевого пространства"
  exit 77
fi
if [ -z "${ZM_SOAK_NO_BUILD:-}" ]; then ZM_JOBS="${ZM_JOBS:-1}" ./scripts/build.sh >/dev/null; fi
ns="zmsoak-$$"
. bench/netns.sh
zm_private_netns "$ns" zms0 10.251.0.1
ip netns exec "$ns" python3 bench/soak/soak.py --build "${ZM_BUILD_DIR:-build}" --station 10.251.0.1 "$@"
