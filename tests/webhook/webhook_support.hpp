// What the tests of the webhook, home and media services share: a notification run on the
// recording platform with a scripted platform, and the texts of its outcomes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notifier.hpp"
#include "support/send.hpp"

namespace webhook_test {

namespace tw = tidewing;

using tw::test::send;
using tw::test::Sent;

using Script = std::function<void(tw::test::RecordingPlatform&)>;

inline tw::Notification note(std::string body, std::string title = {},
                             tw::NotifyType type = tw::NotifyType::Info) {
  tw::Notification n = tw::test::text_notification(std::move(body), std::move(title));
  n.notify_type = type;
  return n;
}

// The configuration error a URL is refused with; "" when it is accepted.
inline std::string url_error(std::string_view url) {
  tw::test::NotifyHarness h;
  auto added = tw::add_target_url(h.notifier, url);
  return added ? std::string() : added.error().display();
}

}  // namespace webhook_test
