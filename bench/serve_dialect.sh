#!/usr/bin/env bash
# POST /notify of `tidewing serve` under wrk -t2 -c32 on loopback with a 4,000-character Markdown
# body holding a heading, a list, a block quote, a table, strikethrough, links and code spans,
# to a Signal API target (whose host the URL sets and which renders Markdown into its dialect)
# on a location of nginx that answers 200: notifications per second with --worker-count 4 as a
# ratio to --worker-count 1 (goal >= 2; the conversions run on the workers at once).
# Usage: bench/serve_dialect.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -euo pipefail
bin=$(realpath "${1:-build/release/app/tidewing}")
source "$(dirname "$0")/serve_common.sh"
py=/usr/bin/python3

nport=$(free_port)
cat >"$dir/nginx.conf" <<CONF
daemon on; worker_processes 2; pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; location / { return 200 "{}"; } } }
CONF
nginx -p "$dir" -c "$dir/nginx.conf"

# The body of bench/convert_threads.cpp's mixed text.
$py - "$dir/notify.lua" "$nport" <<'PY'
import json, sys
blocks = [
    "## Disk report\n\n",
    "Disk **usage** on `db-1` reached _91%_, ~~80%~~ expected; see [the runbook](https://r.invalid/"
    "disk?host=db-1&level=2) or <https://status.invalid/>.\n\n",
    "- `db-1`: **91%** of 2 TB\n- `db-2`: 64%, ~~growing~~ steady\n  - nested: [graph](https://g.invalid/"
    "d?id=7)\n1. clean `/var/log`\n2. rotate the _archive_\n\n",
    "> The alert fires at 90%.\n> Quiet hours: **none**, see `alert.yml`.\n\n",
    "| host | use | trend |\n|:--|--:|:-:|\n| db-1 | 91% | ~~up~~ |\n| db-2 | 64% | `flat` |\n\n",
]
text, i = "", 0
while len(text) < 4000:
    text += blocks[i % len(blocks)]
    i += 1
body = json.dumps({"body": text[:4000], "title": "t", "format": "markdown",
                   "urls": "signal://127.0.0.1:%s/+15551234567/+15557654321" % sys.argv[2]})
open(sys.argv[1], "w").write('wrk.method = "POST"\nwrk.body = [==[%s]==]\n'
                             'wrk.headers["Content-Type"] = "application/json"\n' % body)
PY

rate_with() {  # worker count
  local sport
  sport=$(free_port)
  (cd "$dir" && exec "$bin" --bind "127.0.0.1:$sport" serve --storage-mode memory --worker-count "$1" \
     >"$dir/out.txt" 2>/dev/null) &
  server=$!
  until grep -q "listening on" "$dir/out.txt" 2>/dev/null; do sleep 0.01; done
  read -r rate p99 errors <<<"$(wrk_line -c32 -s "$dir/notify.lua" "http://127.0.0.1:$sport/notify")"
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  rm -f "$dir/out.txt"
  echo "$rate $p99 $errors"
}
read -r one one_p99 one_err <<<"$(rate_with 1)"
read -r four four_p99 four_err <<<"$(rate_with 4)"
$py -c "
print(f'--worker-count 1: {float($one):.0f}/s, p99 {float($one_p99):.2f} ms, errors $one_err')
print(f'--worker-count 4: {float($four):.0f}/s, p99 {float($four_p99):.2f} ms, errors $four_err')
print(f'ratio {float($four)/float($one):.2f} (goal >= 2)')"
