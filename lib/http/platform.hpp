// The library's one door to the outside world: every network, file, process and timer
// operation of a delivery goes through a Platform. AsyncPlatform (lib/http/runtime) is the
// real one; tests use a recording platform.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "http/request.hpp"
#include "http/transport.hpp"

namespace tidewing {

// A stream connection for a socket-protocol service.
struct ConnectRequest {
  std::string host;                                    // ignored when unix_path is set
  std::optional<std::string> unix_path;                // a leading NUL names an abstract socket
  Duration connect_timeout = std::chrono::seconds(5);  // per address tried
  Duration io_timeout = std::chrono::seconds(30);      // each read, write and TLS handshake
  // The answers the exchange awaits from its peer beyond its handshake and its close: one per
  // channel joined, recipient, acknowledged publish, submitted part. All its waiting on the
  // peer together (reads, writes and TLS handshakes) is bounded by exchange_wait_bound, so a
  // peer that keeps every read busy with a little cannot hold it longer.
  std::size_t answers = 0;
  std::uint16_t port = 0;
  bool tls = false;  // implicit TLS right after connecting
  bool verify_tls = true;
};

// (2 + answers) I/O time-outs: one for the handshake (a greeting, a registration, a login,
// a CONNACK, a bind), one for the close, one per answer awaited.
inline Duration exchange_wait_bound(const ConnectRequest& request) {
  const auto unit = std::max(request.io_timeout, Duration::zero());
  if (unit.count() == 0) return unit;
  const auto fit = static_cast<std::size_t>(Duration::max() / unit);  // rounds that fit
  if (request.answers > fit || fit - request.answers < 2) return Duration::max();
  return unit * static_cast<Duration::rep>(request.answers + 2);
}

struct UdpTarget {
  std::string host;
  std::uint16_t port = 0;
};
struct UnixDatagramTarget {
  std::string path;
};

struct DatagramRequest {
  std::string payload;  // sent as exactly one datagram
  std::variant<UdpTarget, UnixDatagramTarget> target;
};

// An in-process operating-system call; the platform refuses every one without reading it.
struct OsCallRequest {
  std::string operation;
  std::vector<std::string> args;
};

struct CommandFile {
  std::string path;
  std::string contents;
};

struct CommandRequest {
  std::string program;
  std::vector<std::string> args;
  std::vector<CommandFile> files;    // must hold these contents before the program starts
  std::optional<std::string> input;  // standard input; none: the null device
  Duration timeout = std::chrono::seconds(30);
};

struct CommandOutput {
  std::string out;        // standard output
  std::string err;        // standard error
  std::int32_t code = 0;  // exit code; -1 when a signal ended the program
};

namespace fileop {
struct Probe {
  std::string path;
};
struct Read {
  std::string path;
  std::uint64_t limit = 0;   // 0: no limit
  bool follow_links = true;  // false: a symbolic link at the path is refused
};
struct Append {
  std::string path;
  std::string bytes;
};
struct Write {  // atomic replace
  std::string path;
  std::string bytes;
  bool owner_only = false;  // 0600 files, 0700 directories
};
struct CreateDir {
  std::string path;
  bool owner_only = false;
};
struct Remove {
  std::string path;
};
struct Touch {
  std::string path;
};
}  // namespace fileop

using FileOp = std::variant<fileop::Probe, fileop::Read, fileop::Append, fileop::Write,
                            fileop::CreateDir, fileop::Remove, fileop::Touch>;

struct FileInfo {
  std::uint64_t size = 0;
  bool is_file = false;
  bool executable = false;
  bool operator==(const FileInfo&) const = default;
};

namespace fileoutcome {
struct Done {};
struct Probe {
  std::optional<FileInfo> info;  // none when the path does not exist
};
struct Bytes {
  std::string bytes;
};
}  // namespace fileoutcome

using FileOutcome = std::variant<fileoutcome::Done, fileoutcome::Probe, fileoutcome::Bytes>;

// The eight operations, in this order. Arguments are borrowed by the returned task until it
// completes; the caller keeps them alive while it awaits.
class Platform {
 public:
  virtual ~Platform() = default;

  virtual Task<Result<HttpResponse>> send_http_request(const OutgoingRequest& request) = 0;
  virtual Task<Result<TransportBox>> connect_transport(const ConnectRequest& request) = 0;
  virtual Task<Result<void>> send_datagram(const DatagramRequest& request) = 0;
  virtual Task<Result<CommandOutput>> run_command(const CommandRequest& request) = 0;
  // Always fails (Unsupported).
  virtual Task<Result<void>> os_call(const OsCallRequest& request) = 0;
  virtual Task<Result<FileOutcome>> file_operation(const FileOp& operation) = 0;
  virtual Task<void> sleep(Duration duration) = 0;
  virtual EnvHandle env_handle() = 0;
};

using PlatformHandle = std::shared_ptr<Platform>;

}  // namespace tidewing
