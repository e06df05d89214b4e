/*
 * Sends the requests that services build through the real HTTP client to a loopback nginx, and
 * keeps both the original request and the rewritten URL for the test to read. In the harness a
 * notification goes from the notifier to the platform and on to the sink. One mutex guards the
 * recorded lists and the sleep total, as sends and sleeps may run while a test reads them.
 */
#include "support/forwarding_platform.hpp"

#include <gtest/gtest.h>

#include "http/runtime/platform.hpp"
#include "support/notify_harness.hpp"
#include "support/peers.hpp"

namespace tidewing::test {

std::string rewrite_origin(std::string_view url, std::string_view origin) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t rest = std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view host_part = url.substr(authority, rest - authority);
  const auto at = host_part.rfind('@');
  const auto origin_end = origin.find("://");
  std::string out(origin.substr(0, origin_end + 3));
  if (at != std::string_view::npos) out.append(host_part.substr(0, at + 1));
  out.append(origin.substr(origin_end + 3));
  out.append(url.substr(rest));
  return out;
}

std::vector<RecordedRequest> ForwardingPlatform::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ForwardingPlatform::forwarded_urls() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

Task<Result<HttpResponse>> ForwardingPlatform::send_http_request(const OutgoingRequest& request) {
  OutgoingRequest forwarded = request;
  forwarded.url = rewrite_origin(request.url, origin_);
  {
    // The block releases the lock before the co_await: the coroutine may resume on another thread,
    // and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    requests_.push_back(RecordedRequest{request, {}});
    forwarded_.push_back(forwarded.url);
  }
  co_return co_await real_->send_http_request(forwarded);
}

Task<void> ForwardingPlatform::sleep(Duration duration) {
  {
    std::lock_guard lock(mutex_);
    slept_ += duration;
  }
  if (!skip_sleeps_) co_await real_->sleep(duration);
}

Duration ForwardingPlatform::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

HttpsSink::HttpsSink(const std::string& locations) {
  TestCa* ca = test_ca();
  if (!ca) return;
  const std::string stem =
      ca->issue("sink-" + std::to_string(free_port()), {"localhost", "IP:127.0.0.1"}, "ec384");
  nginx = std::make_unique<Nginx>("", locations, "", stem);
}

std::string HttpsSink::origin() const {
  return "https://127.0.0.1:" + std::to_string(nginx ? nginx->port2 : 0);
}

// Members are built in declared order, sink and runtime before the platform that needs both, and
// the notifier last; keep that order in the struct.
ForwardingHarness::ForwardingHarness(const std::string& locations)
    : sink(locations),
      platform(ForwardingPlatform::make(runtime::new_platform(runtime), sink.origin())),
      notifier(notifier_new(platform)) {
  notifier.asset.storage_mode = StoreMode::Memory;
}

ForwardingHarness& ForwardingHarness::add(std::string_view url) {
  auto added = add_target_url(notifier, url);
  if (!added) ADD_FAILURE() << url << ": " << added.error().display();
  return *this;
}

std::vector<TargetResult> ForwardingHarness::run(const Notification& notification) {
  return runtime.run_blocking(run_notify_async(notifier, notification));
}

std::vector<TargetResult> ForwardingHarness::run_text(std::string body, std::string title) {
  return run(text_notification(std::move(body), std::move(title)));
}

}  // namespace tidewing::test
