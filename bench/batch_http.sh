#!/usr/bin/env bash
# Batch signing over HTTP with a SoftHSM2 token:
#  1. wall time of a batch of 50 documents of 1 MiB each, next to the floor measured in this run
#     (bench_batch_floor: the same base64 texts read, decoded and SHA-256 hashed in-process);
#  2. the helper's resident memory before a 512 MiB batch body, its peak while it receives and signs
#     it, and what stays resident after the answer (freed memory should go back to the system).
#
#   bench/batch_http.sh [build folder, default ../build]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
helper="$build/tarvikvx-helper"
floor="$build/bench/bench_batch_floor"
module="$(ls /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so 2>/dev/null | head -1)"

for tool in curl python3 openssl softhsm2-util pkcs11-tool; do
  # pkcs11-tool comes with Debian's opensc, which scripts/setup leaves out on purpose: its p11-kit
  # module file announces a card driver that every helper on the machine would then load.
  command -v "$tool" >/dev/null || { echo "batch_http: $tool is not installed (pkcs11-tool: apt-get install opensc)" >&2; exit 1; }
done
[ -x "$helper" ] && [ -x "$floor" ] || { echo "batch_http: build tarvikvx-helper and bench_batch_floor in $build" >&2; exit 1; }
[ -n "$module" ] || { echo "batch_http: SoftHSM2 module not found" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvikvx-batch-XXXXXX")"
helper_pid=""
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A token with an RSA key and a certificate for it.
mkdir -p "$work/tokens"
export SOFTHSM2_CONF="$work/softhsm2.conf"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label BENCH --pin 1234 --so-pin 5678 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj "/CN=BENCH KULLANICI" -days 2 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -out "$work/key8.pem"
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
softhsm2-util --import "$work/key8.pem" --token BENCH --label key --id 01 --pin 1234 >/dev/null
pkcs11-tool --module "$module" --token-label BENCH --login --pin 1234 --write-object "$work/cert.der" --type cert --id 01 --label cert >/dev/null

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
mkdir -p "$work/app" "$work/home"
cp "$helper" "$work/app/tarvikvx-helper"
printf '{"TarviKvxService":{"Port":%s,"Pkcs11LibPaths":["%s"]}}' "$port" "$module" >"$work/app/appsettings.json"
HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_DATA_HOME="$work/home/data" \
  "$work/app/tarvikvx-helper" >"$work/helper.out" 2>&1 &
helper_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 1 200); do curl -fsS -o /dev/null "$base/api/health" 2>/dev/null && break; sleep 0.05; done
slot="$(curl -fsS "$base/api/readers" | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["slotId"])')"

# 1. Fifty documents of 1 MiB.
python3 - "$work" "$slot" <<'PY'
import base64, json, os, sys
work, slot = sys.argv[1], int(sys.argv[2])
docs = [base64.b64encode(os.urandom(1 << 20)).decode() for _ in range(50)]
with open(f"{work}/docs.b64", "w") as f:
    f.write("\n".join(docs) + "\n")
with open(f"{work}/batch50.json", "w") as f:
    json.dump({"slotId": slot, "pin": "1234", "items": [{"id": str(i), "contentXmlBase64": d} for i, d in enumerate(docs)]}, f)
PY
best=""
for _ in 1 2 3; do
  t="$(curl -fsS -o "$work/out50.json" -w '%{time_total}' -H 'Content-Type: application/json' --data-binary @"$work/batch50.json" "$base/api/sign-batch")"
  best="$(awk -v a="$t" -v b="$best" 'BEGIN { if (b == "" || a < b) print a; else print b }')"
done
signed="$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(sum(1 for x in r if "sgnBase64" in x))' "$work/out50.json")"
floor_s="$("$floor" "$work/docs.b64" 2>/dev/null)"
echo "batch of 50 x 1 MiB over HTTP: ${best} s (best of 3; $signed of 50 signed)"
echo "floor (read, base64-decode, SHA-256 in-process): ${floor_s} s"
awk -v a="$best" -v b="$floor_s" 'BEGIN { printf "ratio batch/floor: %.2f (target <= 2)\n", a / b }'

# 2. Peak memory while a 512 MiB body arrives: 16 items just under the per-item limit.
python3 - "$work" "$slot" <<'PY'
import sys
work, slot = sys.argv[1], int(sys.argv[2])
limit = 512 << 20
head = '{"slotId":%d,"pin":"1234","items":[' % slot
each = ((limit - len(head) - 16 * 200) // 16) // 4 * 4
content = ("QUJD" * (each // 4))
with open(f"{work}/batch512.json", "w") as f:
    f.write(head)
    for i in range(16):
        f.write(("," if i else "") + '{"id":"%d","contentXmlBase64":"%s"}' % (i, content))
    f.write("]}")
PY
body_bytes="$(stat -c %s "$work/batch512.json")"
rss() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$helper_pid/status"; }
# Resident memory settles a moment after an answer (the heap is trimmed once the handler returns).
settled_rss() {
  local last now
  last="$(rss VmRSS)"
  for _ in $(seq 1 20); do
    sleep 0.1
    now="$(rss VmRSS)"
    [ "$now" = "$last" ] && break
    last="$now"
  done
  echo "$last"
}
before="$(settled_rss)"
# Start the peak count afresh, so that it belongs to this request alone (Linux: "5" resets VmHWM).
echo 5 >"/proc/$helper_pid/clear_refs" 2>/dev/null || true
curl -fsS -o "$work/out512.json" -H 'Content-Type: application/json' --data-binary @"$work/batch512.json" "$base/api/sign-batch"
peak="$(rss VmHWM)"
after="$(settled_rss)"
signed="$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(sum(1 for x in r if "sgnBase64" in x))' "$work/out512.json")"
echo "512 MiB batch: body $body_bytes bytes, $signed of 16 signed"
awk -v p="$peak" -v b="$before" -v a="$after" -v body="$body_bytes" 'BEGIN {
  printf "helper resident memory: before the request %.1f MiB, peak %.1f MiB, after the answer %.1f MiB\n",
         b / 1024, p / 1024, a / 1024
  printf "peak - body = %.1f MiB (target <= 64 MiB); body + 64 MiB = %.1f MiB\n",
         p / 1024 - body / 1048576, body / 1048576 + 64 }'
