#!/bin/sh
# Our HTTP client against wrk on one loopback nginx `return 200` location, in the same run:
# sequential keep-alive requests on one connection (goal: at least 0.5 of wrk -t1 -c1) and 32
# concurrent connections (goal: at least 0.4 of wrk -t1 -c32), with the peak RSS.
# Usage: bench/runtime_http.sh [build-dir]   (a release build with TIDEWING_BENCH=ON)
set -eu
. "$(dirname "$0")/ready.sh"
build=${1:-build/release}
bin=$build/bench/bench_runtime_http
[ -x "$bin" ] || { echo "build $bin first (cmake -DTIDEWING_BENCH=ON)"; exit 1; }
dir=$(mktemp -d)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  server { listen 127.0.0.1:$port; location = /ok { return 200 ok; } }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf" &
ngx=$!
trap 'kill $ngx 2>/dev/null; wait $ngx 2>/dev/null; rm -rf "$dir"' EXIT
wait_port "$port" nginx
url=http://127.0.0.1:$port/ok
rps() { wrk -t1 -c"$1" -d5s "$url" | awk '/Requests\/sec/ {print $2}'; }
wrk1=$(rps 1)
wrk32=$(rps 32)
out=$(TIDEWING_BENCH_URL=$url "$bin" --benchmark_format=csv 2>/dev/null)
ours1=$(echo "$out" | awk -F, '/BM_SequentialKeepAlive/ {print $7}')
ours32=$(echo "$out" | awk -F, '/BM_Concurrent32/ {print $7}')
rss=$(echo "$out" | awk -F, '/BM_Concurrent32/ {print $NF}')
echo "sequential keep-alive: ours $ours1 req/s, wrk -t1 -c1 $wrk1 req/s, ratio $(echo "$ours1 $wrk1" | awk '{printf "%.2f", $1/$2}')"
echo "32 concurrent:         ours $ours32 req/s, wrk -t1 -c32 $wrk32 req/s, ratio $(echo "$ours32 $wrk32" | awk '{printf "%.2f", $1/$2}')"
echo "peak RSS of the benchmark process: ${rss} MiB"
