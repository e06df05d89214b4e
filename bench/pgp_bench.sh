#!/usr/bin/env bash
# The OpenPGP benchmarks of bench/pgp_bench.cpp beside their references in the same run:
# signing and encrypting a 10 MiB entity to a cv25519 key against `gpg --batch --sign
# --encrypt` of the same bytes with the same keys (goal: ratio <= 1), and one RSA-4096
# session-key encryption with e = 65537 (goal: under 20 ms) beside Python's pow on the same
# numbers.
# Usage: bench/pgp_bench.sh [build directory with benchmarks, default build/rel]
set -euo pipefail
build=${1:-build/rel}
bin="$build/bench/bench_pgp_bench"
dir=$(mktemp -d)
trap 'gpgconf --homedir "$dir/gnupg" --kill all 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/gnupg"
gpg=(gpg --batch --no-tty --homedir "$dir/gnupg" --pinentry-mode loopback --passphrase '')
"${gpg[@]}" --quick-gen-key 'Bench <bench@example.invalid>' ed25519 sign,cert 0 2>/dev/null
fpr=$("${gpg[@]}" --with-colons --list-keys bench@example.invalid | awk -F: '/^fpr/ {print $10; exit}')
"${gpg[@]}" --quick-add-key "$fpr" cv25519 encr 0 2>/dev/null
"${gpg[@]}" --armor --export-secret-keys "$fpr" > "$dir/secret.asc"
"${gpg[@]}" --armor --export "$fpr" > "$dir/public.asc"
head -c 7864320 /dev/urandom | base64 -w 76 > "$dir/entity"
truncate -s 10485760 "$dir/entity"
/usr/bin/python3 - "$dir" <<'PY'
import random, sys
rng = random.Random(4096)
n = rng.getrandbits(4096) | (1 << 4095) | 1
m = rng.getrandbits(4000)
open(sys.argv[1] + "/n.hex", "w").write(format(n, "01024x"))
open(sys.argv[1] + "/m.hex", "w").write(format(m, "x").zfill(1024))
PY
start=$(date +%s.%N)
for _ in 1 2 3; do
  "${gpg[@]}" --sign --encrypt -u "$fpr" -r "$fpr" --trust-model always -o - "$dir/entity" > /dev/null
done
end=$(date +%s.%N)
python_us=$(/usr/bin/python3 - "$dir" <<'PY'
import sys, timeit
n = int(open(sys.argv[1] + "/n.hex").read(), 16)
m = int(open(sys.argv[1] + "/m.hex").read(), 16)
runs = 200
print(timeit.timeit(lambda: pow(m, 65537, n), number=runs) / runs * 1e6)
PY
)
out=$(TIDEWING_BENCH_PGP_SECRET="$dir/secret.asc" TIDEWING_BENCH_PGP_PUBLIC="$dir/public.asc" \
      TIDEWING_BENCH_PGP_ENTITY="$dir/entity" TIDEWING_BENCH_RSA_N="$dir/n.hex" \
      TIDEWING_BENCH_RSA_M="$dir/m.hex" "$bin" --benchmark_format=json 2>/dev/null)
/usr/bin/python3 - "$start" "$end" "$python_us" "$out" <<'PY'
import json, sys
gpg_ms = (float(sys.argv[2]) - float(sys.argv[1])) / 3 * 1000
python_us = float(sys.argv[3])
marks = {b["name"]: b for b in json.loads(sys.argv[4])["benchmarks"]}
def ms(name):
    b = marks[name]
    return b["real_time"] / {"ms": 1, "us": 1000, "ns": 1e6}[b["time_unit"]]
ours = ms("BM_SignAndEncrypt10MiB")
print(f"sign and encrypt 10 MiB: ours {ours:.1f} ms, gpg {gpg_ms:.1f} ms, ratio {ours/gpg_ms:.2f} (goal <= 1)")
print(f"RSA-4096 session key (e = 65537): {ms('BM_RsaSessionKey4096'):.2f} ms (goal < 20 ms); "
      f"our pow alone {ms('BM_ModPow4096'):.2f} ms; Python pow {python_us/1000:.3f} ms")
PY
