#!/usr/bin/env bash
# Every benchmark of the project and one table of its figures against their
# targets (see report.py). Takes minutes; root, Xvfb and Chromium for all rows.
#   bench/report.sh [--quick] [--soak-seconds N] [--only NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/report.py "$@"
