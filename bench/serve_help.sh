#!/bin/sh
# Start-up cost of `tidewing serve --help` (the 39 server settings) timed with hyperfine
# against `curl --version` in the same run, printed as a ratio (goal <= 1).
# Usage: bench/serve_help.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
bin=${1:-build/release/app/tidewing}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 20 --runs 300 --export-json "$out" \
  "curl --version" "$bin serve --help" >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
r = {x["command"].split("/")[-1]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["curl --version"]["mean"]
mean = r["tidewing serve --help"]["mean"]
print(f"tidewing serve --help {mean*1e3:7.3f} ms  ratio to curl --version {mean/base:5.2f} (goal <= 1)")
print(f"curl --version        {base*1e3:7.3f} ms")
PY
