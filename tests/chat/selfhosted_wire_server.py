# Answers each path with its next scripted [status, body] (the last one repeats; 200 "{}"
# when unscripted) and logs one JSON object per request: the method, path and headers, the
# body read as a form (parse_qsl), multipart parts (email parser) or JSON, the Basic
# credentials decoded, and whether a Nextcloud Talk bot signature checks out.
import base64, email, email.policy, hashlib, hmac, json, os, ssl, sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port_file, log_file, script, secret, cert, key = sys.argv[1:7]
answers = json.loads(script)
seen = {}
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        path = self.path.split("?")[0]
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()]}
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("application/x-www-form-urlencoded"):
            entry["form"] = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True,
                                                   strict_parsing=True)
        elif ctype.startswith("multipart/form-data"):
            raw = ("Content-Type: " + ctype + "\r\n\r\n").encode() + body
            msg = email.message_from_bytes(raw, policy=email.policy.HTTP)
            entry["parts"] = [{"name": p.get_param("name", header="content-disposition"),
                               "filename": p.get_param("filename", header="content-disposition"),
                               "data": p.get_payload(decode=True).decode()}
                              for p in msg.iter_parts()]
        elif body:
            entry["json"] = json.loads(body)
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            entry["basic"] = base64.b64decode(auth[6:], validate=True).decode()
        random = self.headers.get("X-Nextcloud-Talk-Bot-Random")
        if random is not None:
            message = json.loads(body)["message"]
            want = hmac.new(secret.encode(), (random + message).encode(), hashlib.sha256).hexdigest()
            entry["signature_ok"] = hmac.compare_digest(
                want, self.headers.get("X-Nextcloud-Talk-Bot-Signature", ""))
        with open(log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")
        options = answers.get(path, [[200, "{}"]])
        n = seen.get(path, 0)
        seen[path] = n + 1
        status, text = options[min(n, len(options) - 1)]
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
