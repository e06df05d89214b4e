#!/bin/sh
# A GoAlert notification to two integration keys (two requests) from the command line against a
# loopback nginx, timed with hyperfine against one curl invocation posting the same two bodies
# with the same headers in the same run (median ratio; goal <= 1.5).
# Usage: bench/alert_goalert.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/release/app/tidewing}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed" >&2; exit 1; }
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
  server { listen 127.0.0.1:$port; location / { return 202 ""; } }
}
CONF
"$nginx" -c "$dir/nginx.conf" -p "$dir" 2>/dev/null
wait_port "$port" nginx
mkdir -p "$dir/home"
key1=0a1b2c3d-0000-1111-2222-333344445555
key2=ffffffff-eeee-dddd-cccc-bbbbbbbbbbbb
url="http://127.0.0.1:$port/api/v2/generic/incoming"
body='{"details":"hi","summary":"hi"}'
curl_cmd="curl -sS -o /dev/null -A Tidewing -H 'Content-Type: application/json' -H 'Authorization: Bearer $key1' -d '$body' $url --next -sS -o /dev/null -A Tidewing -H 'Content-Type: application/json' -H 'Authorization: Bearer $key2' -d '$body' $url"
HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" hyperfine -N --warmup 5 --runs 60 \
  --export-json "$dir/out.json" "$curl_cmd" "$bin goalert://127.0.0.1:$port/$key1/$key2 -b hi" >/dev/null
/usr/bin/python3 - "$dir/out.json" <<'PY'
import json, sys
curl, ours = json.load(open(sys.argv[1]))["results"]
print(f"curl (two posts)      {curl['median']*1e3:7.3f} ms")
print(f"tidewing goalert      {ours['median']*1e3:7.3f} ms  ratio of medians {ours['median']/curl['median']:5.2f} (goal <= 1.5)")
PY
