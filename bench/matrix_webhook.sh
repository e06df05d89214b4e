#!/bin/sh
# One Matrix-mode webhook notification from the command line against a loopback nginx, timed
# with hyperfine against curl posting the same JSON to the same location in the same run
# (three rounds of 20 runs, medians; goal: ratio at most 1.5). Also runs bench_matrix_bench
# (the API-mode body limit on 1 MiB and 8 MiB bodies) when it was built.
# Usage: bench/matrix_webhook.sh [path/to/tidewing] [path/to/bench_matrix_bench]
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/release/app/tidewing}
marks=${2:-}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
dir=$(mktemp -d)
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null; rm -rf "$dir"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:$port; location /api/v1/matrix/hook/ { return 200 "{}"; } }
}
CONF
"$nginx" -c "$dir/nginx.conf" -p "$dir" 2>/dev/null
wait_port "$port" nginx
hook="http://127.0.0.1:$port/api/v1/matrix/hook/tok"
payload='{"displayName":"bot","format":"plain","text":"hi"}'
mkdir -p "$dir/home"
for round in 1 2 3; do
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" hyperfine -N --warmup 5 --runs 20 \
    --export-json "$dir/round$round.json" \
    "curl -sS -H 'Content-Type: application/json' -d '$payload' $hook" \
    "$bin matrix://bot:tok@127.0.0.1:$port/?mode=matrix -b hi" >/dev/null
done
/usr/bin/python3 - "$dir" <<'PY'
import json, sys
for n in (1, 2, 3):
    curl, ours = json.load(open(f"{sys.argv[1]}/round{n}.json"))["results"]
    print(f"round {n}: curl {curl['median']*1e3:6.3f} ms, tidewing matrix webhook {ours['median']*1e3:6.3f} ms, "
          f"ratio of medians {ours['median']/curl['median']:5.2f} (goal <= 1.5)")
PY
if [ -n "$marks" ] && [ -x "$marks" ]; then
  "$marks" --benchmark_format=json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
m = {b["name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]}
one, eight = m["BM_MatrixLimits1MiB"], m["BM_MatrixLimits8MiB"]
print(f"body limit: 1 MiB {one:.2f} ms (goal < 5), 8 MiB {eight:.2f} ms, ratio {eight/one:.1f} (goal <= 10)")'
fi
