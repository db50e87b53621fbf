#!/usr/bin/env bash
# The settings page's own timings in headless Chromium (see page.js).
#   bench/ui/page.sh [loads] [refreshes]
set -euo pipefail
cd "$(dirname "$0")/../.."
ZM_JOBS="${ZM_JOBS:-2}" ./scripts/build.sh >/dev/null
node bench/ui/page.js "$@"
