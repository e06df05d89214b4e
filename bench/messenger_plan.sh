#!/usr/bin/env bash
# The messenger plan benchmarks of bench/messenger_plan.cpp with their goals: Telegram's plan
# per chat (1,000 chats, 4,096-character body; goal under 20 us), WeChat's plan, body and reply
# with a cached token (goal under 20 us), and SOGS signing per room (100 rooms) as a ratio to
# one Ed25519 signature of `openssl speed` in the same run (goal <= 1.3), with PyNaCl and
# hashlib doing the same per room beside it.
# Usage: bench/messenger_plan.sh [build directory with benchmarks, default build/rel]
set -euo pipefail
build=${1:-build/rel}
ed=$(openssl speed -seconds 2 ed25519 2>/dev/null | awk '/Ed25519/ {print $(NF-1)}')
out=$("$build/bench/bench_messenger_plan" --benchmark_format=json 2>/dev/null)
/usr/bin/python3 - "$ed" "$out" <<'PY'
import base64, hashlib, json, os, sys, time
import nacl.signing
signs_per_s = float(sys.argv[1])
marks = {b["name"]: b for b in json.loads(sys.argv[2])["benchmarks"]}
def per_item_us(name):
    b = marks[name]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
tg = per_item_us("BM_TelegramPlanPerChat") / 1000
wc = per_item_us("BM_WeChatCachedTokenNotification")
room = per_item_us("BM_SogsSigningPerRoom") / 100
one = 1e6 / signs_per_s
print(f"Telegram plan: {tg:.2f} us per chat (goal < 20)")
print(f"WeChat cached-token notification: {wc:.2f} us (goal < 20)")
print(f"SOGS signing: {room:.1f} us per room; openssl Ed25519 sign {one:.1f} us; ratio {room/one:.2f} (goal <= 1.3)")
key = nacl.signing.SigningKey(bytes(32))
server, body = bytes(32), json.dumps({"data": "x" * 60, "signature": "y" * 88}).encode()
n = 2000
start = time.perf_counter()
for i in range(n):
    nonce = os.urandom(16)
    text = server + nonce + str(int(time.time())).encode() + b"POST" + f"/room/r{i}/message".encode() + hashlib.blake2b(body).digest()
    base64.b64encode(key.sign(text).signature)
print(f"PyNaCl + hashlib.blake2b per room: {(time.perf_counter() - start) / n * 1e6:.1f} us")
PY
