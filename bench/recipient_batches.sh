#!/usr/bin/env bash
# Runs the recipient batch benchmark and prints the plan-to-last-body time of OneSignal (batch
# mode) and Knock as a ratio to nlohmann::json::dump of the same arrays (goal: at most 3), and
# the 100,000 figure as a multiple of the 10,000 one (goal: at most 12).
# Usage: bench/recipient_batches.sh [build directory, default build/bench]
set -euo pipefail
build=${1:-build/bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_recipient_batches" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
m = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
     if b.get("aggregate_name") == "median"}
for kind, batch in (("OneSignal", 2000), ("Knock", 1000)):
    small, large = m[f"BM_{kind}BatchPlan/10000"], m[f"BM_{kind}BatchPlan/100000"]
    dump = m[f"BM_JsonDumpOfArrays/10000/{batch}"]
    print(f"{kind}: 10,000 in {small:.2f} ms, dump {dump:.2f} ms, ratio {small / dump:.2f} (goal <= 3); "
          f"100,000 in {large:.2f} ms, {large / small:.1f} x (goal <= 12)")
PY
