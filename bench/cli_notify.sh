#!/bin/sh
# One notification from the command line against a loopback nginx, timed with hyperfine against
# curl posting the same JSON body in the same run (three rounds of 20 runs each, medians), plus
# the peak RSS of one notification.
# Usage: bench/cli_notify.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/release/app/tidewing}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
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
  server { listen 127.0.0.1:$port; location / { return 200 ""; } }
}
CONF
"$nginx" -c "$dir/nginx.conf" -p "$dir" 2>/dev/null
wait_port "$port" nginx
url="http://127.0.0.1:$port/"
# The program runs with an empty home so that no configuration of the machine's user is read.
mkdir -p "$dir/home"
for round in 1 2 3; do
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" hyperfine -N --warmup 5 --runs 20 \
    --export-json "$dir/round$round.json" \
    "curl -sS -H 'Content-Type: application/json' -d '{\"message\":\"hi\"}' $url" \
    "$bin json://127.0.0.1:$port/ -b hi" >/dev/null
done
rss=$(HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" /usr/bin/time -f %M "$bin" "json://127.0.0.1:$port/" -b hi 2>&1 >/dev/null | tail -1)
/usr/bin/python3 - "$dir" "$rss" <<'PY'
import json, sys
for n in (1, 2, 3):
    curl, ours = json.load(open(f"{sys.argv[1]}/round{n}.json"))["results"]
    print(f"round {n}: curl {curl['median']*1e3:6.3f} ms, tidewing notify {ours['median']*1e3:6.3f} ms, "
          f"ratio of medians {ours['median']/curl['median']:5.2f} (goal <= 1.0)")
print(f"peak RSS of one notification: {int(sys.argv[2])/1024:.1f} MB (goal < 10 MB)")
PY
