#!/bin/sh
# Start-up cost of the tidewing program: `tidewing --version` and `tidewing services` timed
# with hyperfine against `curl --version` in the same run, printed as ratios.
# Usage: bench/cli_startup.sh [path/to/tidewing]   (default: build/release/app/tidewing)
set -eu
bin=${1:-build/release/app/tidewing}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 20 --runs 300 --export-json "$out" \
  "curl --version" "$bin --version" "$bin services" >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
r = {x["command"].split("/")[-1]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["curl --version"]["mean"]
for name, goal in (("tidewing --version", 1.5), ("tidewing services", 3.0)):
    mean = r[name]["mean"]
    print(f"{name:22} {mean*1e3:7.3f} ms  ratio to curl --version {mean/base:5.2f} (goal <= {goal})")
print(f"{'curl --version':22} {base*1e3:7.3f} ms")
PY
