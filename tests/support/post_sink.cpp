#include "support/post_sink.hpp"

#include <fstream>

#include "support/paths.hpp"

namespace tidewing::test {

namespace {

constexpr const char* kSink = R"(import http.server, json, sys
log = open(sys.argv[2], "a")
status = int(sys.argv[3])
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        log.write(json.dumps({"path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": json.loads(body)}) + "\n")
        log.flush()
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

}  // namespace

PostSink::PostSink(std::uint16_t status) {
  if (!have(kPython)) return;
  write_file(dir_.file("sink.py"), kSink);
  port_ = free_port();
  proc_ = std::make_unique<Process>(std::vector<std::string>{
      kPython, dir_.file("sink.py"), std::to_string(port_), dir_.file("sink.log"),
      std::to_string(status)});
  ready_ = proc_->wait_port(port_);
}

std::vector<nlohmann::json> PostSink::received() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.file("sink.log"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace tidewing::test
