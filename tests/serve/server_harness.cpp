/*
 * Starts a server process in a temporary directory and turns curl's output and the server's log
 * into values that tests can compare. The constructor sets the port and the log file that url()
 * and requests() then rely on. A curl call that brings no complete header block leaves status 0.
 */
#include "server_harness.hpp"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "shell.hpp"

namespace tidewing::test {

Reply curl(const std::string& args) {
  const std::string out = command_output("curl -s -i --max-time 20 " + args);
  Reply r;
  std::size_t at = 0;
  // Skip interim answers such as "100 Continue".
  for (;;) {
    const auto end = out.find("\r\n\r\n", at);
    if (end == std::string::npos) return r;
    const std::string block = out.substr(at, end - at);
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::atoi(block.substr(block.find(' ') + 1, 3).c_str());
    at = end + 4;
    if (r.status != 100) {
      r.headers = block;
      for (auto& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      break;
    }
  }
  r.body = out.substr(at);
  return r;
}

Server::Server(std::vector<std::string> settings) {
  std::vector<std::string> argv{"/usr/bin/env", "-C",    dir.path,       tidewing_bin(), "--bind",
                                "127.0.0.1:0",  "serve", "--log-format", "json"};
  argv.insert(argv.end(), settings.begin(), settings.end());
  process = std::make_unique<PortedProcess>(argv, log);
  port = process->port();
  ok = port != 0;
}

std::string Server::url(const std::string& path) const {
  return "'http://127.0.0.1:" + std::to_string(port) + path + "'";
}

std::vector<nlohmann::json> Server::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which
    // is_object() then filters out.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("target", "") == "request") out.push_back(j);
  }
  return out;
}

}  // namespace tidewing::test
