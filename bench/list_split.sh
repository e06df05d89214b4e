#!/usr/bin/env bash
# Runs the list splitting benchmark and prints the figures it is judged by: for 10,000 URLs,
# phone numbers and e-mail addresses in one text, each splitter's time as a ratio to a plain
# loop cutting the same text at its separators (goal <= 10), and its growth from 1,000 to
# 10,000 items (goal <= 12); for one URL of 1 and 16 MB, the 1 MB time (goal < 50 ms) and the
# growth (goal <= 20); and the time of each hostile 1 MB text.
# Usage: bench/list_split.sh [build directory, default build/bench]
set -euo pipefail
build=${1:-build/bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_list_split_bench" --benchmark_format=json --benchmark_repetitions=10 >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
# Each figure takes the fastest of ten repetitions: other work on the machine only ever adds
# time, so the minimum is the steadiest estimate of what the code itself costs.
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs[b["run_name"]] = min(runs.get(b["run_name"], float("inf")), b["real_time"])
for name, loop in (("SplitUrls", "PlainLoopUrls"), ("SplitUrlListConfig", "PlainLoopUrls"),
                   ("SplitPhones", "PlainLoopPhones"), ("SplitEmails", "PlainLoopEmails")):
    small, big = runs[f"BM_{name}/1000"], runs[f"BM_{name}/10000"]
    ratio = big / runs[f"BM_{loop}/10000"]
    print(f"{name}: 10,000 items {big / 1e3:.2f} ms, ratio to the plain loop {ratio:.1f} (goal <= 10), "
          f"growth from 1,000 {big / small:.1f} (goal <= 12)")
one, big = runs["BM_SplitLongUrl/1"], runs["BM_SplitLongUrl/16"]
print(f"One long URL: 1 MB {one:.1f} ms (goal < 50), time(16 MB) / time(1 MB) {big / one:.1f} (goal <= 20)")
shapes = ("long schema", "phone separators", "prefixed phone separators", "call-sign blanks",
          "e-mail run", "e-mail quotes")
print("Hostile 1 MB texts: " + ", ".join(f"{shape} {runs[f'BM_SplitHostile1MB/{k}']:.1f} ms"
                                         for k, shape in enumerate(shapes)))
PY
