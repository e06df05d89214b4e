#!/usr/bin/env bash
# Runs bench/convert_threads.cpp and prints its figures: the mixed text's throughput on 4
# threads as a multiple of 1 thread (goal >= 3), and, given the same benchmark built from
# another tree (today's main), the one-thread times as ratios to that tree's, measured in the
# same run, the two programs taking turns: the mixed text (goal <= 1.5) and the usual
# notification (goal <= 3). Single-thread times are CPU times, so that a busy machine's waits
# do not count; the threads figure is in real time.
# Usage: bench/convert_threads.sh [benchmark, default build/release/bench/bench_convert_threads]
#                                 [the same benchmark built from the other tree]
set -euo pipefail
ours=${1:-build/release/bench/bench_convert_threads}
theirs=${2:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for round in 1 2 3; do
  "$ours" --benchmark_format=json --benchmark_min_time=0.5 >"$dir/ours.$round.json" 2>/dev/null
  if [ -n "$theirs" ]; then
    "$theirs" --benchmark_format=json --benchmark_min_time=0.5 >"$dir/theirs.$round.json" 2>/dev/null
  fi
done
/usr/bin/python3 - "$dir" "${theirs:+yes}" <<'PY'
import glob, json, statistics, sys
def figures(side):
    runs = {}
    for path in sorted(glob.glob(f"{sys.argv[1]}/{side}.*.json")):
        for b in json.load(open(path))["benchmarks"]:
            runs.setdefault(b["name"], []).append(b)
    med = lambda name, key: statistics.median(b[key] for b in runs[name])
    return {
        "one": med("BM_MixedThreeDialects/real_time/threads:1", "items_per_second"),
        "four": med("BM_MixedThreeDialects/real_time/threads:4", "items_per_second"),
        "mixed": med("BM_MixedSlack", "cpu_time"),
        "usual": med("BM_UsualSlack", "cpu_time"),
    }
ours = figures("ours")
print(f"mixed text, three dialects: 1 thread {ours['one']:.0f}/s, 4 threads {ours['four']:.0f}/s, "
      f"ratio {ours['four'] / ours['one']:.2f} (goal >= 3)")
if sys.argv[2]:
    theirs = figures("theirs")
    print(f"  the other tree: 1 thread {theirs['one']:.0f}/s, 4 threads {theirs['four']:.0f}/s, "
          f"ratio {theirs['four'] / theirs['one']:.2f}")
    print(f"mixed text, Slack, 1 thread: {ours['mixed']:.1f} us against {theirs['mixed']:.1f} us, "
          f"ratio {ours['mixed'] / theirs['mixed']:.2f} (goal <= 1.5)")
    print(f"usual notification, Slack, 1 thread: {ours['usual']:.1f} us against {theirs['usual']:.1f} us, "
          f"ratio {ours['usual'] / theirs['usual']:.2f} (goal <= 3)")
else:
    print(f"mixed text, Slack, 1 thread: {ours['mixed']:.1f} us; usual notification {ours['usual']:.1f} us")
PY
