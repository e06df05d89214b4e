#!/bin/sh
# hash_password against Python's hashlib.pbkdf2_hmac with the same parameters (PBKDF2-HMAC-
# SHA256, 1,000,000 rounds, 22-byte salt), then the store benchmarks.
# Usage: bench/serve_store.sh [build dir]   (default: build/bench)
set -eu
dir=${1:-build/bench}
/usr/bin/python3 -c '
import hashlib, time
t = time.perf_counter()
for _ in range(5): hashlib.pbkdf2_hmac("sha256", b"alice:correct horse", b"abcdefghijklmnopqrstuv", 1000000)
print(f"python pbkdf2_hmac: {(time.perf_counter() - t) / 5 * 1e3:.1f} ms per digest")'
"$dir/bench/bench_serve_store"
