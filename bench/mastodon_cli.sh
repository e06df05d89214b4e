#!/bin/sh
# One Mastodon notification from the command line against a loopback nginx location that
# answers "/api/v1/statuses", timed with hyperfine against curl posting the same JSON body with
# the same headers in the same run (three rounds of 20 runs, medians; goal: at most 1.5).
# Usage: bench/mastodon_cli.sh [path/to/tidewing]   (default: build/bench/app/tidewing)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/bench/app/tidewing}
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
  server {
    listen 127.0.0.1:$port;
    location = /api/v1/statuses {
      add_header X-RateLimit-Remaining 299 always;
      add_header X-RateLimit-Reset 2030-01-01T00:00:00.000Z always;
      return 200 '{"id":"1"}';
    }
  }
}
CONF
"$nginx" -c "$dir/nginx.conf" -p "$dir" 2>/dev/null
wait_port "$port" nginx
mkdir -p "$dir/home"
body='{"sensitive":false,"status":"hi","visibility":"unlisted"}'
for round in 1 2 3; do
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" hyperfine -N --warmup 5 --runs 20 \
    --export-json "$dir/round$round.json" \
    "curl -sS -A tidewing -H 'Authorization: Bearer TOKEN' -H 'Content-Type: application/json' -d '$body' http://127.0.0.1:$port/api/v1/statuses" \
    "$bin mastodon://TOKEN@127.0.0.1:$port/?visibility=unlisted -b hi" >/dev/null
done
/usr/bin/python3 - "$dir" <<'PY'
import json, sys
for n in (1, 2, 3):
    curl, ours = json.load(open(f"{sys.argv[1]}/round{n}.json"))["results"]
    print(f"round {n}: curl {curl['median']*1e3:6.3f} ms, tidewing mastodon {ours['median']*1e3:6.3f} ms, "
          f"ratio of medians {ours['median']/curl['median']:5.2f} (goal <= 1.5)")
PY
