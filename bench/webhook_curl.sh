#!/bin/sh
# The XML and Form webhooks from the command line against a loopback nginx, each timed with
# hyperfine against curl sending the same request in the same run (median ratios; goal <= 1.5):
#   xml://  with a 32 KiB body, against curl posting the same document as application/xml;
#   form:// with a 1 MiB attachment, against curl -F with the same fields and file.
# Usage: bench/webhook_curl.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/release/app/tidewing}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed" >&2; exit 1; }
py=/usr/bin/python3
dir=$(mktemp -d)
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null; rm -rf "$dir"' EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_max_body_size 8m;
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
mkdir -p "$dir/home"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home"

# The 32 KiB body, and the document tidewing writes for it, caught once by a one-shot sink.
$py -c 'import sys; line = "A line of body text for the benchmark.\n"; sys.stdout.write((line * 900)[:32768])' >"$dir/body.txt"
capture=$(free_port)
$py - "$capture" "$dir/doc.xml" "$dir/capture.ready" <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        open(sys.argv[2], "wb").write(self.rfile.read(int(self.headers["Content-Length"])))
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
open(sys.argv[3], "w").write("listening\n")  # it takes one request: no probe may connect first
server.handle_request()
PY
wait_until "the capturing sink" test -s "$dir/capture.ready"
"$bin" "xml://127.0.0.1:$capture/" -t T -b "$(cat "$dir/body.txt")" >/dev/null
wait
head -c 1048576 /dev/urandom >"$dir/file.bin"

hyperfine -N --warmup 5 --runs 40 --export-json "$dir/xml.json" \
  "curl -sS -o /dev/null -A Tidewing -H 'Content-Type: application/xml' --data-binary @$dir/doc.xml http://127.0.0.1:$port/" \
  "$bin xml://127.0.0.1:$port/ -t T -b '$(cat "$dir/body.txt")'" >/dev/null
hyperfine -N --warmup 5 --runs 40 --export-json "$dir/form.json" \
  "curl -sS -o /dev/null -A Tidewing -F version=1.0 -F title=T -F message=hi -F type=info -F file01=@$dir/file.bin http://127.0.0.1:$port/" \
  "$bin form://127.0.0.1:$port/ -t T -b hi --attach $dir/file.bin" >/dev/null
$py - "$dir/xml.json" "$dir/form.json" <<'PY'
import json, sys
for name, path in (("xml, 32 KiB body", sys.argv[1]), ("form, 1 MiB file", sys.argv[2])):
    curl, ours = json.load(open(path))["results"]
    print(f"{name:18} curl {curl['median']*1e3:7.3f} ms  tidewing {ours['median']*1e3:7.3f} ms"
          f"  ratio of medians {ours['median']/curl['median']:5.2f} (goal <= 1.5)")
PY
