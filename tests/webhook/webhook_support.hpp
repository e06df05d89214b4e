// What the tests of the webhook, home and media services share: a notification run on the
// recording platform with a scripted platform, and the texts of its outcomes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notifier.hpp"
#include "support/notify_harness.hpp"

namespace webhook_test {

namespace tw = tidewing;

struct Sent {
  std::vector<tw::TargetResult> results;
  std::vector<tw::test::RecordedRequest> requests;
  std::vector<std::string> warnings;

  bool delivered() const { return !results.empty() && results.front().delivered(); }
  // The errors of the target's last attempt, joined by "; ".
  std::string error() const {
    std::string out;
    if (results.empty()) return out;
    for (const auto& outcome : results.front().last_outcomes)
      if (outcome.error) out += (out.empty() ? "" : "; ") + outcome.error->display();
    return out;
  }
};

using Script = std::function<void(tw::test::RecordingPlatform&)>;

inline tw::Notification note(std::string body, std::string title = {},
                             tw::NotifyType type = tw::NotifyType::Info) {
  tw::Notification n = tw::test::text_notification(std::move(body), std::move(title));
  n.notify_type = type;
  return n;
}

inline Sent send(std::string_view url, const tw::Notification& notification, const Script& script = {}) {
  tw::test::NotifyHarness h;
  if (script) script(*h.platform);
  h.add(url);
  Sent sent;
  sent.results = h.run(notification);
  sent.requests = h.platform->requests;
  sent.warnings = h.warnings_logged();
  return sent;
}

// The configuration error a URL is refused with; "" when it is accepted.
inline std::string url_error(std::string_view url) {
  tw::test::NotifyHarness h;
  auto added = tw::add_target_url(h.notifier, url);
  return added ? std::string() : added.error().display();
}

}  // namespace webhook_test
