#!/usr/bin/env bash
# What reply bodies cost the server: one stateless POST /notify of 48 json:// URLs whose
# loopback upstream answers each request with 200 and a 15 MiB body. A kind that looks only at
# the status keeps a few KiB of each; prints the answer's status, its time and the server's
# peak RSS (goal < 100 MiB).
# Usage: bench/serve_replies.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -euo pipefail
bin=$(realpath "${1:-build/release/app/tidewing}")
source "$(dirname "$0")/serve_common.sh"
py=/usr/bin/python3

$py - "$dir/upstream.port" <<'PY' &
import socket, sys, threading
body = b"x" * (15 * 1024 * 1024)
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(256)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
def serve(c):
    try:
        seen = b""
        while b"\r\n\r\n" not in seen:
            more = c.recv(65536)
            if not more:
                return
            seen += more
        head, _, rest = seen.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(rest) < length:
            rest += c.recv(65536)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except OSError:
        pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
upstream=$!
trap 'kill $upstream 2>/dev/null || true; cleanup' EXIT
wait_until "the upstream" test -s "$dir/upstream.port"
uport=$(cat "$dir/upstream.port")

sport=$(free_port)
(cd "$dir" && exec "$bin" --bind "127.0.0.1:$sport" serve --storage-mode memory \
   --config-dir "$dir/config" >"$dir/out.txt" 2>&1) &
server=$!
wait_until "the server" grep -q "listening on" "$dir/out.txt"

urls=$(for i in $(seq 48); do printf 'json://127.0.0.1:%s/hook%s ' "$uport" "$i"; done)
start=$(date +%s.%N)
code=$(curl -s -o "$dir/answer" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d "{\"body\":\"x\",\"urls\":\"$urls\"}" "http://127.0.0.1:$sport/notify")
end=$(date +%s.%N)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$server/status")
$py -c "print(f'48 replies of 15 MiB: answer $code in {$end - $start:.2f} s, server peak RSS {$peak/1024:.1f} MiB (goal < 100)')"
