// What the local services' tests share: one notification through the real notifier and
// engine on the recording platform, and the refusal text of a URL.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notifier.hpp"
#include "support/notify_harness.hpp"

namespace tidewing::test {

// The text an error carries without its kind's label.
inline std::string plain_text(const NotifyError& error) {
  const NotifyError& e = error.root();
  if (const auto* x = e.as<error::Service>()) return x->text;
  if (const auto* x = e.as<error::TransportTransient>()) return x->text;
  if (const auto* x = e.as<error::TransportUnknown>()) return x->text;
  if (const auto* x = e.as<error::Config>()) return x->message;
  if (const auto* x = e.as<error::Unsupported>()) return x->text;
  return e.display();
}

struct LocalRun {
  std::vector<TargetResult> results;
  std::vector<std::string> warnings;
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& result : results)
      for (const auto& outcome : result.last_outcomes)
        if (outcome.error) out.push_back(plain_text(*outcome.error));
    return out;
  }
  bool delivered() const { return !results.empty() && errors().empty(); }
};

// Runs `notification` to `url` on `h` (its platform prepared by the caller).
inline LocalRun run_local(NotifyHarness& h, std::string_view url,
                          const Notification& notification) {
  h.add(url);
  LocalRun run;
  run.results = h.run(notification);
  run.warnings = h.warnings_logged();
  return run;
}

inline Notification typed(NotifyType type, std::string body, std::string title = {}) {
  Notification n = text_notification(std::move(body), std::move(title));
  n.notify_type = type;
  return n;
}

// The display text of the error that refuses `url`; "" when it is accepted.
inline std::string url_error(std::string_view url) {
  NotifyHarness h;
  auto added = add_target_url(h.notifier, url);
  return added ? std::string() : plain_text(added.error());
}

}  // namespace tidewing::test
