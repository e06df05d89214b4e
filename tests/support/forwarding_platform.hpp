// A Platform for runs over the real HTTP client: every HTTP request goes to the real platform
// with only its scheme, host and port rewritten to a loopback sink (path, query, user info,
// headers and body untouched), and is recorded as the service built it. Every other operation
// passes through unchanged. HttpsSink is such a sink: a loopback nginx speaking TLS with a
// certificate from the program's test CA.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/notifier.hpp"
#include "http/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "support/delegating_platform.hpp"
#include "support/nginx.hpp"
#include "support/recording_platform.hpp"

namespace tidewing::test {

// `url` with its scheme and authority (user info kept) replaced by `origin`
// ("https://127.0.0.1:8443"); a text that is no absolute URL comes back unchanged.
std::string rewrite_origin(std::string_view url, std::string_view origin);

class ForwardingPlatform : public DelegatingPlatform {
 public:
  ForwardingPlatform(PlatformHandle real, std::string origin)
      : DelegatingPlatform(std::move(real)), origin_(std::move(origin)) {}
  static std::shared_ptr<ForwardingPlatform> make(PlatformHandle real, std::string origin) {
    return std::make_shared<ForwardingPlatform>(std::move(real), std::move(origin));
  }

  const std::string& origin() const { return origin_; }
  // The requests as the services built them (original URLs), in the order they were sent.
  std::vector<RecordedRequest> requests() const;
  // The URLs the real client was given.
  std::vector<std::string> forwarded_urls() const;
  // Sleeps (throttle waits, retry pauses) return at once when set: a benchmark can time the
  // client's own work apart from the waits a kind's record asks for. `slept` sums the asked
  // durations either way.
  void skip_sleeps(bool skip) { skip_sleeps_ = skip; }
  Duration slept() const;

  // Platform
  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest& request) override;
  Task<void> sleep(Duration duration) override;

 private:
  std::string origin_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> forwarded_;
  std::atomic<bool> skip_sleeps_{false};
  Duration slept_{};
};

// A loopback HTTPS server for forwarded requests. `locations` is nginx configuration inside
// its server block; by default every request is answered 200 with the body "{}".
struct HttpsSink {
  explicit HttpsSink(const std::string& locations = kAnswerOk);
  static constexpr const char* kAnswerOk =
      "    location / { default_type application/json; return 200 '{}'; }";

  bool ready() const { return nginx && nginx->ready; }
  // "https://127.0.0.1:{port}"
  std::string origin() const;
  // The access log's lines: "$connection $connection_requests \"$request\" $status".
  std::vector<std::string> log_lines() const { return nginx->log_lines(); }

  std::unique_ptr<Nginx> nginx;  // null without the openssl tool
};

// Skips (or fails under CI) when nginx or openssl is missing; fails when the sink did not start.
#define NEED_HTTPS_SINK(sink)                                               \
  do {                                                                      \
    NEED_PEER("openssl");                                                   \
    NEED_PEER("nginx");                                                     \
    ASSERT_TRUE((sink).ready()) << "the loopback HTTPS sink did not start"; \
  } while (0)

// Notifications through the real notifier, engine and HTTP client, forwarded to an HttpsSink.
struct ForwardingHarness {
  explicit ForwardingHarness(const std::string& locations = HttpsSink::kAnswerOk);
  // Adds a target from a URL; a test failure when it does not parse.
  ForwardingHarness& add(std::string_view url);
  std::vector<TargetResult> run(const Notification& notification);
  std::vector<TargetResult> run_text(std::string body, std::string title = {});

  HttpsSink sink;
  runtime::Runtime runtime{2};
  std::shared_ptr<ForwardingPlatform> platform;
  AsyncTidewing notifier;
};

}  // namespace tidewing::test
