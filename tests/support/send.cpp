/*
 * Runs a notification through a harness and copies what the run left into a Sent, whose methods
 * boil it down to values a test can compare. errors() and labels() go through all targets, while
 * first_error(), outcomes() and target_warnings() look at the first result only.
 */
#include "support/send.hpp"

#include <gtest/gtest.h>

namespace tidewing::test {

std::vector<std::string> Sent::errors() const {
  std::vector<std::string> out;
  for (const auto& result : results)
    for (const auto& outcome : result.last_outcomes)
      if (outcome.error) out.push_back(outcome.error->display());
  return out;
}

std::string Sent::errors(std::string_view separator) const {
  std::string out;
  for (const auto& text : errors()) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

std::string Sent::first_error_text() const {
  // Tells a run without results apart from one without errors, which gives an empty string.
  if (results.empty()) return "no result";
  for (const auto& outcome : results[0].last_outcomes)
    if (outcome.error) return outcome.error->display();
  return {};
}

NotifyError Sent::first_error() const {
  if (!results.empty())
    for (const auto& outcome : results[0].last_outcomes)
      if (outcome.error) return *outcome.error;
  ADD_FAILURE() << "no error";
  return NotifyError::service("none");
}

std::vector<std::string> Sent::labels() const {
  std::vector<std::string> out;
  for (const auto& result : results)
    for (const auto& outcome : result.last_outcomes)
      if (outcome.label) out.push_back(*outcome.label);
  return out;
}

std::vector<std::string> Sent::outcomes() const {
  std::vector<std::string> out;
  if (results.empty()) return out;
  for (const auto& outcome : results[0].last_outcomes) {
    // An outcome without a label keeps its place: its error reads ": text", and without an error
    // it is an empty string.
    std::string text = outcome.label.value_or("");
    if (outcome.error) text += ": " + outcome.error->display();
    out.push_back(std::move(text));
  }
  return out;
}

const std::vector<std::string>& Sent::target_warnings() const {
  // Static, so the returned reference stays valid when there is no result to refer to.
  static const std::vector<std::string> none;
  return results.empty() ? none : results[0].warnings;
}

RecordedRequest Sent::only() const {
  // EXPECT does not stop the test: with several requests the first is returned, with none at()
  // throws.
  EXPECT_EQ(requests.size(), 1u);
  return requests.at(0);
}

Sent run_sent(NotifyHarness& harness, const Notification& notification) {
  Sent sent;
  sent.results = harness.run(notification);
  // Copied whole, so the Sent can outlive the harness, which send() destroys on return.
  sent.requests = harness.platform->requests;
  sent.file_ops = harness.platform->file_ops;
  sent.warnings = harness.warnings_logged();
  sent.log = harness.sink;
  return sent;
}

Sent send(std::string_view url, const Notification& notification,
          const std::function<void(RecordingPlatform&)>& script) {
  NotifyHarness harness;
  if (script) script(*harness.platform);
  harness.add(url);
  return run_sent(harness, notification);
}

}  // namespace tidewing::test
