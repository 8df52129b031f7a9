#!/usr/bin/env bash
# A batch of 50 documents signed by the emulated PIV card through the real reader stack (pcscd, the
# vpcd virtual reader, the project's card program, OpenSC's PKCS #11 module), next to the same 50
# signatures made straight through OpenSC in one session (bench_pkcs11_sign_loop) in the same run:
# the ratio is the helper's overhead over the card's own time. The signing key is PIV's 9C, which
# wants the PIN before every use, so both sides log in once per signature as well.
#
#   bench/pcsc_batch.sh [build folder, default ../build]     (as root: pcscd gets a mount namespace)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
helper="$build/tarvikvx-helper"
card="$build/tests/tarvikvx_pivcard"
loop="$build/bench/bench_pkcs11_sign_loop"
driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
opensc="$(ls /usr/lib/*/pkcs11/opensc-pkcs11.so /usr/lib/*/opensc-pkcs11.so 2>/dev/null | head -1)"

for tool in curl python3 openssl unshare pcscd; do
  command -v "$tool" >/dev/null || { echo "pcsc_batch: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$helper" ] && [ -x "$card" ] && [ -x "$loop" ] ||
  { echo "pcsc_batch: build tarvikvx-helper, tarvikvx_pivcard and bench_pkcs11_sign_loop in $build" >&2; exit 1; }
[ -e "$driver" ] && [ -n "$opensc" ] || { echo "pcsc_batch: vsmartcard-vpcd or opensc-pkcs11 missing" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "pcsc_batch: run as root (pcscd needs a private /run/pcscd)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvikvx-pcsc-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The card's two pairs: authentication (9A) and the non-repudiation signing pair (9C).
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=Bench CA" -days 2 2>/dev/null
printf 'keyUsage=critical,digitalSignature\n' >auth.ext
printf 'keyUsage=critical,digitalSignature,nonRepudiation\n' >sign.ext
for n in auth sign; do
  openssl req -newkey rsa:2048 -nodes -keyout "$n.pem" -out "$n.csr" -subj "/CN=BENCH $n" 2>/dev/null
  openssl x509 -req -in "$n.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$n.ext" \
    -outform DER -out "$n.der" 2>/dev/null
done

# pcscd with the virtual readers on two free neighbouring ports, in a namespace of its own.
port="$(python3 -c '
import socket
for p in range(41000, 60000, 2):
    try:
        a = socket.socket(); a.bind(("", p)); b = socket.socket(); b.bind(("", p + 1)); a.close(); b.close(); print(p); break
    except OSError: pass')"
mkdir -p run conf
printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:0x%X\nLIBPATH %s\nCHANNELID 0x%X\n' "$port" "$driver" "$port" >conf/vpcd
unshare --mount --propagation private sh -c 'mkdir -p /run/pcscd && mount --bind "$0" /run/pcscd && exec pcscd --foreground --config "$1"' \
  "$work/run" "$work/conf" >pcscd.log 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -S run/pcscd.comm ] && break; sleep 0.05; done
export PCSCLITE_CSOCK_NAME="$work/run/pcscd.comm"
"$card" --port "$port" --pin 123456 --key "9a:auth.pem:auth.der" --key "9c:sign.pem:sign.der" >card.log 2>&1 &
pids+=($!)

hport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
mkdir -p app home softhsm
printf 'directories.tokendir = %s\n' "$work/softhsm" >softhsm.conf
cp "$helper" app/tarvikvx-helper
printf '{"TarviKvxService":{"Port":%s}}' "$hport" >app/appsettings.json
SOFTHSM2_CONF="$work/softhsm.conf" HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_DATA_HOME="$work/home/data" \
  app/tarvikvx-helper >helper.out 2>&1 &
pids+=($!)
base="http://127.0.0.1:$hport"
slot=""
for _ in $(seq 1 200); do
  slot="$(curl -fsS "$base/api/readers" 2>/dev/null | python3 -c 'import json,sys; r=json.load(sys.stdin); print(r[0]["slotId"] if r else "")' 2>/dev/null || true)"
  [ -n "$slot" ] && break
  sleep 0.05
done
[ -n "$slot" ] || { echo "pcsc_batch: the helper sees no card" >&2; cat helper.out pcscd.log card.log >&2; exit 1; }

python3 - "$slot" <<'PY'
import base64, json, sys
items = [{"id": str(i), "contentXmlBase64": base64.b64encode(b'<kvx belge="%d"/>' % i).decode()} for i in range(50)]
json.dump({"slotId": int(sys.argv[1]), "pin": "123456", "items": items}, open("batch50.json", "w"))
PY

best=""
direct=""
for _ in 1 2 3; do
  t="$(curl -fsS -o out50.json -w '%{time_total}' -H 'Content-Type: application/json' --data-binary @batch50.json "$base/api/sign-batch")"
  best="$(awk -v a="$t" -v b="$best" 'BEGIN { if (b == "" || a < b) print a; else print b }')"
  d="$("$loop" "$opensc" "$slot" 123456 02 50)"
  direct="$(awk -v a="$d" -v b="$direct" 'BEGIN { if (b == "" || a < b) print a; else print b }')"
done
signed="$(python3 -c 'import json; r=json.load(open("out50.json"))["results"]; print(sum(1 for x in r if "sgnBase64" in x))')"
echo "batch of 50 on the emulated PIV card over HTTP: ${best} s (best of 3; $signed of 50 signed)"
echo "the same 50 signatures straight through OpenSC in one session: ${direct} s (best of 3)"
awk -v a="$best" -v b="$direct" 'BEGIN { printf "ratio helper/direct: %.2f; overhead per document: %.1f ms\n", a / b, (a - b) * 1000 / 50 }'
