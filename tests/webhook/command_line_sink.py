import http.server, json, sys
log = open(sys.argv[2], "a")
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        log.write(json.dumps({"method": self.command, "path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": body}) + "\n")
        log.flush()
        status, reply = 200, "{}"
        if self.path.endswith("/Users/AuthenticateByName"):
            reply = json.dumps({"AccessToken": "tok-9", "User": {"Id": "uid-9"}})
        elif self.path.startswith("/Sessions?"):
            reply = json.dumps([{"Id": "s1"}])
        elif self.path.startswith("/Sessions/"):
            status, reply = 204, ""
        elif "/api/message?" in self.path:
            reply = json.dumps({"result": True})
        data = reply.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
