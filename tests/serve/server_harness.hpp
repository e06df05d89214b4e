// A `tidewing serve` child on a free loopback port in a temporary directory, and curl calls
// against it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peers.hpp"

namespace tidewing::test {

struct Reply {
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
};

// One curl call: the status, the header block and the body.
Reply curl(const std::string& args);

struct Server {
  TempDir dir;
  std::uint16_t port = 0;
  std::string log = dir.file("server.log");
  std::unique_ptr<PortedProcess> process;
  bool ok = false;

  explicit Server(std::vector<std::string> settings);
  std::string url(const std::string& path) const;
  // The request log's events, parsed.
  std::vector<nlohmann::json> requests() const;
};

}  // namespace tidewing::test
