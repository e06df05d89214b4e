#!/bin/sh
# One notification from the command line against a loopback sink, timed with hyperfine against
# curl posting the same JSON in the same run, plus the peak RSS of one notification.
# Usage: bench/cli_notify.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
bin=${1:-build/release/app/tidewing}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
dir=$(mktemp -d)
trap 'kill "$sink" 2>/dev/null; rm -rf "$dir"' EXIT
# A keep-alive HTTP/1.1 sink that answers 200 to every request.
/usr/bin/python3 - "$dir/port" <<'PY' &
import http.server, socketserver, sys
class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = Server(("127.0.0.1", 0), Sink)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
sink=$!
while [ ! -s "$dir/port" ]; do sleep 0.05; done
port=$(cat "$dir/port")
url="http://127.0.0.1:$port/"
hyperfine -N --warmup 20 --runs 200 --export-json "$dir/out.json" \
  "curl -sS -H 'Content-Type: application/json' -d '{\"message\":\"hi\"}' $url" \
  "$bin json://127.0.0.1:$port/ -b hi" >/dev/null
rss=$(/usr/bin/time -f %M "$bin" "json://127.0.0.1:$port/" -b hi 2>&1 >/dev/null | tail -1)
/usr/bin/python3 - "$dir/out.json" "$rss" <<'PY'
import json, sys
curl, ours = json.load(open(sys.argv[1]))["results"]
print(f"curl              {curl['mean']*1e3:7.3f} ms")
print(f"tidewing notify   {ours['mean']*1e3:7.3f} ms  ratio to curl {ours['mean']/curl['mean']:5.2f} (goal <= 1.5)")
print(f"peak RSS of one notification: {int(sys.argv[2])/1024:.1f} MB (goal < 20 MB)")
PY
