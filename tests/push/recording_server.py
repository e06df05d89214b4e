import base64, http.server, json, os, ssl, sys
tls, statuses, record, port_file, cert, key, bodies = sys.argv[1:8]
bodies = json.load(open(bodies))
statuses = [int(s) for s in statuses.split(",") if s]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": base64.b64encode(body).decode()}
        with open(record, "a") as f: f.write(json.dumps(entry) + "\n")
        status = statuses.pop(0) if statuses else 200
        reply = b'{"code":200}'
        for prefix, text in bodies:
            if self.path.startswith(prefix):
                reply = text.encode()
                break
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    do_GET = do_POST = do_PUT = do_DELETE = handle_any
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if tls == "1":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
