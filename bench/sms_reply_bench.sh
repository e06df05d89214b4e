#!/usr/bin/env bash
# Mobile Message with 10,000 targets: our request building plus reply reading as a ratio to
# Python's json.dumps of the same request object plus json.loads of the same reply, timed in
# this run, both as CPU time (a wall-clock figure on a loaded machine measures the load).
# Usage: bench/sms_reply_bench.sh [build directory, default build/bench]
set -euo pipefail
build=${1:-build/bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_sms_reply_bench" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys, time
medians = {b["run_name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
           if b.get("aggregate_name") == "median"}
targets = ["614" + str(10000000 + i) for i in range(10000)]
request = {"enable_unicode": False, "max_parts": 10,
           "messages": [{"message": "m" * 160, "sender": "Alerts", "to": t} for t in targets]}
reply = json.dumps({"status": "complete", "results": [
    {"message_id": "m" + str(i), "status": "success", "to": t} for i, t in enumerate(targets)]})
runs = []
for _ in range(7):
    start = time.process_time()
    json.dumps(request, sort_keys=True, separators=(",", ":"))
    json.loads(reply)
    runs.append((time.process_time() - start) * 1000)
python_ms = sorted(runs)[3]
ours = medians["BM_MobileMessageTenThousand"]
print(f"Mobile Message 10,000 targets: {ours:.2f} ms CPU, Python dumps+loads {python_ms:.2f} ms CPU, "
      f"ratio {ours / python_ms:.3f} (goal <= 1)")
PY
