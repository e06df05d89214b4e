/*
 * Carries out what delivery code asks of a platform without touching network, disk or real time.
 * An operation is first noted in a public record, then answered from a queue the test filled, or
 * with a default once that queue is empty; file operations work on two in-memory containers
 * instead. Time is a process-wide nanosecond counter that the constructor installs as the
 * monotonic source and the destructor uninstalls. Sleeping moves that counter and the FakeEnv wall
 * clock by the same amount.
 */
#include "support/recording_platform.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/overloaded.hpp"
#include "core/url.hpp"

namespace tidewing::test {

namespace {

// Shared by all platforms in the process and never reset, so virtual time carries over from one
// test to the next. Compare instants with each other, not with a fixed value.
std::atomic<std::int64_t> g_virtual_ns{0};

MonoTime virtual_clock() { return RecordingPlatform::virtual_now(); }

}  // namespace

FakeEnv::FakeEnv() : now_(SystemTime(std::chrono::seconds(kStartSeconds))) {}

SystemTime FakeEnv::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeEnv::fill_random(std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  // The counter runs on across calls and wraps after 255: a fill of 4 bytes gives 0, 1, 2, 3 and a
  // following fill of 2 gives 4, 5.
  for (auto& b : out) b = next_random_++;
}

std::optional<std::string> FakeEnv::env_var(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto found = vars_.find(name);
  if (found == vars_.end()) return std::nullopt;
  return found->second;
}

void FakeEnv::set_now(SystemTime now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

void FakeEnv::advance(Duration by) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<SystemTime::duration>(by);
}

void FakeEnv::set_var(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  vars_[std::move(name)] = std::move(value);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : request.headers)
    if (header_name_equals(key, name)) return value;
  return std::nullopt;
}

nlohmann::json RecordedRequest::json() const {
  // Passing false turns exceptions off, so bad input comes back as a discarded value and can be
  // reported together with the URL.
  auto parsed = nlohmann::json::parse(request.body_view(), nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "body of " << request.url << " is not JSON: " << body();
    return nullptr;
  }
  return parsed;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = request.body_view();
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // With no '&' left, amp is npos and substr takes the whole rest, which is the last pair.
    // Splitting comes before decoding, so an encoded %26 inside a value does not split it.
    const auto part = rest.substr(0, amp);
    // Only the first '=' separates: "a=1&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), "");
    } else {
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

HttpResponse http_response(std::uint16_t status, std::string body, HeaderList headers) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  for (auto& [name, value] : headers) {
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response.headers.emplace_back(std::move(lower), std::move(value));
  }
  return response;
}

std::string file_op_path(const FileOp& operation) {
  return std::visit([](const auto& op) { return op.path; }, operation);
}

// Keeps what set_monotonic_source returned for the destructor to put back. Platforms whose
// lifetimes overlap must therefore be destroyed in reverse order of creation.
RecordingPlatform::RecordingPlatform()
    : env_(std::make_shared<FakeEnv>()), previous_source_(set_monotonic_source(&virtual_clock)) {}

RecordingPlatform::~RecordingPlatform() { set_monotonic_source(previous_source_); }

MonoTime RecordingPlatform::virtual_now() {
  // Counts from one hour, so after a first sleep of 90 seconds it reads 1h 1m 30s. Relaxed
  // ordering is enough because the counter guards no other data.
  return MonoTime(std::chrono::hours(1)) +
         std::chrono::nanoseconds(g_virtual_ns.load(std::memory_order_relaxed));
}

RecordingPlatform& RecordingPlatform::respond(std::uint16_t status, std::string body,
                                              HeaderList headers) {
  return respond(http_response(status, std::move(body), std::move(headers)));
}

RecordingPlatform& RecordingPlatform::respond(Result<HttpResponse> answer) {
  // The other respond helpers and fail_send end up here, so answers and failures share one queue
  // and keep the order of the calls.
  script_.push_back(std::move(answer));
  return *this;
}

RecordingPlatform& RecordingPlatform::respond_json(std::uint16_t status,
                                                   const nlohmann::json& body) {
  // The header name ends up as "content-type", since http_response lower-cases it.
  return respond(status, body.dump(), {{"Content-Type", "application/json"}});
}

RecordingPlatform& RecordingPlatform::fail_send(NotifyError error) {
  // This is a failed send with no HTTP response at all, unlike respond() with an error status.
  return respond(Result<HttpResponse>(std::unexpect, std::move(error)));
}

void RecordingPlatform::fail_files(std::function<bool(const FileOp&)> predicate,
                                   std::string reason) {
  // A second call replaces the first predicate, and an empty function switches the failures off.
  failing_files_ = std::move(predicate);
  failing_reason_ = std::move(reason);
}

void RecordingPlatform::put_file(std::string path, std::string bytes) {
  files_[std::move(path)] = std::move(bytes);
}

std::optional<std::string> RecordingPlatform::file(const std::string& path) const {
  const auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

Task<Result<HttpResponse>> RecordingPlatform::send_http_request(const OutgoingRequest& request) {
  // Recorded before an answer is chosen, so requests that fail are listed too.
  requests.push_back(RecordedRequest{request, virtual_now()});
  if (!script_.empty()) {
    auto answer = std::move(script_.front());
    script_.pop_front();
    co_return answer;
  }
  if (fallback_) co_return fallback_(request);
  co_return http_response(200);
}

Task<Result<TransportBox>> RecordingPlatform::connect_transport(const ConnectRequest& request) {
  connects.push_back(request);
  // Unlike HTTP requests, which succeed by default, a connection without a queued connector is
  // refused.
  if (connectors_.empty())
    co_return Result<TransportBox>(
        std::unexpect, NotifyError::transient(
                           fmt::format("{}:{}: Connection refused", request.host, request.port)));
  // Taken off the queue before it runs, so one connector serves one connection and may itself
  // queue the next.
  auto connector = std::move(connectors_.front());
  connectors_.pop_front();
  co_return connector(request);
}

Task<Result<void>> RecordingPlatform::send_datagram(const DatagramRequest& request) {
  datagrams.push_back(request);
  if (datagram_results_.empty()) co_return Result<void>{};
  auto result = std::move(datagram_results_.front());
  datagram_results_.pop_front();
  co_return result;
}

Task<Result<CommandOutput>> RecordingPlatform::run_command(const CommandRequest& request) {
  commands.push_back(request);
  if (command_results_.empty()) co_return CommandOutput{};
  auto result = std::move(command_results_.front());
  command_results_.pop_front();
  co_return result;
}

Task<Result<void>> RecordingPlatform::os_call(const OsCallRequest&) {
  ++os_calls;
  co_return Result<void>(std::unexpect,
                         NotifyError::unsupported("in-process OS calls are not available"));
}

Result<FileOutcome> RecordingPlatform::apply_file(const FileOp& operation) {
  const auto path = file_op_path(operation);
  // Checked before the containers are touched, so a write made to fail leaves the old contents in
  // place.
  if (failing_files_ && failing_files_(operation))
    return Result<FileOutcome>(
        std::unexpect, NotifyError::transient(fmt::format("{}: {}", path, failing_reason_)));
  auto missing = [&] {
    return Result<FileOutcome>(
        std::unexpect, NotifyError::transient(fmt::format("{}: No such file or directory", path)));
  };
  // Any path without a further parent maps to "/", which is what ends the CreateDir loop, for
  // relative paths too.
  auto parent_of = [](const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
  };
  return std::visit(
      overloaded{
          [&](const fileop::Probe&) -> Result<FileOutcome> {
            // Files are looked up before directories, so a path present in both is reported as a
            // file.
            if (auto found = files_.find(path); found != files_.end())
              return fileoutcome::Probe{FileInfo{found->second.size(), true, false}};
            if (dirs_.contains(path)) return fileoutcome::Probe{FileInfo{0, false, false}};
            return fileoutcome::Probe{std::nullopt};
          },
          [&](const fileop::Read& op) -> Result<FileOutcome> {
            auto found = files_.find(path);
            if (found == files_.end()) {
              if (dirs_.contains(path))
                return Result<FileOutcome>(
                    std::unexpect, NotifyError::transient(fmt::format("{}: Is a directory", path)));
              return missing();
            }
            // A limit of 0 means no limit. With a limit of 10, a file of 10 bytes is returned and
            // one of 11 fails.
            if (op.limit != 0 && found->second.size() > op.limit)
              return Result<FileOutcome>(
                  std::unexpect, NotifyError::transient(fmt::format("{}: file too large", path)));
            return fileoutcome::Bytes{found->second};
          },
          [&](const fileop::Append& op) -> Result<FileOutcome> {
            // Indexing creates a missing file as empty first. The parent directory is not checked,
            // here or in Write.
            files_[path] += op.bytes;
            return fileoutcome::Done{};
          },
          [&](const fileop::Write& op) -> Result<FileOutcome> {
            files_[path] = op.bytes;
            return fileoutcome::Done{};
          },
          [&](const fileop::CreateDir&) -> Result<FileOutcome> {
            // Adds the ancestors as well: "/a/b/c" inserts /a/b/c, /a/b and /a, but not the root.
            for (std::string dir = path; dir != "/" && !dir.empty(); dir = parent_of(dir))
              dirs_.insert(dir);
            return fileoutcome::Done{};
          },
          [&](const fileop::Remove&) -> Result<FileOutcome> {
            if (files_.erase(path) == 0 && dirs_.erase(path) == 0) return missing();
            return fileoutcome::Done{};
          },
          [&](const fileop::Touch&) -> Result<FileOutcome> {
            // Only existence matters, as no modification time is kept.
            if (!files_.contains(path)) return missing();
            return fileoutcome::Done{};
          },
      },
      operation);
}

Task<Result<FileOutcome>> RecordingPlatform::file_operation(const FileOp& operation) {
  file_ops.push_back(operation);
  co_return apply_file(operation);
}

void RecordingPlatform::advance_clock(Duration by) {
  // Both clocks must move together, or code that mixes monotonic and wall time would see them
  // drift apart. The count is taken as nanoseconds.
  g_virtual_ns.fetch_add(by.count(), std::memory_order_relaxed);
  env_->advance(by);
}

Task<void> RecordingPlatform::sleep(Duration duration) {
  sleeps.push_back(duration);
  // Finishes at once after moving the clocks, so a long retry delay costs a test no real time.
  g_virtual_ns.fetch_add(duration.count(), std::memory_order_relaxed);
  env_->advance(duration);
  co_return;
}

}  // namespace tidewing::test
