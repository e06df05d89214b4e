# A loopback HTTP sink: records every request as one JSON line of LOG, {"method", "path",
# "headers" (names lower-cased), "body" (text)}, and answers as OPTIONS, a JSON object, says:
#   status, reply, headers   the answer (200, an empty body, no further headers);
#   routes                   [{"path", "status", "reply", "headers", "delay"}]: the first whose
#                            "path" pattern matches the start of the request path answers
#                            instead, after "delay" seconds; in its texts "\1" is a group of
#                            the match and "{port}" the sink's port;
#   json_body                records the body parsed as JSON;
#   header_case              records the header names as they were sent;
#   concurrent               HTTP/1.1 and a thread per connection (one at a time otherwise).
# Binds a free loopback port and prints it.
# Usage: http_sink.py LOG [OPTIONS]
import http.server, json, re, sys, threading, time

log = open(sys.argv[1], "a")
options = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
routes = [(re.compile(r["path"]), r) for r in options.get("routes", [])]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    if options.get("concurrent"):
        protocol_version = "HTTP/1.1"

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        headers = {(k if options.get("header_case") else k.lower()): v
                   for k, v in self.headers.items()}
        body = json.loads(body) if options.get("json_body") else body.decode("utf-8", "replace")
        with lock:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": headers, "body": body}) + "\n")
            log.flush()
        status, reply, extra = options.get("status", 200), options.get("reply", ""), {}
        extra.update(options.get("headers", {}))
        for pattern, route in routes:
            match = pattern.match(self.path)
            if not match:
                continue
            fill = lambda text: match.expand(str(text)).replace(
                "{port}", str(self.server.server_address[1]))
            status = int(fill(route.get("status", status)))
            reply = fill(route.get("reply", reply))
            extra.update({k: fill(v) for k, v in route.get("headers", {}).items()})
            time.sleep(float(fill(route.get("delay", 0))))
            break
        data = reply.encode()
        self.send_response(int(status))
        for k, v in extra.items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer

    def log_message(self, *args):
        pass


server_type = http.server.ThreadingHTTPServer if options.get("concurrent") else http.server.HTTPServer
server = server_type(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
