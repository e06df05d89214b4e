#!/usr/bin/env bash
# One notification to 10,000 targets against a loopback nginx `return 200` location, compared
# with the time wrk -c32 needs for 10,000 requests at the rate it reaches on the same location
# (goal: ratio <= 3), and the peak RSS per target beyond a one-target run (goal: < 4 KiB),
# as medians of five alternating rounds.
# Usage: bench/delivery_fanout.sh [build directory with benchmarks, default build/rel]
set -euo pipefail
. "$(dirname "$0")/ready.sh"
build=${1:-build/rel}
bin="$build/bench/bench_delivery_fanout"
dir=$(mktemp -d)
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$dir/nginx.conf" <<CONF
daemon on; worker_processes 1; pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off; keepalive_requests 1000000; client_body_temp_path $dir/body;
  server { listen 127.0.0.1:$port; location / { return 200 "ok"; } }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf"
wait_port "$port" nginx
url="http://127.0.0.1:$port/"
run() {
  TIDEWING_BENCH_URL=$url TIDEWING_BENCH_TARGETS=$1 "$bin" --benchmark_format=json 2>/dev/null
}
one=$(run 1)
# The machine is shared and loopback timings wander: wrk and the fan-out take turns, five
# rounds, and the medians are compared.
rates=() manys=()
for _ in 1 2 3 4 5; do
  rates+=("$(wrk -t2 -c32 -d2s "$url" | awk '/Requests\/sec/ {print $2}')")
  manys+=("$(run 10000)")
done
/usr/bin/python3 - "$one" "${rates[@]}" "${manys[@]}" <<'PY'
import json, statistics, sys
one = json.loads(sys.argv[1])["benchmarks"][0]
rates = [float(r) for r in sys.argv[2:7]]
many = [json.loads(m)["benchmarks"][0] for m in sys.argv[7:12]]
walls = [m["real_time"] / 1000.0 for m in many]
rate = statistics.median(rates)
wall = statistics.median(walls)
wrk_time = 10000 / rate
rss = statistics.median(m["max_rss_kib"] for m in many)
per_target = (rss - one["max_rss_kib"]) / 10000
print(f"10,000 targets: median {wall:.3f} s (runs {', '.join(f'{w:.3f}' for w in walls)}), "
      f"delivered {int(min(m['delivered'] for m in many))}")
print(f"wrk -t2 -c32: median {rate:.0f} req/s (runs {', '.join(f'{r:.0f}' for r in rates)}), "
      f"{wrk_time:.3f} s for 10,000")
print(f"ratio {wall / wrk_time:.2f} (goal <= 3)")
print(f"peak RSS: {one['max_rss_kib']:.0f} KiB with 1 target, {rss:.0f} KiB with 10,000; "
      f"{per_target:.2f} KiB per target (goal < 4)")
PY
