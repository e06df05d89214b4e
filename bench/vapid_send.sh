#!/usr/bin/env bash
# Time per subscription of one Vapid send to 1,000 subscriptions (bench/vapid_send.cpp) as a
# ratio to the P-256 work it must do per subscription, from `openssl speed` in the same run:
# two key generations with ECDH agreements (checking the browser key, encrypting) and one
# ECDSA signature; a key generation counts as one signature, so the reference is two ECDH
# operations and three signatures. Goal: ratio <= 1.5.
# Usage: bench/vapid_send.sh [build directory with benchmarks, default build/rel]
set -euo pipefail
build=${1:-build/rel}
speed=$(openssl speed -seconds 2 ecdhp256 ecdsap256 2>/dev/null)
out=$("$build/bench/bench_vapid_send" --benchmark_format=json 2>/dev/null)
/usr/bin/python3 - "$speed" "$out" <<'PY'
import json, re, sys
speed, out = sys.argv[1], json.loads(sys.argv[2])
# The rate columns: the time columns are printed with four decimals only.
ecdh = 1 / float(re.search(r"256 bits ecdh \(nistp256\)\s+\S+s\s+([0-9.]+)", speed).group(1))
sign = 1 / float(re.search(r"256 bits ecdsa \(nistp256\)\s+\S+s\s+\S+s\s+([0-9.]+)", speed).group(1))
reference = 2 * ecdh + 3 * sign
mark = out["benchmarks"][0]
per = mark["real_time"] * 1e-3 / mark["subscriptions"]  # real_time in ms per send
print(f"Vapid send: {per*1e6:.1f} us per subscription; reference 2 ECDH + 3 ECDSA signatures = "
      f"{reference*1e6:.1f} us; ratio {per/reference:.2f} (goal <= 1.5)")
PY
