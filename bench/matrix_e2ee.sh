#!/usr/bin/env bash
# The end-to-end encryption benchmarks of bench/matrix_e2ee.cpp beside their peers in the same
# run: Megolm encryption of a 32 KiB event against olm.OutboundGroupSession.encrypt of the same
# text (goal: ratio <= 1); sharing a room key to 100 devices against python3-olm making 100
# outbound sessions and encrypting the same plaintext (goal: ratio <= 1); AES-256-CTR of a
# 16 MiB attachment against `openssl enc -aes-256-ctr` on the same file (goal: >= 0.5 of its
# throughput). Each figure twice: on the pure functions and through the whole client chain
# (notifier, engine and Matrix steps on an in-memory homeserver; the chain's text send also
# writes the sealed session back, its share also checks the 100 device keys, and its
# attachment send also makes the text event and the upload and media events).
# Usage: bench/matrix_e2ee.sh [build directory with benchmarks, default build/bench]
set -euo pipefail
build=${1:-build/bench}
bin="$build/bench/bench_matrix_e2ee"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
out=$("$bin" --benchmark_format=json --benchmark_min_time=1 2>/dev/null)
/usr/bin/python3 - "$dir" "$out" <<'PY'
import json, os, subprocess, sys, time, timeit
import olm

work, ours = sys.argv[1], {b["name"]: b for b in json.loads(sys.argv[2])["benchmarks"]}
def ms(name):
    b = ours[name]
    return b["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1000  # ms

# Megolm: the same plaintext text as the benchmark's event.
event = {"type": "m.room.message", "content": {"msgtype": "m.text", "body": "x" * 32768},
         "room_id": "!bench:example.org"}
text = json.dumps(event, separators=(",", ":"), sort_keys=True)
group = olm.OutboundGroupSession()
peer = best(lambda: group.encrypt(text), 200)
print(f"Megolm 32 KiB: ours {ms('BM_MegolmEncrypt32k')*1000:.0f} us, python3-olm "
      f"{peer*1000:.0f} us, ratio {ms('BM_MegolmEncrypt32k')/peer:.2f} (goal <= 1)")
print(f"  through the chain (one encrypted send): {ms('BM_ChainEncryptedText32k')*1000:.0f} us, "
      f"ratio {ms('BM_ChainEncryptedText32k')/peer:.2f}")

# Room key to 100 devices: 100 outbound sessions, one pre-key message each.
sender = olm.Account()
devices = []
for i in range(100):
    account = olm.Account()
    account.generate_one_time_keys(1)
    otk = next(iter(account.one_time_keys["curve25519"].values()))
    devices.append((account.identity_keys["curve25519"], account.identity_keys["ed25519"], otk, i))
room_key = {"algorithm": "m.megolm.v1.aes-sha2", "room_id": "!bench:example.org",
            "session_id": group.id, "session_key": group.session_key}
def share():
    for curve, ed, otk, i in devices:
        plain = json.dumps({"type": "m.room_key", "content": room_key,
                            "sender": "@bot:example.org", "recipient": f"@user{i % 10}:example.org",
                            "recipient_keys": {"ed25519": ed},
                            "keys": {"ed25519": sender.identity_keys["ed25519"]}},
                           separators=(",", ":"), sort_keys=True)
        olm.OutboundSession(sender, curve, otk).encrypt(plain)
peer = best(share, 5)
print(f"Room key to 100 devices: ours {ms('BM_ShareRoomKey100'):.2f} ms, python3-olm "
      f"{peer:.2f} ms, ratio {ms('BM_ShareRoomKey100')/peer:.2f} (goal <= 1)")
print(f"  through the chain (first send to the room): {ms('BM_ChainShareRoomKey100'):.2f} ms, "
      f"ratio {ms('BM_ChainShareRoomKey100')/peer:.2f}")

# AES-256-CTR over 16 MiB: the same bytes in a file for openssl.
path = os.path.join(work, "attachment")
with open(path, "wb") as f:
    f.write(bytes(i * 131 % 251 for i in range(16 * 1024 * 1024)))
cmd = ["openssl", "enc", "-aes-256-ctr", "-K", "6b" * 32, "-iv", "62" * 8 + "00" * 8,
       "-in", path, "-out", os.devnull]
runs = []
for _ in range(7):
    start = time.perf_counter()
    subprocess.run(cmd, check=True)
    runs.append(time.perf_counter() - start)
openssl_mbps = 16 * 1024 * 1024 / min(runs) / 1e6
ctr = ours["BM_AttachmentCtr16M"]["bytes_per_second"] / 1e6
whole = ours["BM_EncryptAttachment16M"]["bytes_per_second"] / 1e6
print(f"AES-256-CTR 16 MiB: ours {ctr:.0f} MB/s, openssl enc {openssl_mbps:.0f} MB/s, "
      f"ratio {ctr/openssl_mbps:.2f} (goal >= 0.5); whole attachment step (with SHA-256) "
      f"{whole:.0f} MB/s, ratio {whole/openssl_mbps:.2f}")
chain = ours["BM_ChainEncryptedAttachment16M"]["bytes_per_second"] / 1e6
print(f"  through the chain (send with the attachment): {chain:.0f} MB/s, "
      f"ratio {chain/openssl_mbps:.2f}")
PY
