/*
 * Launches a Python HTTP server as a child process on a free port and reads its log back, one JSON
 * value per non-empty line.
 */
#include "support/post_sink.hpp"

#include <fstream>

#include "support/paths.hpp"

namespace tidewing::test {

PostSink::PostSink(std::uint16_t status) {
  // Without Python no process starts: port() stays 0 and ready() stays false.
  if (!have(kPython)) return;
  port_ = free_port();
  proc_ = std::make_unique<Process>(std::vector<std::string>{
      kPython, source_dir() + "/tests/support/post_sink.py", std::to_string(port_),
      dir_.file("sink.log"), std::to_string(status)});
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
