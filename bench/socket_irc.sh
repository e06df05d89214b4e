#!/bin/sh
# Wall time of one IRC notification with one channel join, from the command line against a
# loopback ngircd (hyperfine, median of 20 runs).
# Usage: bench/socket_irc.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/release/app/tidewing}
for tool in hyperfine ngircd; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/ngircd.conf" <<CONF
[Global]
Name = bench.test
Info = bench
AdminInfo1 = bench
AdminInfo2 = bench
AdminEMail = root@localhost
Listen = 127.0.0.1
Ports = $port
MotdPhrase = bench
PidFile = $dir/ngircd.pid
[Options]
DNS = no
Ident = no
PAM = no
CONF
ngircd -n -f "$dir/ngircd.conf" >"$dir/ngircd.log" 2>&1 &
pid=$!
wait_port "$port" ngircd
mkdir -p "$dir/home"
HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" hyperfine -N --warmup 2 --runs 20 \
  --export-json "$dir/irc.json" "$bin irc://127.0.0.1:$port/%23bench -b hi" >/dev/null
/usr/bin/python3 - "$dir" <<'PY'
import json, sys
(run,) = json.load(open(f"{sys.argv[1]}/irc.json"))["results"]
print(f"one IRC notification with one channel join: median {run['median']*1e3:.1f} ms")
PY
