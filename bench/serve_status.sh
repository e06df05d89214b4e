#!/usr/bin/env bash
# GET /status of `tidewing serve --stateful-mode disabled --storage-mode memory` under
# wrk -t2 -c64 -d10s on loopback, against nginx answering `return 200 "OK"` with as many
# worker processes as the server's --worker-count, at 1 and at 4: requests per second as a
# ratio to nginx (goal >= 0.5), the server's p99 latency (goal < 10 ms) and errors (goal 0);
# then the server's idle RSS after start (goal < 15 MB), its RSS after the load and the time
# from start to its "listening on" line (goal < 50 ms).
# Usage: bench/serve_status.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -euo pipefail
bin=$(realpath "${1:-build/release/app/tidewing}")
source "$(dirname "$0")/serve_common.sh"
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
for workers in 1 4; do
  nport=$(free_port)
  cat >"$dir/nginx.conf" <<CONF
daemon on; worker_processes $workers; pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; location / { return 200 "OK"; } } }
CONF
  nginx -p "$dir" -c "$dir/nginx.conf"
  sport=$(free_port)
  start=$(date +%s%N)
  (cd "$dir" && exec "$bin" --bind "127.0.0.1:$sport" serve --stateful-mode disabled \
     --storage-mode memory --worker-count "$workers" >"$dir/out.txt" 2>/dev/null) &
  server=$!
  wait_until "the server" grep -q "listening on" "$dir/out.txt"
  started=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep 0.5
  idle=$(rss_kb "$server")
  read -r nrate _ _ <<<"$(wrk_line -c64 "http://127.0.0.1:$nport/")"
  read -r srate p99 errors <<<"$(wrk_line -c64 "http://127.0.0.1:$sport/status")"
  after=$(rss_kb "$server")
  /usr/bin/python3 -c "
print(f'workers $workers: serve {float($srate):.0f}/s, nginx {float($nrate):.0f}/s, ratio {float($srate)/float($nrate):.2f} (goal >= 0.5), p99 {float($p99):.2f} ms (goal < 10), errors $errors')
print(f'  idle RSS {$idle/1024:.1f} MB (goal < 15), after load {$after/1024:.1f} MB, listening after ${started} ms (goal < 50)')"
  kill "$server"; wait "$server" 2>/dev/null || true; server=
  kill "$(cat "$dir/nginx.pid")"; sleep 0.3
done
