#!/bin/sh
# The Matrix client chain from the command line against the loopback homeserver stand-in
# (tests/support/homeserver/homeserver.py over HTTPS with a CA made here), with the login and
# the rooms already in the file-backed store and e2ee and discovery off, so that a send to one
# room is exactly one PUT:
#  1. one notification to one room, timed with hyperfine against curl -X PUT of the same event
#     body to the same path with the same headers (three rounds of 20 runs, medians; goal: ratio
#     at most 1.5);
#  2. one notification to 50 plain rooms: the requests it makes and the wall time per room
#     (three rounds of 2 runs; each request waits out the kind's 500 ms throttle).
# Usage: bench/matrix_client.sh [path/to/tidewing]   (default: build/bench/app/tidewing)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/bench/app/tidewing}
here=$(cd "$(dirname "$0")/.." && pwd)
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
dir=$(mktemp -d)
trap 'kill "$(cat "$dir/server.pid" 2>/dev/null)" 2>/dev/null; rm -rf "$dir"' EXIT

# A CA and the server's certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 \
  -subj /CN=bench-ca >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout "$dir/hs.key" -out "$dir/hs.csr" \
  -subj /CN=127.0.0.1 >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' >"$dir/ext.cnf"
openssl x509 -req -in "$dir/hs.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
  -out "$dir/hs.crt" -days 2 -extfile "$dir/ext.cnf" >/dev/null 2>&1

/usr/bin/python3 "$here/tests/support/homeserver/homeserver.py" "$dir/port" "$dir/hs.crt" \
  "$dir/hs.key" &
echo $! >"$dir/server.pid"
wait_until "the homeserver" test -s "$dir/port"
port=$(cat "$dir/port")
hs="https://127.0.0.1:$port"
ctl() { curl -sS --cacert "$dir/ca.crt" -X "$1" "$hs/_control/$2" ${3:+-d "$3"}; }
export SSL_CERT_FILE="$dir/ca.crt" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home"
mkdir -p "$dir/home"

ctl POST account '{"user":"bot","password":"pw"}' >/dev/null
rooms=""
i=1
while [ $i -le 50 ]; do
  ctl POST room "{\"room_id\":\"!r$i:hs.test\",\"members\":[\"@bot:hs.test\"]}" >/dev/null
  rooms="$rooms/%21r$i:hs.test"
  i=$((i + 1))
done
one="matrixs://bot:pw@127.0.0.1:$port/%21r1:hs.test?e2ee=no&discovery=no"
many="matrixs://bot:pw@127.0.0.1:$port$rooms?e2ee=no&discovery=no"
# The login and the joins, kept in the store.
"$bin" "$one" -b warm -S "$dir/store" >/dev/null
"$bin" "$many" -b warm -S "$dir/store" >/dev/null
token=$(ctl GET state | /usr/bin/python3 -c 'import json,sys; print(next(iter(json.load(sys.stdin)["tokens"])))')
agent=$("$bin" --version 2>/dev/null | head -n1 | cut -d' ' -f1)
agent=${agent:-Tidewing}
# The same event body, path and headers as the program's PUT.
path="/_matrix/client/v3/rooms/%21r1%3Ahs.test/send/m.room.message/1"
body='{"msgtype":"m.text","body":"hi"}'
before=$(ctl GET requests | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
"$bin" "$one" -b hi -S "$dir/store" >/dev/null
ctl GET requests | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)[int(sys.argv[1]):]
print("one room: %d request(s): %s" % (len(r), ", ".join(x["method"] + " " + x["path"] for x in r)))
print("  headers: " + ", ".join(k for k, _ in r[-1]["headers"]))' "$before"

for round in 1 2 3; do
  hyperfine -N --warmup 3 --runs 20 --export-json "$dir/round$round.json" \
    "curl -sS --cacert $dir/ca.crt -X PUT -A $agent -H 'Accept: application/json' -H 'Authorization: Bearer $token' -H 'Content-Type: application/json' -d '$body' $hs$path" \
    "$bin $one -b hi -S $dir/store" >/dev/null
done
/usr/bin/python3 - "$dir" <<'PY'
import json, sys
for n in (1, 2, 3):
    curl, ours = json.load(open(f"{sys.argv[1]}/round{n}.json"))["results"]
    print(f"round {n}: curl -X PUT {curl['median']*1e3:7.3f} ms, tidewing matrix client {ours['median']*1e3:7.3f} ms, "
          f"ratio of medians {ours['median']/curl['median']:5.2f} (goal <= 1.5)")
PY

before=$(ctl GET requests | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
"$bin" "$many" -b hi -S "$dir/store" >/dev/null
ctl GET requests | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)[int(sys.argv[1]):]
puts = sum(1 for x in r if x["method"] == "PUT")
print(f"50 rooms: {len(r)} requests ({puts} PUT)")' "$before"
for round in 1 2 3; do
  hyperfine -N --runs 2 --export-json "$dir/many$round.json" \
    "$bin $many -b hi -S $dir/store" >/dev/null
done
/usr/bin/python3 - "$dir" <<'PY'
import json, sys
for n in (1, 2, 3):
    (ours,) = json.load(open(f"{sys.argv[1]}/many{n}.json"))["results"]
    print(f"round {n}: 50 rooms {ours['median']*1e3:8.1f} ms, {ours['median']*1e3/50:6.2f} ms per room")
PY
