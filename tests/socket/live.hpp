// Notifications through the real platform (AsyncPlatform) to peers on loopback: one notifier
// with a memory store, a capturing log sink, and the error texts a notification ends with.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/notifier.hpp"
#include "http/runtime/platform.hpp"
#include "support/notify_harness.hpp"
#include "support/peers.hpp"

namespace tidewing::test {

struct LiveNotifier {
  runtime::Runtime runtime{2};
  PlatformHandle platform = runtime::new_platform(runtime);
  AsyncTidewing notifier;
  std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope{sink};

  // `wrap` may put a platform of the test's own around the real one.
  explicit LiveNotifier(const std::function<PlatformHandle(PlatformHandle)>& wrap = {})
      : notifier(notifier_new(wrap ? wrap(platform) : platform)) {
    notifier.asset.storage_mode = StoreMode::Memory;
  }
  // One notification to `url`; the error texts of its outcomes ("" when delivered).
  std::string send(const std::string& url, const std::string& body, const std::string& title = "") {
    auto added = add_target_url(notifier, url);
    if (!added) return "refused: " + added.error().display();
    const auto results =
        runtime.run_blocking(run_notify_async(notifier, text_notification(body, title)));
    std::string errors;
    for (const auto& r : results) {
      for (const auto& o : r.last_outcomes) {
        if (o.error) errors += o.error->display();
      }
    }
    return errors;
  }
};

// The lines of a file that a peer appends to.
inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits until `path` holds `count` lines (or the limit passes); returns what it holds then.
inline std::vector<std::string> wait_lines(
    const std::string& path, std::size_t count,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = file_lines(path);
    if (got.size() >= count || std::chrono::steady_clock::now() >= end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace tidewing::test
