#!/bin/sh
# Two local deliveries timed with hyperfine, each against a reference tool making the same
# call to the same peer in the same run (median ratios; goal <= 1.5 each):
#  - `tidewing dbus://` against `gdbus call --session` calling Notify on a mock notification
#    daemon (python3-dbusmock) on a private dbus-daemon;
#  - `tidewing rsyslog://127.0.0.1:PORT -b hi` against `logger --udp` to a loopback rsyslogd.
# Usage: bench/local_dbus_syslog.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/release/app/tidewing}
for tool in hyperfine dbus-daemon gdbus rsyslogd logger; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
dir=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null; done; rm -rf "$dir"' EXIT
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

address="unix:path=$dir/bus"
dbus-daemon --session --nofork --address="$address" >/dev/null 2>&1 &
pids="$pids $!"
wait_until dbus-daemon test -S "$dir/bus"
DBUS_SESSION_BUS_ADDRESS="$address" /usr/bin/python3 -m dbusmock --template notification_daemon >/dev/null 2>&1 &
pids="$pids $!"
wait_until "the mock notification daemon" env DBUS_SESSION_BUS_ADDRESS="$address" gdbus introspect \
  --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications

port=$(free_port)
cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="$port")
*.* action(type="omfile" file="$dir/syslog.out")
CONF
rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >/dev/null 2>&1 &
pids="$pids $!"
# UDP has no connection to wait for: rsyslogd is ready once a probe line reaches its file.
wait_until rsyslogd sh -c 'logger --udp --server 127.0.0.1 --port "$1" ready && [ -s "$2" ]' _ \
  "$port" "$dir/syslog.out"

mkdir -p "$dir/home"
gdbus_cmd="gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications --method org.freedesktop.Notifications.Notify Tidewing 0 '' hi '' '[]' \"{'urgency': <byte 1>}\" 13000"
export DBUS_SESSION_BUS_ADDRESS="$address" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" XDG_RUNTIME_DIR="$dir/home"
hyperfine -N --warmup 5 --runs 60 --export-json "$dir/dbus.json" \
  "$gdbus_cmd" "$bin dbus://?image=no -b hi" >/dev/null
hyperfine -N --warmup 5 --runs 60 --export-json "$dir/syslog.json" \
  "logger --udp --server 127.0.0.1 --port $port hi" "$bin rsyslog://127.0.0.1:$port -b hi" >/dev/null
/usr/bin/python3 - "$dir/dbus.json" "$dir/syslog.json" <<'PY'
import json, sys
names = [("gdbus call", "tidewing dbus://"), ("logger --udp", "tidewing rsyslog://")]
for path, (ref_name, our_name) in zip(sys.argv[1:], names):
    ref, ours = json.load(open(path))["results"]
    print(f"{ref_name:22} {ref['median']*1e3:7.3f} ms")
    print(f"{our_name:22} {ours['median']*1e3:7.3f} ms  ratio of medians {ours['median']/ref['median']:5.2f} (goal <= 1.5)")
PY
