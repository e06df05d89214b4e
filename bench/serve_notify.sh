#!/usr/bin/env bash
# POST /notify of `tidewing serve` under wrk -t2 -c32 -d10s on loopback with a small JSON body
# whose target is json://127.0.0.1:PORT/sink, a location of nginx that answers 200, against
# nginx relaying the same request to that location (proxy_pass with upstream keep-alive):
# notifications per second as a ratio to the relay (goal >= 0.5), p99 latency (goal < 20 ms),
# errors (goal 0) and the server's peak RSS. Then POST /notify/KEY through a hash-mode stored
# configuration whose key has a login (the credentials cached after the first request): the
# rate as a ratio to the stateless rate (goal >= 0.8). Last, twelve live streams opened at
# once: the median time to ": connected" (goal < 5 ms).
# Usage: bench/serve_notify.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -euo pipefail
bin=$(realpath "${1:-build/release/app/tidewing}")
source "$(dirname "$0")/serve_common.sh"
py=/usr/bin/python3
post_script() {  # file, body, extra header line (lua)
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = '$2'
wrk.headers["Content-Type"] = "application/json"
$3
LUA
}

nport=$(free_port)
cat >"$dir/nginx.conf" <<CONF
daemon on; worker_processes 1; pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  upstream sink { server 127.0.0.1:$nport; keepalive 32; }
  server { listen 127.0.0.1:$nport;
    location /sink { return 200 "ok"; }
    location /relay { proxy_http_version 1.1; proxy_set_header Connection ""; proxy_pass http://sink/sink; } } }
CONF
nginx -p "$dir" -c "$dir/nginx.conf"

# A hash-mode configuration under the key "bench" with the login u:pw.
secret=bench-secret
$py - "$dir/config" "$secret" "json://127.0.0.1:$nport/sink" <<'PY'
import base64, gzip, hashlib, json, os, sys
root, secret, url = sys.argv[1:4]
h = hashlib.sha224((secret + "bench").encode()).hexdigest()
os.makedirs(os.path.join(root, h[:2]), exist_ok=True)
open(os.path.join(root, h[:2], h[2:] + ".text"), "wb").write(gzip.compress((url + "\n").encode()))
salt = "benchsaltbenchsaltbenc"
digest = base64.b64encode(hashlib.pbkdf2_hmac("sha256", b"u:pw", salt.encode(), 1000000)).decode()
login = {"access": "user", "digest": "pbkdf2_sha256$1000000$%s$%s" % (salt, digest), "username": "u"}
open(os.path.join(root, h[:2], "." + h[2:] + ".lock"), "w").write(json.dumps(login))
PY

sport=$(free_port)
(cd "$dir" && exec "$bin" --bind "127.0.0.1:$sport" serve --storage-mode memory --config-dir "$dir/config" \
   --secret-key "$secret" --auth-required yes --user admin --password admin-pw \
   >"$dir/out.txt" 2>/dev/null) &
server=$!
wait_until "the server" grep -q "listening on" "$dir/out.txt"

body='{"body":"benchmark","title":"t","urls":"json://127.0.0.1:'$nport'/sink"}'
auth=$(printf 'admin:admin-pw' | base64)
post_script "$dir/stateless.lua" "$body" "wrk.headers[\"Authorization\"] = \"Basic $auth\""
post_script "$dir/relay.lua" "$body" ""
user=$(printf 'u:pw' | base64)
post_script "$dir/keyed.lua" '{"body":"benchmark","title":"t"}' "wrk.headers[\"Authorization\"] = \"Basic $user\""
curl -s -o /dev/null -X POST -H "Authorization: Basic $user" -H 'Content-Type: application/json' \
  -d '{"body":"warm"}' "http://127.0.0.1:$sport/notify/bench"

read -r rrate _ _ <<<"$(wrk_line -c32 -s "$dir/relay.lua" "http://127.0.0.1:$nport/relay")"
read -r srate sp99 serr <<<"$(wrk_line -c32 -s "$dir/stateless.lua" "http://127.0.0.1:$sport/notify")"
read -r krate kp99 kerr <<<"$(wrk_line -c32 -s "$dir/keyed.lua" "http://127.0.0.1:$sport/notify/bench")"
peak=$(awk '/VmHWM/ {print $2}' "/proc/$server/status")

streams=$($py - "$sport" "$nport" "$auth" <<'PY'
import json, socket, statistics, sys, threading, time
port, nport, auth = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = json.dumps({"urls": "json://127.0.0.1:%s/sink" % nport, "body": "s"}).encode()
request = (b"POST /notify HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\nAuthorization: Basic " +
           auth.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: " +
           str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
times = []
def one():
    s = socket.create_connection(("127.0.0.1", port))
    start = time.perf_counter()
    s.sendall(request)
    seen = b""
    while b": connected" not in seen:
        more = s.recv(4096)
        if not more: break
        seen += more
    times.append((time.perf_counter() - start) * 1000)
    while s.recv(4096): pass
    s.close()
threads = [threading.Thread(target=one) for _ in range(12)]
for t in threads: t.start()
for t in threads: t.join()
print(f"{statistics.median(times):.2f}")
PY
)

$py -c "
print(f'stateless: {float($srate):.0f}/s, nginx relay {float($rrate):.0f}/s, ratio {float($srate)/float($rrate):.2f} (goal >= 0.5), p99 {float($sp99):.2f} ms (goal < 20), errors $serr, peak RSS {$peak/1024:.1f} MB')
print(f'keyed with a cached login: {float($krate):.0f}/s, ratio to stateless {float($krate)/float($srate):.2f} (goal >= 0.8), p99 {float($kp99):.2f} ms, errors $kerr')
print(f'twelve live streams: median {float($streams):.2f} ms to the first comment (goal < 5)')"
