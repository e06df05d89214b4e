#!/bin/sh
# A whole SAS verification from the command line against the loopback homeserver stand-in
# (tests/support/homeserver/homeserver.py over HTTPS with a CA made here), with a second device
# of the same user (tests/matrix/e2ee_peer.py "sas-homeserver-peer", on python3-olm's
# olm.sas.Sas) answering each of our events at once. Per run, on a fresh store: the wall time
# from our first /sync to our last one (it brings the peer's done, and the verified binding is
# written on its answer), the number of requests in that span, and what is left of the wall
# time after the kind's 500 ms throttle between two requests (the floor: 0.5 s per request
# after the first). Goal: under 2 s.
# Usage: bench/matrix_sas_chain.sh [path/to/tidewing] [runs]   (defaults: build/bench/app/tidewing, 5)
set -eu
. "$(dirname "$0")/ready.sh"
bin=${1:-build/bench/app/tidewing}
runs=${2:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
/usr/bin/python3 -c 'import olm.sas, canonicaljson' 2>/dev/null ||
  { echo "python3-olm and python3-canonicaljson are needed" >&2; exit 1; }
dir=$(mktemp -d)
trap 'kill "$(cat "$dir/server.pid" 2>/dev/null)" 2>/dev/null; rm -rf "$dir"' EXIT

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
url="matrixs://TOKEN1@127.0.0.1:$port/%21p:hs.test?discovery=no&autoverify=yes"

i=1
while [ $i -le "$runs" ]; do
  ctl POST reset '{}' >/dev/null
  ctl POST account '{"user":"bot","password":"pw","token":"TOKEN1"}' >/dev/null
  ctl POST room '{"room_id":"!p:hs.test","members":["@bot:hs.test"]}' >/dev/null
  rm -f "$dir/notes" "$dir/peer-error"
  /usr/bin/python3 "$here/tests/matrix/e2ee_peer.py" "$dir/peer-error" sas-homeserver-peer \
    "$port" "$dir/ca.crt" "@bot:hs.test" PEERDEV DEVCTL good "$dir/notes" &
  peer=$!
  wait_until "the verifying peer" test -s "$dir/notes"
  "$bin" "$url" -b "run $i" -S "$dir/store$i" >"$dir/out" 2>&1 || { cat "$dir/out" >&2; exit 1; }
  wait $peer || { cat "$dir/peer-error" >&2; exit 1; }
  ctl GET requests >"$dir/requests"
  /usr/bin/python3 - "$dir/requests" "$dir/notes" "$dir/out" <<'PY' >>"$dir/results"
import json, sys
requests = json.load(open(sys.argv[1]))
notes = json.load(open(sys.argv[2]))
out = open(sys.argv[3]).read()
assert "done" in notes and "cancel" not in notes, notes
assert "did not complete" not in out, out
times = [r["time"] for r in requests]
syncs = [r["time"] for r in requests if r["path"].endswith("/sync")]
first, last = syncs[0], syncs[-1]
count = sum(1 for t in times if first <= t <= last)
wall = last - first
print(json.dumps({"wall": wall, "requests": count, "over_floor": wall - 0.5 * (count - 1)}))
PY
  i=$((i + 1))
done
/usr/bin/python3 - "$dir/results" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
def span(key, unit=""):
    values = [r[key] for r in rows]
    return f"{min(values):.3f}-{max(values):.3f}{unit}" if unit else f"{min(values)}-{max(values)}"
print(f"{len(rows)} verifications: wall from the first /sync to the verified binding "
      f"{span('wall', ' s')}; requests {span('requests')}; "
      f"beyond the 500 ms throttle floor {span('over_floor', ' s')} (goal: wall under 2 s)")
PY
