# Answers each request with the next scripted answer for its path (the last one repeats) and
# appends {"method", "path", "at"} to the log, one JSON object per line.
import json, ssl, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port_file, log_file, cert, key, script = sys.argv[1:6]
answers = json.loads(script)
seen = {}
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        path = self.path.split("?")[0]
        with open(log_file, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "at": time.time(),
                                "body": body.decode("utf-8", "replace")}) + "\n")
        options = answers.get(path, [[404, {}, ""]])
        n = seen.get(path, 0)
        seen[path] = n + 1
        status, headers, text = options[min(n, len(options) - 1)]
        data = text.encode()
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
