#!/usr/bin/env bash
# Large tag lists and tag groups, from the command line and through the server, on loopback:
# - tags: one TEXT line "t0,t1,... = json://127.0.0.1:9/x", 50,000 tags (340 KB) for the
#   server and 18,000 tags (115 KB, below the command line's 128 KiB file limit) for `-c`;
# - chain: 5,000 groups "g0 = g1", "g1 = g2" ... and one entry tagged g5000, selected by g0;
# - fan: 1,000 chained groups and entries tagged g1000 up to the size limit, whose groups
#   would give more tags than a document may hold: refused at once.
# Each is timed and its peak memory read beside the peer, a one-line configuration handled the
# same way in the same run (`tidewing -d -c`, a fresh server per shape answering `POST /add`
# and `POST /notify/KEY`). Goals: every shape under 0.5 s and 50 MiB.
# Usage: bench/config_tags.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -euo pipefail
. "$(dirname "$0")/ready.sh"
bin=$(realpath "${1:-build/release/app/tidewing}")
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
dir=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

/usr/bin/python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
url = "json://127.0.0.1:9/x"
def tags(n): return ",".join(f"t{i}" for i in range(n)) + f" = {url}\n"
def chain(n, last): return "".join(f"g{i} = g{i+1}\n" for i in range(n)) + last
fan = chain(1000, "")
while len(fan) < 500 * 1024: fan += f"g1000={url}\n"
shapes = {"peer": (f"t0 = {url}\n", "t0"), "tags": (tags(50000), "t49999"),
          "chain": (chain(5000, f"g5000 = {url}\n"), "g0"), "fan": (fan, "g0")}
for name, (text, tag) in shapes.items():
    json.dump({"config": text, "format": "text"}, open(f"{d}/{name}.json", "w"))
    open(f"{d}/{name}.tag", "w").write(tag)
    cli = tags(18000) if name == "tags" else text
    if name == "fan": cli = cli[:127 * 1024].rsplit("\n", 1)[0] + "\n"
    open(f"{d}/{name}.conf", "w").write(cli)
PY

cli() {  # shape: "seconds peak-KiB" of a dry run
  /usr/bin/time -f "%e %M" -o "$dir/time" "$bin" -d -b x -c "$dir/$1.conf" -g "$(cat "$dir/$1.tag")" \
    >/dev/null 2>&1 || true
  tail -n 1 "$dir/time"
}

serve() {  # shape: "add-seconds notify-seconds peak-KiB" of a fresh server
  local port
  port=$(free_port)
  (cd "$dir" && exec "$bin" --bind "127.0.0.1:$port" serve --config-dir "$dir/cfg.$1" \
    --storage-mode memory >"$dir/out.$1" 2>&1) &
  server=$!
  wait_until "the server" grep -q "listening on" "$dir/out.$1"
  local add notify
  add=$(curl -s -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
    --data-binary "@$dir/$1.json" "http://127.0.0.1:$port/add/$1")
  notify=$(curl -s -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
    -d "{\"body\":\"x\",\"tag\":\"$(cat "$dir/$1.tag")\"}" "http://127.0.0.1:$port/notify/$1")
  local peak
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$server/status")
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  echo "$add $notify $peak"
}

read -r peer_cli_s peer_cli_kib <<<"$(cli peer)"
read -r peer_add peer_notify peer_kib <<<"$(serve peer)"
printf "%-6s %-30s %-44s\n" shape "command line: s, MiB, ratio" "server: /add s, /notify s, peak MiB, ratio"
for shape in peer tags chain fan; do
  read -r cs ck <<<"$(cli "$shape")"
  read -r sa sn sk <<<"$(serve "$shape")"
  /usr/bin/python3 - "$shape" "$cs" "$ck" "$sa" "$sn" "$sk" "$peer_cli_s" "$peer_cli_kib" \
    "$peer_add" "$peer_notify" "$peer_kib" <<'PY'
import sys
shape = sys.argv[1]
cs, ck, sa, sn, sk, pcs, pck, pa, pn, pk = map(float, sys.argv[2:])
ok = max(cs, sa, sn) < 0.5 and max(ck, sk) < 50 * 1024
print(f"{shape:6} {cs:5.2f} s {ck/1024:5.1f} MiB x{cs/max(pcs, 0.01):5.1f}        "
      f"{sa:5.2f} s {sn:5.2f} s {sk/1024:5.1f} MiB x{max(sa, sn)/max(pa, pn, 0.01):5.1f}"
      f"   {'ok' if ok else 'OVER GOAL'}")
PY
done
echo "goal: every shape under 0.5 s and 50 MiB (ratios: the shape's time over the one-line peer's, at least 10 ms)"
