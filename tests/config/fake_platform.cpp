/*
 * Stands in for the network and the file system. HTTP answers are looked up by request URL and
 * file contents by path, and each HTTP request and file read is recorded before its lookup, so
 * failed ones can be counted too. Streams, datagrams, commands and OS calls end in an unsupported
 * error, and sleep returns at once. The test services are registrations that share one handler.
 */
#include "fake_platform.hpp"

namespace tidewing::test {

Task<Result<HttpResponse>> ConfigPlatform::send_http_request(const OutgoingRequest& request) {
  requests.push_back(request);
  auto it = answers.find(request.url);
  if (it == answers.end()) co_return std::unexpected(NotifyError::transient("connection refused"));
  co_return it->second;
}
Task<Result<TransportBox>> ConfigPlatform::connect_transport(const ConnectRequest&) {
  co_return std::unexpected(NotifyError::unsupported("streams"));
}
Task<Result<void>> ConfigPlatform::send_datagram(const DatagramRequest&) {
  co_return std::unexpected(NotifyError::unsupported("datagrams"));
}
Task<Result<CommandOutput>> ConfigPlatform::run_command(const CommandRequest&) {
  co_return std::unexpected(NotifyError::unsupported("commands"));
}
Task<Result<void>> ConfigPlatform::os_call(const OsCallRequest&) {
  co_return std::unexpected(NotifyError::unsupported("os calls"));
}
Task<Result<FileOutcome>> ConfigPlatform::file_operation(const FileOp& operation) {
  if (const auto* probe = std::get_if<fileop::Probe>(&operation)) {
    auto it = files.find(probe->path);
    // A missing path is still a successful probe, with an empty outcome; a read of the same path
    // is an error.
    if (it == files.end()) co_return FileOutcome{fileoutcome::Probe{}};
    co_return FileOutcome{fileoutcome::Probe{FileInfo{it->second.size(), true, false}}};
  }
  if (const auto* read = std::get_if<fileop::Read>(&operation)) {
    reads.push_back(read->path);
    auto it = files.find(read->path);
    if (it == files.end()) co_return std::unexpected(NotifyError::service("no such file"));
    std::string bytes = it->second;
    // A limit of 0 means no limit. Otherwise a longer file is cut without an error: limit 4 turns
    // "abcdef" into "abcd".
    if (read->limit && bytes.size() > read->limit) bytes.resize(read->limit);
    co_return FileOutcome{fileoutcome::Bytes{std::move(bytes)}};
  }
  co_return std::unexpected(NotifyError::unsupported("file operation"));
}
Task<void> ConfigPlatform::sleep(Duration) { co_return; }

const CustomServices& test_services() {
  // Built on the first call and shared by all later ones.
  static const CustomServices services = [] {
    CustomServices list;
    auto handler = std::make_shared<const CustomNotify>();
    for (const char* id : {"json", "xml", "probe"}) {
      ServiceDetailsSpec spec;
      spec.id = id;
      spec.name = std::string(id) + " test";
      spec.schemes = {id, std::string(id) + "s"};
      list.push_back(CustomRegistration{make_service_details(std::move(spec)), handler});
    }
    return list;
  }();
  return services;
}

}  // namespace tidewing::test
