import http.client, http.server, json, sys
port, relay, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("POST", "/notify", json.dumps({"urls": target, "body": "b"}),
                  {"Accept": "text/event-stream", "Content-Type": "application/json"})
        r = c.getresponse()
        self.send_response(r.status)
        self.send_header("Content-Type", r.getheader("Content-Type"))
        self.send_header("Connection", "close")
        self.end_headers()
        while True:
            data = r.read1(65536)
            if not data: break
            self.wfile.write(data)
            self.wfile.flush()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", relay), H).serve_forever()
