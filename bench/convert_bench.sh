#!/usr/bin/env bash
# Runs the body conversion benchmarks and prints the figures they are judged by: Markdown to
# HTML as a ratio to md4c's own HTML writer, and each splitter's 8 MiB time as a
# multiple of its 1 MiB time. Usage: bench/convert_bench.sh [build directory, default build/bench]
set -euo pipefail
build=${1:-build/bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_convert_bench" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
medians = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
runs = {b["run_name"]: b["real_time"] for b in medians}
ratio = next(b["ratio"] for b in medians if b["run_name"].startswith("BM_MarkdownToHtmlRatio/1"))
ours, ref = runs["BM_MarkdownToHtml/1"], runs["BM_Md4cHtml/1"]
print(f"markdown_to_html 1 MiB: {ours:.2f} ms, md4c-html alone {ref:.2f} ms; "
      f"interleaved ratio {ratio:.3f} (goal <= 1.25)")
for name in ("BM_ChunkSourceText", "BM_ChunkSourceTextHtml", "BM_FitConvertedPiece", "BM_SplitMarkupHtml"):
    one, eight = runs[name + "/1"], runs[name + "/8"]
    print(f"{name[3:]}: 1 MiB {one:.2f} ms, 8 MiB {eight:.2f} ms, ratio {eight / one:.2f} (goal <= 10)")
PY
