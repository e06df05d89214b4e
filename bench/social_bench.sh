#!/usr/bin/env bash
# The social-service figures:
#  - one OAuth 1.0a signature of a URL with ten query pairs, as a ratio to python3-oauthlib
#    signing the same request in the same run (goal <= 0.05)
#  - a Twitter direct-message notification to 1,000 uncached names with four images on the
#    recording platform (goal: under 50 ms), with the peak RSS
#  - Mastodon's status text of Markdown bodies of 1 MiB and 8 MiB holding many mentions and
#    hashtags (goal: 8 MiB at most 10 times 1 MiB)
# Usage: bench/social_bench.sh [build directory, default build/bench]
set -euo pipefail
build=${1:-build/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/bench_social_bench" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$work/ours.json"

/usr/bin/python3 - "$work/ours.json" <<'PY'
import json, sys, timeit
from oauthlib.oauth1 import Client

ours = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
url = ("https://api.twitter.com/2/users/by?usernames=alice,bob&user.fields=id,name&expansions=pinned"
       "&tweet.fields=created_at&max_results=100&a=1&b=x%20y&c=%7E&d=&pagination_token=abc")
client = Client("xvz1evFS4wEEPTGEFPHBog", client_secret="kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                resource_owner_key="370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                resource_owner_secret="LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE")
n = 2000
py = sorted(timeit.repeat(lambda: client.sign(url, "GET"), number=n, repeat=3))[1] / n
sign = ours["BM_OAuth1Sign10Pairs"]
mine = sign["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[sign["time_unit"]]
print(f"OAuth 1.0a signature, ten query pairs: {mine*1e6:.2f} us ({1/mine:,.0f}/s), "
      f"oauthlib {py*1e6:.1f} us: ratio {mine/py:.3f} (goal <= 0.05)")
dm = ours["BM_TwitterDm1000Names4Images"]
print(f"Twitter DM to 1,000 uncached names with 4 images: {dm['real_time']:.1f} {dm['time_unit']} "
      f"({dm['requests']:.0f} requests, peak RSS {dm['peak_rss_MiB']:.0f} MiB) (goal < 50 ms)")
one, eight = ours["BM_MastodonStatusText/1"], ours["BM_MastodonStatusText/8"]
print(f"Mastodon status text: 1 MiB {one['real_time']:.1f} {one['time_unit']} ({one['items']:.0f} items), "
      f"8 MiB {eight['real_time']:.1f} {eight['time_unit']} ({eight['items']:.0f} items): "
      f"ratio {eight['real_time']/one['real_time']:.2f} (goal <= 10)")
PY
