// A platform for services whose server is fixed (a host and port the URL cannot change): every
// stream connection goes to one loopback port instead, and the connection the service asked
// for is recorded. Everything else passes through to the real platform.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "support/delegating_platform.hpp"

namespace tidewing::test {

class RedirectPlatform : public DelegatingPlatform {
 public:
  RedirectPlatform(PlatformHandle real, std::uint16_t port)
      : DelegatingPlatform(std::move(real)), port_(port) {}

  std::vector<ConnectRequest> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  Task<Result<TransportBox>> connect_transport(const ConnectRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(request);
    }
    ConnectRequest local = request;
    local.host = "127.0.0.1";
    local.port = port_;
    co_return co_await real_->connect_transport(local);
  }

 private:
  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::vector<ConnectRequest> connections_;
};

}  // namespace tidewing::test
