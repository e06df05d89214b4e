#!/usr/bin/env bash
# The signing and sealing benchmarks of bench/push_seal.cpp beside `openssl speed` in the same
# run: the FCM assertion against one RSA-2048 signature (goal: ratio <= 1.3), and the AES-GCM
# step of the Bark seal against `openssl speed -evp aes-256-gcm` at 16 KiB (goal: >= 0.5 of its
# throughput). The whole Bark seal and the Pushover field seal are reported beside them.
# Times are CPU times on both sides: `openssl speed` divides by CPU user time unless told
# -elapsed, and on a loaded machine a wall-clock time of ours against its CPU time is no ratio.
# Usage: bench/push_seal.sh [build directory with benchmarks, default build/bench]
set -euo pipefail
build=${1:-build/bench}
bin="$build/bench/bench_push_seal"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/key.pem" 2>/dev/null
/usr/bin/python3 - "$dir/key.pem" "$dir/sa.json" <<'PY'
import json, sys
pem = open(sys.argv[1]).read()
json.dump({"type": "service_account", "project_id": "bench", "private_key_id": "k",
           "private_key": pem, "client_email": "bench@example.invalid"}, open(sys.argv[2], "w"))
PY
rsa=$(openssl speed -seconds 2 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {sub("s$", "", $4); print $4}')
gcm=$(openssl speed -seconds 2 -evp aes-256-gcm -bytes 16384 2>/dev/null | awk '/^AES-256-GCM/ {print $2}')
out=$(TIDEWING_BENCH_KEYFILE="$dir/sa.json" "$bin" --benchmark_format=json 2>/dev/null)
/usr/bin/python3 - "$rsa" "$gcm" "$out" <<'PY'
import json, sys
rsa_sign_s = float(sys.argv[1])  # seconds per signature
gcm_kbps = float(sys.argv[2].rstrip("k"))
marks = {b["name"]: b for b in json.loads(sys.argv[3])["benchmarks"]}
def us(name):  # CPU time in microseconds
    mark = marks[name]
    return mark["cpu_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[mark["time_unit"]]
assertion = us("BM_FcmAssertion")
print(f"FCM assertion: {assertion:.1f} us CPU; openssl rsa2048 sign: {rsa_sign_s*1e6:.1f} us CPU; ratio {assertion/(rsa_sign_s*1e6):.2f} (goal <= 1.3)")
print(f"Pushover sealed field (1,024 chars): {us('BM_PushoverSealField'):.2f} us")
bark = marks["BM_BarkSealBody"]
print(f"Bark sealed body (32,768 chars): {us('BM_BarkSealBody'):.1f} us, {bark['bytes_per_second']/1e6:.0f} MB/s")
ours = marks["BM_AesGcm16k"]["bytes_per_second"]
openssl = gcm_kbps * 1000
print(f"AES-256-GCM 16 KiB: ours {ours/1e6:.0f} MB/s, openssl {openssl/1e6:.0f} MB/s, ratio {ours/openssl:.2f} (goal >= 0.5)")
print(f"Bark whole seal / openssl GCM throughput: {bark['bytes_per_second']/openssl:.2f} (no goal)")
PY
