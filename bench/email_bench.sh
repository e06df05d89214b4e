#!/usr/bin/env bash
# The e-mail figures, each as a ratio to Python doing the same work in the same run:
#  - writing one message with a 10 MiB attachment vs email.generator.BytesGenerator (goal <= 0.3)
#  - one SigV4 signature of a 1 KiB request vs botocore's SigV4Auth.add_auth (goal <= 0.05)
#  - the signed SES form body of a 10 MiB attachment vs email+base64+urlencode+hashlib (<= 0.5)
#  - the SendGrid request body of a 10 MiB attachment vs base64.b64encode + json.dumps (<= 0.5)
#  - 100 messages (30,000-character body, 1 MiB attachment) over one SMTP exchange to aiosmtpd
#    on loopback vs smtplib sending the same 100 message byte strings (goal <= 1.2)
# Usage: bench/email_bench.sh [build directory, default build/bench]
set -euo pipefail
. "$(dirname "$0")/ready.sh"
build=${1:-build/bench}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/bench_email_bench" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$work/ours.json"

/usr/bin/python3 - "$work/ours.json" <<'PY'
import base64, hashlib, hmac, json, sys, time, urllib.parse, datetime
from email.message import EmailMessage
from email.generator import BytesGenerator
from email import policy
import io

ours = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}

def best(fn, n=3):
    times = []
    for _ in range(n):
        t = time.perf_counter(); fn(); times.append(time.perf_counter() - t)
    return sorted(times)[len(times) // 2]

import random
random.seed(1)
data = random.randbytes(10 << 20)  # incompressible, like the C++ side's

def write_message():
    m = EmailMessage(policy=policy.SMTP)
    m["Subject"] = "Nightly backup"; m["From"] = "ops@example.org"; m["To"] = "to@example.org"
    m.set_content("The backup finished.\nSee the attached archive.")
    m.add_attachment(data, maintype="application", subtype="octet-stream", filename="data.bin")
    out = io.BytesIO(); BytesGenerator(out, policy=policy.SMTP).flatten(m)
    return out.getvalue()

py_write = best(write_message)
mine = ours["BM_WriteMessage10MiB"]["real_time"] / 1000
print(f"message with 10 MiB attachment: {mine*1000:.1f} ms, BytesGenerator {py_write*1000:.1f} ms, "
      f"ratio {mine/py_write:.3f} (goal <= 0.3)")

try:
    from unittest import mock
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    body = ("Action=SendRawEmail&RawMessage.Data=" + "A" * (1024 - 36)).encode()
    signer = SigV4Auth(creds, "ses", "us-east-1")
    n = 5000
    def sign_all():
        for _ in range(n):
            r = AWSRequest(method="POST", url="https://email.us-east-1.amazonaws.com/", data=body,
                           headers={"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"})
            signer.add_auth(r)
    per = best(sign_all) / n
    mine = ours["BM_SigV4Sign1KiB"]["real_time"] * 1e-9
    print(f"SigV4 of 1 KiB: {mine*1e6:.2f} us, botocore {per*1e6:.2f} us, ratio {mine/per:.4f} (goal <= 0.05)")
except ImportError:
    print("SigV4: python3-botocore is not installed; no reference")

def ses_body():
    raw = write_message()
    pairs = [("Action", "SendRawEmail"), ("Version", "2010-12-01"),
             ("RawMessage.Data", base64.b64encode(raw).decode()),
             ("Destinations.member.1", "to@example.org"), ("Source", "ops@example.org")]
    encoded = urllib.parse.urlencode(pairs).encode()
    digest = hashlib.sha256(encoded).hexdigest()
    key = hmac.new(b"AWS4secret", b"20240102", hashlib.sha256).digest()
    return hmac.new(key, digest.encode(), hashlib.sha256).hexdigest()

def sendgrid_body():
    obj = {"attachments": [{"content": base64.b64encode(data).decode(), "disposition": "attachment",
                            "filename": "data.bin", "type": "application/octet-stream"}],
           "content": [{"type": "text/html", "value": "The backup finished.\nSee the attached archive."}],
           "from": {"email": "ops@example.org"}, "personalizations": [{"to": [{"email": "to@example.org"}]}],
           "subject": "Nightly backup"}
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()

py_sendgrid = best(sendgrid_body)
mine = ours["BM_SendGridBody10MiB"]["real_time"] / 1000
print(f"SendGrid body, 10 MiB attachment: {mine*1000:.1f} ms, base64+json.dumps {py_sendgrid*1000:.1f} ms, "
      f"ratio {mine/py_sendgrid:.3f} (goal <= 0.5)")

py_ses = best(ses_body)
mine = ours["BM_SesSignedBody10MiB"]["real_time"] / 1000
print(f"SES signed body, 10 MiB attachment: {mine*1000:.1f} ms, Python {py_ses*1000:.1f} ms, "
      f"ratio {mine/py_ses:.3f} (goal <= 0.5)")
PY

# 100 messages over one SMTP exchange against smtplib, to the same aiosmtpd server.
if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  echo "SMTP: python3-aiosmtpd is not installed; no figure"; exit 0
fi
mkdir -p "$work/server"
/usr/bin/python3 "$here/../tests/email/smtp_server.py" "$work/server" plain 2>"$work/server.log" &
server_pid=$!
wait_until "the SMTP server" test -s "$work/server/port"
port=$(cat "$work/server/port")
/usr/bin/python3 -c "import random; random.seed(2); open('$work/attach.bin','wb').write(random.randbytes(1 << 20))"
body=$(/usr/bin/python3 -c "print(('Nightly report line ' * 1500)[:30000])")
targets=""
for i in $(seq 100); do targets="$targets/r$i@example.org"; done
url="mailto://127.0.0.1:$port$targets?from=ops@example.org&mode=insecure"
start=$(date +%s.%N)
"$build/app/tidewing" -t "Report" -b "$body" -a "$work/attach.bin" "$url" >/dev/null
end=$(date +%s.%N)
/usr/bin/python3 - "$work/server/messages.jsonl" "$port" "$start" "$end" <<'PY'
import base64, json, smtplib, sys, time
lines = [json.loads(l) for l in open(sys.argv[1])]
assert len(lines) == 100, len(lines)
msgs = [(l["mail_from"], l["rcpt_tos"], base64.b64decode(l["content"])) for l in lines]
t = time.perf_counter()
s = smtplib.SMTP("127.0.0.1", int(sys.argv[2]))
s.ehlo("localhost")
for sender, rcpts, content in msgs:
    s.sendmail(sender, rcpts, content)
s.quit()
py = time.perf_counter() - t
ours = float(sys.argv[4]) - float(sys.argv[3])
print(f"100 messages over one SMTP exchange: tidewing {ours:.2f} s (whole program run), "
      f"smtplib {py:.2f} s, ratio {ours/py:.2f} (goal <= 1.2)")
PY
