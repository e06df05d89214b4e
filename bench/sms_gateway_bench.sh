#!/usr/bin/env bash
# Runs the SMS gateway benchmarks and prints the figures they are judged by: the batch plans
# of 4,000 numbers per kind, and the Burst SMS form encoding as a ratio to Python's
# urllib.parse.urlencode of the same pairs, both timed in this run.
# Usage: bench/sms_gateway_bench.sh [build directory, default build/bench]
set -euo pipefail
build=${1:-build/bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_sms_gateway_bench" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys, time, urllib.parse
medians = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
           if b.get("aggregate_name") == "median"}
for name in ("BM_BulkSmsBatchPlan", "BM_SmsManagerBatchPlan", "BM_BulkVsBatchPlan"):
    print(f"{name[3:]}: {medians[name]:.2f} ms for 4,000 numbers (goal < 20 ms)")
to = ",".join("1555" + str(1000000 + i) for i in range(500))
pairs = [("countrycode", "au"), ("message", "x" * 150 + " & more?!"), ("from", "Alerts"), ("to", to)]
runs = []
for _ in range(3):
    start = time.perf_counter()
    for _ in range(10000):
        urllib.parse.urlencode(pairs)
    runs.append((time.perf_counter() - start) * 1000)
python_ms = sorted(runs)[1]
ours = medians["BM_BurstSmsFormEncode10000"]
print(f"Burst SMS form x10,000: {ours:.1f} ms, Python urlencode {python_ms:.1f} ms, "
      f"ratio {ours / python_ms:.3f} (goal <= 0.5)")
PY
