# Shared by the server benchmarks (sourced): the temporary directory with its clean-up of the
# nginx and server processes, a free loopback port, and one wrk run read into
# "requests/s p99-in-ms errors". WRK_THREADS (default 2) sets wrk's threads, to tell the load
# generator's own limit from the server's.
set -euo pipefail
. "$(dirname "$0")/ready.sh"
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "wrk and nginx are needed" >&2; exit 1; }
dir=$(mktemp -d)
cleanup() {
  kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wrk_line() {  # wrk arguments (connections, script, URL)
  wrk -t${WRK_THREADS:-2} -d${WRK_SECONDS:-10}s --latency "$@" | /usr/bin/python3 -c '
import re, sys
t = sys.stdin.read()
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", t)
ms = float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)]
errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", t))
errors += int((re.search(r"Non-2xx or 3xx responses: (\d+)", t) or [0, 0])[1])
print(rate, ms, errors)'
}
