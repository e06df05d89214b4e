#!/bin/sh
# One MQTT notification from the command line against a loopback mosquitto, timed with
# hyperfine against mosquitto_pub publishing the same message in the same run, at QoS 0 and
# QoS 2 (goal: ratio of medians at most 1.5 each).
# Usage: bench/socket_mqtt.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/release/app/tidewing}
for tool in hyperfine mosquitto mosquitto_pub mosquitto_passwd; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mosquitto_passwd -c -b "$dir/passwd" user pass
printf 'user root\npersistence false\nlistener %s 127.0.0.1\nallow_anonymous false\npassword_file %s\n' \
  "$port" "$dir/passwd" >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
pid=$!
wait_port "$port" mosquitto
mkdir -p "$dir/home"
for qos in 0 2; do
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" hyperfine -N --warmup 5 --runs 30 \
    --export-json "$dir/qos$qos.json" \
    "mosquitto_pub -h 127.0.0.1 -p $port -u user -P pass -t topic -q $qos -m hi" \
    "$bin mqtt://user:pass@127.0.0.1:$port/topic?qos=$qos -b hi" >/dev/null
done
/usr/bin/python3 - "$dir" <<'PY'
import json, sys
for qos in (0, 2):
    pub, ours = json.load(open(f"{sys.argv[1]}/qos{qos}.json"))["results"]
    print(f"QoS {qos}: mosquitto_pub {pub['median']*1e3:6.3f} ms, tidewing {ours['median']*1e3:6.3f} ms, "
          f"ratio of medians {ours['median']/pub['median']:5.2f} (goal <= 1.5)")
PY
