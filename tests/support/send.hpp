// One notification to one target URL, run through the real notifier on a fresh
// RecordingPlatform, and what the run left behind for a test to look at.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/notify_harness.hpp"

namespace tidewing::test {

struct Sent {
  std::vector<TargetResult> results;
  std::vector<RecordedRequest> requests;
  std::vector<FileOp> file_ops;
  std::vector<std::string> warnings;  // logged at warning level during the run
  std::shared_ptr<log::CapturingSink> log;

  // The one target delivered.
  bool delivered() const { return results.size() == 1 && results[0].delivered(); }
  // The error texts of the last attempt, in order; joined by `separator`.
  std::vector<std::string> errors() const;
  std::string errors(std::string_view separator) const;
  // The first error of the last attempt: its text ("" when there is none, "no result" when
  // nothing ran), or the error itself (a test failure when there is none).
  std::string first_error_text() const;
  NotifyError first_error() const;
  // The labels the outcomes of the last attempt carry.
  std::vector<std::string> labels() const;
  // "label: error" per outcome of the last attempt, "label" for an accepted one.
  std::vector<std::string> outcomes() const;
  // The warnings the target's result holds.
  const std::vector<std::string>& target_warnings() const;
  // The one request made (a test failure when there were others); a copy, so that it
  // outlives a temporary Sent.
  RecordedRequest only() const;
};

// Runs `notification` to the targets added to `harness`.
Sent run_sent(NotifyHarness& harness, const Notification& notification);
// `script` answers the requests before the target is added.
Sent send(std::string_view url, const Notification& notification,
          const std::function<void(RecordingPlatform&)>& script = {});

}  // namespace tidewing::test
