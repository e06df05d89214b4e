// The test platform: a Platform that records every operation a delivery asks for, answers
// HTTP requests from a script, keeps files in memory and sleeps on a virtual clock, plus a
// fake environment with a settable clock and deterministic random bytes. Service tests build
// a target from its URL, run a notification through the real engine on it and look at the
// recorded requests.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "core/runner.hpp"
#include "http/platform.hpp"

namespace tidewing::test {

// A fixed clock (2024-01-02T03:04:05Z until moved), random bytes counting up from 0, and a
// table of environment variables.
class FakeEnv : public Env {
 public:
  static constexpr std::int64_t kStartSeconds = 1704164645;

  FakeEnv();
  std::string debug() const override { return "FakeEnv"; }
  SystemTime now() const override;
  void fill_random(std::span<std::uint8_t> out) const override;
  std::optional<std::string> env_var(std::string_view name) const override;

  void set_now(SystemTime now);
  void advance(Duration by);
  void set_var(std::string name, std::string value);

 private:
  mutable std::mutex mutex_;
  SystemTime now_;
  mutable std::uint8_t next_random_ = 0;
  std::map<std::string, std::string, std::less<>> vars_;
};

// One request as the platform received it.
struct RecordedRequest {
  OutgoingRequest request;
  MonoTime at;  // virtual monotonic instant it was sent

  HttpMethod method() const { return request.method; }
  const std::string& url() const { return request.url; }
  std::string body() const { return std::string(request.body_view()); }
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; a test failure (and null) when it is not JSON.
  nlohmann::json json() const;
  // The body read as application/x-www-form-urlencoded pairs, in order.
  std::vector<std::pair<std::string, std::string>> form() const;
};

HttpResponse http_response(std::uint16_t status, std::string body = {}, HeaderList headers = {});

class RecordingPlatform : public Platform {
 public:
  using Responder = std::function<Result<HttpResponse>(const OutgoingRequest&)>;
  using Connector = std::function<Result<TransportBox>(const ConnectRequest&)>;

  RecordingPlatform();
  ~RecordingPlatform() override;

  static std::shared_ptr<RecordingPlatform> make() { return std::make_shared<RecordingPlatform>(); }

  // Answers, used in order; when the script is empty, `fallback` answers (by default 200 with
  // an empty body).
  RecordingPlatform& respond(std::uint16_t status, std::string body = {}, HeaderList headers = {});
  RecordingPlatform& respond(Result<HttpResponse> answer);
  RecordingPlatform& respond_json(std::uint16_t status, const nlohmann::json& body);
  RecordingPlatform& fail_send(NotifyError error);
  void set_fallback(Responder responder) { fallback_ = std::move(responder); }

  void push_connector(Connector connector) { connectors_.push_back(std::move(connector)); }
  void push_command_result(Result<CommandOutput> result) {
    command_results_.push_back(std::move(result));
  }
  void push_datagram_result(Result<void> result) { datagram_results_.push_back(std::move(result)); }
  // File operations on paths for which `predicate` holds fail with "{path}: {reason}".
  void fail_files(std::function<bool(const FileOp&)> predicate,
                  std::string reason = "Permission denied");

  // The in-memory file system.
  void put_file(std::string path, std::string bytes);
  std::optional<std::string> file(const std::string& path) const;
  bool has_dir(const std::string& path) const { return dirs_.contains(path); }

  // The virtual monotonic clock that sleeps advance; the delivery code reads it while any
  // recording platform exists.
  static MonoTime virtual_now();
  // Moves the virtual clocks on as a sleep would, without recording a sleep: a scripted answer
  // that stands for a call taking that long (a long poll).
  void advance_clock(Duration by);

  const std::shared_ptr<FakeEnv>& fake_env() const { return env_; }

  // What was asked, in order.
  std::vector<RecordedRequest> requests;
  std::vector<ConnectRequest> connects;
  std::vector<DatagramRequest> datagrams;
  std::vector<CommandRequest> commands;
  std::vector<Duration> sleeps;
  std::vector<FileOp> file_ops;
  std::size_t os_calls = 0;

  // Platform
  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest& request) override;
  Task<Result<TransportBox>> connect_transport(const ConnectRequest& request) override;
  Task<Result<void>> send_datagram(const DatagramRequest& request) override;
  Task<Result<CommandOutput>> run_command(const CommandRequest& request) override;
  Task<Result<void>> os_call(const OsCallRequest& request) override;
  Task<Result<FileOutcome>> file_operation(const FileOp& operation) override;
  Task<void> sleep(Duration duration) override;
  EnvHandle env_handle() override { return env_; }

 private:
  Result<FileOutcome> apply_file(const FileOp& operation);

  std::shared_ptr<FakeEnv> env_;
  std::deque<Result<HttpResponse>> script_;
  Responder fallback_;
  std::deque<Connector> connectors_;
  std::deque<Result<CommandOutput>> command_results_;
  std::deque<Result<void>> datagram_results_;
  std::function<bool(const FileOp&)> failing_files_;
  std::string failing_reason_;
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  MonotonicSource previous_source_;
};

// The path a file operation works on.
std::string file_op_path(const FileOp& operation);

}  // namespace tidewing::test
