#!/usr/bin/env bash
# One notification to 10,000 targets against a loopback nginx `return 200` location, compared
# with the time wrk -c32 needs for 10,000 requests at the rate it reaches on the same location
# (goal: ratio <= 3), and the peak RSS per target beyond a one-target run (goal: < 4 KiB).
# Usage: bench/delivery_fanout.sh [build directory with benchmarks, default build/rel]
set -euo pipefail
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
for _ in $(seq 50); do (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port/"
rate=$(wrk -t2 -c32 -d3s "$url" | awk '/Requests\/sec/ {print $2}')
run() {
  TIDEWING_BENCH_URL=$url TIDEWING_BENCH_TARGETS=$1 "$bin" --benchmark_format=json 2>/dev/null
}
one=$(run 1)
many=$(run 10000)
/usr/bin/python3 - "$rate" "$one" "$many" <<'PY'
import json, sys
rate = float(sys.argv[1])
one = json.loads(sys.argv[2])["benchmarks"][0]
many = json.loads(sys.argv[3])["benchmarks"][0]
wall = many["real_time"] / 1000.0
wrk_time = 10000 / rate
per_target = (many["max_rss_kib"] - one["max_rss_kib"]) / 10000
print(f"10,000 targets: {wall:.3f} s, delivered {int(many['delivered'])}; wrk -c32: {rate:.0f} req/s, "
      f"{wrk_time:.3f} s for 10,000; ratio {wall / wrk_time:.2f} (goal <= 3)")
print(f"peak RSS: {one['max_rss_kib']:.0f} KiB with 1 target, {many['max_rss_kib']:.0f} KiB with 10,000; "
      f"{per_target:.2f} KiB per target (goal < 4)")
PY
