#!/usr/bin/env bash
# Runs the single-token push benchmark and prints each kind's cost per delivered request as a
# ratio to the JSON webhook timed in the same run (goal: at most 1.5).
# Usage: bench/token_push_plan.sh [build directory, default build/bench]
set -euo pipefail
build=${1:-build/bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_token_push_plan" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
medians = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
           if b.get("aggregate_name") == "median"}
base = medians["BM_Json"]
print(f"JSON webhook: {base / 1000:.1f} us per delivered request")
for name, shape in (("BM_Pushplus", "JSON body"), ("BM_Prowl", "form body"), ("BM_Join", "query string")):
    print(f"{name[3:]} ({shape}): {medians[name] / 1000:.1f} us, ratio {medians[name] / base:.2f} (goal <= 1.5)")
PY
