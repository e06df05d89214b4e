#!/usr/bin/env bash
# SigV4 signing of a 10 MiB SES form body against `openssl dgst -sha256` hashing the same
# bytes in the same run, as a throughput ratio (goal: at least 0.8). Times are CPU times on
# both sides (medians of several runs), so that a loaded machine does not tilt the ratio.
# openssl is timed on the body once per process, and on the body named 20 times in one
# process, which takes its start-up out of the figure.
# Usage: bench/aws_sign.sh [build directory with benchmarks, default build/bench]
#                          [more bench_aws_sign programs, e.g. one built from an older tree]
set -euo pipefail
build=${1:-build/bench}
shift || true
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir/body" <<'PY'
import base64, random, sys, urllib.parse
random.seed(3)
raw = base64.b64encode(random.randbytes(8 << 20)).decode()
head = ("Action=SendRawEmail&Destinations.member.1=to%40example.org&Source=ops%40example.org"
        "&Version=2010-12-01&RawMessage.Data=")
body = (head + urllib.parse.quote(raw, safe=""))[: 10 << 20]
open(sys.argv[1], "w").write(body)
PY
# Seconds of CPU per hash of the body: the median of 7 runs of `openssl dgst` on N copies.
dgst_cpu() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, subprocess, sys
path, copies = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(7):
    child = subprocess.Popen(["openssl", "dgst", "-sha256"] + [path] * copies,
                             stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    assert status == 0
    times.append((usage.ru_utime + usage.ru_stime) / copies)
print(sorted(times)[3])
PY
}
size=$(stat -c %s "$dir/body")
single=$(dgst_cpu "$dir/body" 1)
many=$(dgst_cpu "$dir/body" 20)
report() {
  local name=$1 bin=$2 ours
  ours=$(TIDEWING_BENCH_BODY="$dir/body" "$bin" --benchmark_format=json --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys
marks = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"]
print(marks[0]["cpu_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[marks[0]["time_unit"]])')
  /usr/bin/python3 - "$name" "$size" "$ours" "$single" "$many" <<'PY'
import sys
name, size, ours, single, many = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
mb = lambda s: size / s / 1e6
print(f"{name}: SigV4 of {size} bytes {ours*1e3:.1f} ms CPU ({mb(ours):.0f} MB/s); "
      f"openssl dgst -sha256 {single*1e3:.1f} ms CPU one file a process ({mb(single):.0f} MB/s), "
      f"{many*1e3:.1f} ms a file with 20 files a process ({mb(many):.0f} MB/s); "
      f"throughput ratio {single/ours:.2f} and {many/ours:.2f} (goal >= 0.8)")
PY
}
report "this tree" "$build/bench/bench_aws_sign"
for other in "$@"; do report "$other" "$other"; done
