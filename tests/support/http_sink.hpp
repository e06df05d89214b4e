// A loopback HTTP sink for the tests that run the built program: tests/support/http_sink.py,
// which records every request and answers as its options say (see there), started on a port
// it binds itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peers.hpp"

namespace tidewing::test {

class HttpSink {
 public:
  // `options` as http_sink.py reads them, e.g. {{"status", 202}}.
  explicit HttpSink(const nlohmann::json& options = nlohmann::json::object());
  explicit HttpSink(nlohmann::json::initializer_list_t options)
      : HttpSink(nlohmann::json(options)) {}
  bool ready() const { return port() != 0; }
  std::uint16_t port() const { return proc_ ? proc_->port() : 0; }
  // Every request so far: {"method", "path", "headers", "body"}.
  std::vector<nlohmann::json> requests() const;
  void clear() const;

 private:
  TempDir dir_;
  std::unique_ptr<PortedProcess> proc_;
};

}  // namespace tidewing::test
