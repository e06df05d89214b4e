import http.server, json, sys, time
log = open(sys.argv[1], "a")
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        p = self.path
        log.write(json.dumps({"method": self.command, "path": p,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": body.decode("utf-8", "replace")}) + "\n")
        log.flush()
        status, data, extra = 200, b"ok", {}
        if p.startswith("/fail"): status = 500
        elif p.startswith("/slow/"): time.sleep(float(p.split("/")[2]))
        elif p.startswith("/status/"): status = int(p.split("/")[2])
        elif p.startswith("/files/"): data = ("content of " + p[7:]).encode()
        elif p.startswith("/redirect"):
            status = 302
            extra["Location"] = "http://localhost:%d/files/x.txt" % self.server.server_address[1]
        self.send_response(status)
        for k, v in extra.items(): self.send_header(k, v)
        if status != 204: self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status != 204: self.wfile.write(data)
    do_POST = do_GET = handle_any
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), H).serve_forever()
