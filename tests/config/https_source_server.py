import base64, http.server, ssl, sys
cert, key, port_file = sys.argv[1:4]
YAML = b"urls:\n  - probe://yaml-host:\n      tag: remote\n"
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def answer(self, status, ctype, body):
        self.send_response(status)
        if ctype: self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/conf.yml": return self.answer(200, "application/x-yaml", YAML)
        if self.path == "/plain": return self.answer(200, "text/plain", YAML)
        if self.path == "/conf.txt": return self.answer(200, "text/plain", b"a, b=probe://text-host\n")
        if self.path == "/big": return self.answer(200, "text/plain", b"probe://x\n" + b"#" * 131072)
        if self.path == "/agent":
            return self.answer(200, "text/plain", ("probe://" + self.headers.get("User-Agent", "none") + "\n").encode())
        if self.path == "/auth":
            want = "Basic " + base64.b64encode(b"u:p").decode()
            if self.headers.get("Authorization") != want: return self.answer(401, "text/plain", b"no")
            if self.headers.get("X-Extra") != "1": return self.answer(400, "text/plain", b"header")
            return self.answer(200, "text/yaml", YAML)
        if self.path == "/include":
            return self.answer(200, "text/yaml", b"urls: [probe://inc]\ninclude: file:///etc/hostname\n")
        self.answer(404, "text/plain", b"missing")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
import os; os.rename(port_file + ".tmp", port_file)
server.serve_forever()
