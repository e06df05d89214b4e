// A platform for services whose server is fixed (a host and port the URL cannot change): every
// stream connection goes to one loopback port instead, and the connection the service asked
// for is recorded. Everything else passes through to the real platform.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "http/platform.hpp"

namespace tidewing::test {

class RedirectPlatform : public Platform {
 public:
  RedirectPlatform(PlatformHandle real, std::uint16_t port) : real_(std::move(real)), port_(port) {}

  std::vector<ConnectRequest> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest& request) override {
    return real_->send_http_request(request);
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
  Task<Result<void>> send_datagram(const DatagramRequest& request) override {
    return real_->send_datagram(request);
  }
  Task<Result<CommandOutput>> run_command(const CommandRequest& request) override {
    return real_->run_command(request);
  }
  Task<Result<void>> os_call(const OsCallRequest& request) override {
    return real_->os_call(request);
  }
  Task<Result<FileOutcome>> file_operation(const FileOp& operation) override {
    return real_->file_operation(operation);
  }
  Task<void> sleep(Duration duration) override { return real_->sleep(duration); }
  EnvHandle env_handle() override { return real_->env_handle(); }

 private:
  PlatformHandle real_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::vector<ConnectRequest> connections_;
};

}  // namespace tidewing::test
