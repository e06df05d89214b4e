// A platform for the loader tests: files in memory, scripted HTTP answers, recorded requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/registry.hpp"
#include "http/platform.hpp"

namespace tidewing::test {

class ConfigPlatform : public Platform {
 public:
  std::map<std::string, std::string> files;
  std::map<std::string, Result<HttpResponse>> answers;  // by request URL
  std::vector<OutgoingRequest> requests;
  std::vector<std::string> reads;  // paths read, in order

  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest& request) override;
  Task<Result<TransportBox>> connect_transport(const ConnectRequest&) override;
  Task<Result<void>> send_datagram(const DatagramRequest&) override;
  Task<Result<CommandOutput>> run_command(const CommandRequest&) override;
  Task<Result<void>> os_call(const OsCallRequest&) override;
  Task<Result<FileOutcome>> file_operation(const FileOp& operation) override;
  Task<void> sleep(Duration) override;
  EnvHandle env_handle() override { return system_env(); }
};

// Run-time services "json", "xml" and "probe" (each also with an "s" schema) so that entries
// have kinds to load into; "probe" is never a built-in kind, so its targets are always ours.
const CustomServices& test_services();

}  // namespace tidewing::test
