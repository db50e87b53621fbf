#!/usr/bin/env bash
# Refuses a program built with the development update key: its private half
# is in the tests, so anyone could sign an update such a program would take.
# The packaging script runs this on the program before it packs it.
#   scripts/check-release-key.sh BINARY
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "использование: $0 ПРОГРАММА" >&2
  exit 2
fi
dev_key="$(head -n1 tests/fixtures/update/test-signing-key.pub)"
if grep -qaF -- "$dev_key" "$1"; then
  echo "$1 собран с ключом подписи обновлений для разработки; соберите его с -DZM_UPDATE_KEY=<открытый ключ выпуска>" >&2
  exit 1
fi
echo "$1: ключ подписи обновлений не тот, что для разработки"
