// A loopback nginx for the HTTP client's checks: started in a temporary directory with a
// generated configuration, its access log recording the connection serial and request count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/peers.hpp"

namespace tidewing::test {

struct Nginx {
  // `locations` is configuration text placed inside the main server block; `other` inside a
  // second server on `port2` (another origin).
  // With `tls_stem` (stem.crt, stem.key) the second server speaks TLS.
  explicit Nginx(const std::string& locations, const std::string& other = "",
                 const std::string& extra_http = "", const std::string& tls_stem = "");
  ~Nginx();
  bool ready = false;
  TempDir dir;
  std::uint16_t port = 0;
  std::uint16_t port2 = 0;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string base2() const {
    return (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port2);
  }
  bool tls = false;
  // The access log's lines (written per request: "$connection $connection_requests $request").
  std::vector<std::string> log_lines() const;
  std::unique_ptr<Process> proc;
};

}  // namespace tidewing::test
