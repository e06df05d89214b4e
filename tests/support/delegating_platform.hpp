// A Platform that hands every operation to another one: the base of the test platforms that
// change one or two operations of the real platform and pass the rest through.
#pragma once

#include <utility>

#include "http/platform.hpp"

namespace tidewing::test {

class DelegatingPlatform : public Platform {
 public:
  explicit DelegatingPlatform(PlatformHandle real) : real_(std::move(real)) {}

  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest& request) override {
    return real_->send_http_request(request);
  }
  Task<Result<TransportBox>> connect_transport(const ConnectRequest& request) override {
    return real_->connect_transport(request);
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

 protected:
  PlatformHandle real_;
};

}  // namespace tidewing::test
