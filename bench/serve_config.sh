#!/usr/bin/env bash
# The configuration endpoints under load on loopback:
# - POST /get/{key} of a settled 4 KiB configuration in hash layout under wrk -t2 -c64 -d10s,
#   as a ratio to GET /status of a second server started with --stateful-mode disabled
#   --storage-mode memory in the same run (goal >= 0.5; a hash-layout server's /status probes
#   the configuration directory on every request, so it is no fair peer);
# - the rate of POST /add/{key} (every write is synced), reported;
# - GET /details?all=yes: the median answer time over 50 requests (goal < 10 ms) and its size.
# Usage: bench/serve_config.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -euo pipefail
. "$(dirname "$0")/ready.sh"
bin=$(realpath "${1:-build/release/app/tidewing}")
command -v wrk >/dev/null || { echo "wrk is needed" >&2; exit 1; }
dir=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_server() {  # port, then settings
  local port=$1; shift
  (cd "$dir" && exec "$bin" --bind "127.0.0.1:$port" serve "$@" >"$dir/out.$port" 2>/dev/null) &
  servers+=($!)
  wait_until "the server on port $port" grep -q "listening on" "$dir/out.$port"
}
wrk_rate() {  # URL, optional lua script
  wrk -t2 -c64 -d${WRK_SECONDS:-10}s ${2:+-s "$2"} "$1" | /usr/bin/python3 -c '
import re, sys
t = sys.stdin.read()
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
bad = int((re.search(r"Non-2xx or 3xx responses: (\d+)", t) or [0, 0])[1])
print(rate, bad)'
}

hash_port=$(free_port)
status_port=$(free_port)
start_server "$hash_port" --stateful-mode hash --config-dir "$dir/cfg" --storage-mode memory
start_server "$status_port" --stateful-mode disabled --storage-mode memory

# A 4 KiB TEXT configuration of service URLs.
/usr/bin/python3 -c '
lines, n = [], 0
while len("\r\n".join(lines)) < 4096 - 40:
    lines.append(f"json://localhost:8080/path/{n:04d}?tag=bench"); n += 1
open("'"$dir"'/config.txt", "w").write("\r\n".join(lines)[:4096])'
curl -sf -X POST --data-urlencode "config@$dir/config.txt" "http://127.0.0.1:$hash_port/add/bench" >/dev/null
sleep 2.5  # settled: the cache answers once the file is two seconds old

cat >"$dir/get.lua" <<'LUA'
wrk.method = "POST"
LUA
cat >"$dir/add.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"urls": "json://localhost/a json://localhost/b"}'
LUA

read -r get_rate get_bad <<<"$(wrk_rate "http://127.0.0.1:$hash_port/get/bench" "$dir/get.lua")"
read -r status_rate _ <<<"$(wrk_rate "http://127.0.0.1:$status_port/status")"
read -r add_rate add_bad <<<"$(wrk_rate "http://127.0.0.1:$hash_port/add/written" "$dir/add.lua")"

times=()
for _ in $(seq 50); do
  times+=("$(curl -s -o "$dir/details.json" -w '%{time_total}' "http://127.0.0.1:$status_port/details?all=yes")")
done
size=$(stat -c %s "$dir/details.json")
/usr/bin/python3 -c "
import statistics
t = sorted(float(x) * 1000 for x in '${times[*]}'.split())
print(f'POST /get/{{key}} {float($get_rate):.0f}/s (non-2xx $get_bad), GET /status {float($status_rate):.0f}/s, ratio {float($get_rate)/float($status_rate):.2f} (goal >= 0.5)')
print(f'POST /add/{{key}} {float($add_rate):.0f}/s (non-2xx $add_bad)')
print(f'GET /details?all=yes median {statistics.median(t):.2f} ms (goal < 10), max {t[-1]:.2f} ms, {$size} bytes')"
