#!/usr/bin/env bash
# The SAS MACs of bench/matrix_sas.cpp beside python3-olm in the same run: our time per MAC
# (sas_mac, and check_sas_mac per MAC it computes) as a ratio to
# olm.sas.Sas.calculate_mac_fixed_base64 over texts of the same lengths (goal: ratio <= 1).
# Usage: bench/matrix_sas.sh [build directory with benchmarks, default build/bench]
set -euo pipefail
build=${1:-build/bench}
bin="$build/bench/bench_matrix_sas"
out=$("$bin" --benchmark_format=json --benchmark_min_time=1 2>/dev/null)
/usr/bin/python3 - "$out" <<'PY'
import json, sys, timeit
import olm.sas

ours = {b["name"]: b for b in json.loads(sys.argv[1])["benchmarks"]}
def ns_per_mac(name):
    b = ours[name]
    per_iter = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    return per_iter / (2 if name == "BM_CheckSasMac" else 1)

a, b = olm.sas.Sas(), olm.sas.Sas()
a.set_their_pubkey(b.pubkey)
user, own, peer, txn = "@bench:example.org", "OWNDEVICE", "PEERDEVICE", "benchtransaction0123456789abcdef"
info = "MATRIX_KEY_VERIFICATION_MAC" + user + own + user + peer + txn + "ed25519:" + own
message = "K" * 43
number = 20000
peer_ns = min(timeit.repeat(lambda: a.calculate_mac_fixed_base64(message, info),
                            number=number, repeat=5)) / number * 1e9
for name in ("BM_SasMac", "BM_CheckSasMac"):
    ns = ns_per_mac(name)
    print(f"{name}: {1e9 / ns:,.0f} MACs/s ({ns:.0f} ns per MAC); python3-olm "
          f"{1e9 / peer_ns:,.0f} MACs/s ({peer_ns:.0f} ns); ratio {ns / peer_ns:.2f} (goal <= 1)")
PY
