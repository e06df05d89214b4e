# A loopback SMTP server for the e-mail checks, on aiosmtpd. It records every accepted
# message (envelope, options, the data as received after un-stuffing) and every AUTH attempt
# as JSON lines, and can refuse chosen senders and recipients with 550.
#
#   smtp_server.py DIR MODE [--cert C --key K] [--user U --password P] [--reject-rcpt A]
#                  [--reject-mail A] [--cram]
#
# MODE: starttls (STARTTLS required), tls (TLS from the first byte), both with the certificate
# C and its key K; plain (no TLS, AUTH allowed without it). DIR receives port (written once
# listening), messages.jsonl and auth.jsonl.
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

parser = argparse.ArgumentParser()
parser.add_argument("dir")
parser.add_argument("mode", choices=["starttls", "tls", "plain"])
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--user", default="tester")
parser.add_argument("--password", default="s3cret-pass")
parser.add_argument("--reject-rcpt", action="append", default=[])
parser.add_argument("--reject-mail", action="append", default=[])
parser.add_argument("--cram", action="store_true")
args = parser.parse_args()


def record(name, item):
    with open(os.path.join(args.dir, name), "a") as f:
        f.write(json.dumps(item) + "\n")


class Handler:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address in args.reject_mail:
            return "550 5.1.0 sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in args.reject_rcpt:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record("messages.jsonl", {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "content": base64.b64encode(envelope.original_content).decode(),
            "login": (session.login_data.decode() if isinstance(session.login_data, bytes)
                      else session.login_data),
        })
        return "250 Message accepted"


class CramHandler(Handler):
    async def auth_CRAM__MD5(self, server, argv):
        challenge = b"<1896.697170952@postoffice.example.net>"
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=False)
        user, _, digest = answer.decode().partition(" ")
        expected = hmac.new(args.password.encode(), challenge, hashlib.md5).hexdigest()
        ok = user == args.user and hmac.compare_digest(digest, expected)
        record("auth.jsonl", {"mechanism": "CRAM-MD5", "login": user, "ok": ok})
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user.encode(), b""))


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode()
    ok = login == args.user and auth_data.password.decode() == args.password
    record("auth.jsonl", {"mechanism": mechanism, "login": login, "ok": ok})
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


context = None
if args.mode != "plain":
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
port = free_port()
options = dict(hostname="127.0.0.1", port=port, authenticator=authenticator,
               server_hostname="mail.test")
handler = CramHandler() if args.cram else Handler()
if args.mode == "starttls":
    controller = Controller(handler, tls_context=context, require_starttls=True,
                            auth_require_tls=True, **options)
elif args.mode == "tls":
    controller = Controller(handler, ssl_context=context, auth_require_tls=False, **options)
else:
    controller = Controller(handler, auth_require_tls=False, **options)
controller.start()
with open(os.path.join(args.dir, "port.tmp"), "w") as f:
    f.write(str(port))
os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
try:
    while True:
        time.sleep(3600)
finally:
    controller.stop()
