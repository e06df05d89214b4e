import email, email.policy, json, ssl, sys, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port_file, log_file, cert, key = sys.argv[1:5]
uploads = [0]
def parts_of(content_type, body):
    msg = email.message_from_bytes(("Content-Type: " + content_type + "\r\n\r\n").encode() + body,
                                   policy=email.policy.HTTP)
    out = []
    for part in msg.iter_parts():
        out.append({"name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_param("filename", header="content-disposition"),
                    "content_type": part.get("Content-Type"),
                    "data": part.get_payload(decode=True).decode("utf-8", "replace")})
    return out
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        path = self.path
        entry = {"method": self.command, "path": path, "headers": list(self.headers.items()),
                 "body": body.decode("utf-8", "replace"), "at": time.time()}
        status, reply = 200, {}
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("multipart/form-data"):
            entry["parts"] = parts_of(ctype, body)
        if ctype.startswith("application/x-www-form-urlencoded"):
            entry["form"] = urllib.parse.parse_qsl(body.decode())
        if path.startswith("/api/v4/teams/name/"):
            reply = {"id": "chan-" + path.rsplit("/", 1)[1]}
        elif path == "/api/v4/files":
            uploads[0] += 1
            status, reply = 201, {"file_infos": [{"id": "file-%d" % uploads[0]}]}
        elif path == "/api/v4/posts":
            status = 201
        elif path == "/api/v1/login":
            reply = {"status": "success", "data": {"authToken": "auth-tok", "userId": "user-1"}}
        with open(log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cert != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
