#!/usr/bin/env bash
# Runs testssl.sh against the station of the built program (listening on
# loopback as well; the TLS handshake comes before the door's checks) and
# fails on any finding of severity MEDIUM or above, except the certificate
# trust findings that a pinned self-signed certificate without host names
# has by design: terminals trust it by its fingerprint, which the cabinet
# hands them, never by a chain or a name.
#   scripts/testssl-station.sh [build dir, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
command -v testssl >/dev/null || { echo "testssl.sh is not installed (scripts/setup.sh)"; exit 1; }

home="$(mktemp -d)"
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
settings="$home/config/Zenvir Mostin"
mkdir -p "$settings" "$home/run" "$home/data"
printf '{"uiPort": %s, "stationLan": true, "stationLanPort": %s}\n' "$(free_port)" "$(free_port)" >"$settings/config.json"
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
  CUPS_SERVER="$home/no-cups.sock" TZ=UTC "$build/zenvir-mostin" -minimized 2>"$home/log" &
program_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*вход станции на ТСД открыт: порт \([0-9]*\).*/\1/p' "$home/log" | head -1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$home/log"; echo "the station did not open"; exit 1; }

testssl --quiet --color 0 --warnings off --ip one --jsonfile "$home/testssl.json" "127.0.0.1:$port" >"$home/testssl.txt" || true
python3 - "$home/testssl.json" <<'PY'
import json, sys
findings = json.load(open(sys.argv[1]))
by_design = {"cert_chain_of_trust", "cert_trust", "cert_subjectAltName", "cert_validityPeriod",
             "cert_extlifeSpan", "cert_caIssuers", "cert_crlDistributionPoints", "cert_ocspURL",
             "cert_revocation", "OCSP_stapling", "cert_commonName"}
ranks = {"MEDIUM": 1, "HIGH": 2, "CRITICAL": 3}
protocols = {f["id"]: f["finding"] for f in findings if f["id"] in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3")}
print("протоколы: " + ", ".join(f"{k}: {v}" for k, v in protocols.items()))
counts = {}
for f in findings:
    counts[f["severity"]] = counts.get(f["severity"], 0) + 1
print("находки по уровням: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
for f in findings:
    if f["severity"] in ("LOW", "WARN"):
        print(f"  замечание: {f['id']} {f['severity']}: {f['finding']}")
bad, accepted = [], []
for f in findings:
    if ranks.get(f["severity"], 0) == 0:
        continue
    (accepted if f["id"].split(" ")[0] in by_design else bad).append(f)
for f in accepted:
    print(f"  по замыслу (сертификат без цепочки и имён, ТСД сверяет отпечаток): {f['id']} {f['severity']}: {f['finding']}")
for f in bad:
    print(f"  НАХОДКА: {f['id']} {f['severity']}: {f['finding']}")
offered = [k for k, v in protocols.items() if v.startswith("offered")]
if sorted(offered) != ["TLS1_2", "TLS1_3"]:
    print("ожидались только TLS 1.2 и 1.3, предложены: " + ", ".join(offered))
    sys.exit(1)
sys.exit(1 if bad else 0)
PY
