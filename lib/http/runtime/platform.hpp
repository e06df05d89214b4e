// AsyncPlatform: the one real Platform, running every operation on the runtime's event loop
// (sockets, timers, child processes) and its pool for blocking work (files).
#pragma once

#include <memory>
#include <string>

#include "http/platform.hpp"
#include "http/runtime/runtime.hpp"

namespace tidewing::runtime {

class HttpClient;

inline constexpr std::string_view kUserAgent = "Tidewing/0.2.5";

class AsyncPlatform final : public Platform {
 public:
  explicit AsyncPlatform(Runtime& runtime);
  ~AsyncPlatform() override;

  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest& request) override;
  Task<Result<TransportBox>> connect_transport(const ConnectRequest& request) override;
  Task<Result<void>> send_datagram(const DatagramRequest& request) override;
  Task<Result<CommandOutput>> run_command(const CommandRequest& request) override;
  Task<Result<void>> os_call(const OsCallRequest& request) override;
  Task<Result<FileOutcome>> file_operation(const FileOp& operation) override;
  Task<void> sleep(Duration duration) override;
  EnvHandle env_handle() override;

  const std::string& user_agent() const { return user_agent_; }
  HttpClient& http_client() { return *client_; }

 private:
  RuntimeImpl& rt_;
  std::string user_agent_;
  std::unique_ptr<HttpClient> client_;
};

// The platform the command line and the server build, as the shared handle they pass on.
PlatformHandle new_platform(Runtime& runtime);

}  // namespace tidewing::runtime
