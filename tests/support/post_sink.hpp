// A loopback HTTP sink for command-line tests: a small Python server that answers every POST
// with a fixed status and records its path, headers (names lower-cased) and JSON body.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peers.hpp"

namespace tidewing::test {

class PostSink {
 public:
  explicit PostSink(std::uint16_t status = 200);
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // Every POST so far: {"path", "headers", "body"}.
  std::vector<nlohmann::json> received() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

}  // namespace tidewing::test
