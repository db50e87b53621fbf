#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libre2-dev libdmtx-dev libfreetype-dev fonts-dejavu-core libpng-dev zlib1g-dev
  libcups2-dev cups cups-daemon cups-client libfmt-dev
  libx11-dev xvfb xdotool x11-utils
  libsystemd-dev dbus-daemon python3-dbus python3-gi libglib2.0-bin xfce4-panel
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  procps python3 openssl desktop-file-utils lintian
  iproute2 nftables snmpd testssl.sh
  chromium nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's npm comes apart from nodejs; some nodejs builds carry their own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser tests' driver, pinned by the lock file; it drives the installed
# chromium and downloads no browser of its own.
e2e="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e"
wanted=$(node -p "require('$e2e/package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('$e2e/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$wanted" != "$have" ]; then
  (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
