#!/usr/bin/env bash
# Simplepush key work beside the reference tools in the same run: one Argon2id derivation
# (64 MiB, 3 passes, 1 lane, 64 bytes) against Debian's `argon2 SALTSALT -id -t 3 -m 16 -p 1
# -l 64` (goal: ratio <= 1.2), the cached second derivation (goal: under 1 ms), and sealing a
# 25 MiB attachment against `openssl speed -evp chacha20-poly1305 -bytes 16384` (goal: at
# least 0.5 of its throughput).
# Usage: bench/simplepush_seal.sh [build directory with benchmarks, default build/rel]
set -euo pipefail
build=${1:-build/rel}
runs=5
start=$(date +%s.%N)
for _ in $(seq $runs); do echo -n password | argon2 SALTSALT -id -t 3 -m 16 -p 1 -l 64 -r >/dev/null; done
end=$(date +%s.%N)
chacha=$(openssl speed -seconds 2 -evp chacha20-poly1305 -bytes 16384 2>/dev/null | awk '/^ChaCha20-Poly1305/ {print $2}')
out=$("$build/bench/bench_simplepush_seal" --benchmark_format=json 2>/dev/null)
/usr/bin/python3 - "$start" "$end" "$runs" "$chacha" "$out" <<'PY'
import json, sys
start, end, runs = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
tool_ms = (end - start) / runs * 1000
chacha = float(sys.argv[4].rstrip("k")) * 1000
marks = {b["name"].split("/")[0]: b for b in json.loads(sys.argv[5])["benchmarks"]}
derive = marks["BM_SimplepushDerive"]["real_time"]
cached = marks["BM_SimplepushDeriveCached"]["real_time"]
seal = marks["BM_SimplepushSeal25MiB"]["bytes_per_second"]
print(f"Argon2id derivation: {derive:.1f} ms; argon2 command: {tool_ms:.1f} ms; ratio {derive/tool_ms:.2f} (goal <= 1.2)")
print(f"cached second target: {cached:.2f} us (goal < 1000 us)")
print(f"sealing 25 MiB: {seal/1e6:.0f} MB/s; openssl chacha20-poly1305 16 KiB: {chacha/1e6:.0f} MB/s; ratio {seal/chacha:.2f} (goal >= 0.5)")
PY
