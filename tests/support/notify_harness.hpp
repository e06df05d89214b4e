// Runs notifications through the real notifier and engine on a RecordingPlatform, with
// services registered at run time whose handlers the test writes (or the ready-made JSON
// poster below).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/notifier.hpp"
#include "support/recording_platform.hpp"

namespace tidewing::test {

// The URL of the HTTP endpoint a test service URL names: "http://{host}[:{port}]{path}".
std::string endpoint_of(const ParsedUrl& url);

// A handler posting {"title", "body", "piece"} as JSON to endpoint_of(url); any 2xx accepts.
PlanStep post_json_plan(const PreparedMessage& message, const CustomService& service,
                        const SendContext& context);
// A handler posting one labelled request per path segment (".../a/b" goes to .../a and .../b),
// all in one All list.
PlanStep fan_out_plan(const PreparedMessage& message, const CustomService& service,
                      const SendContext& context);

struct KindSpec {
  std::string id;
  std::string schema;
  CustomNotify::Handler handler = post_json_plan;
  std::chrono::milliseconds throttle{0};
  std::vector<BodyFormat> formats = {BodyFormat::Text};
  unsigned title_maxlen = 250;
  unsigned body_maxlen = 32768;
  unsigned body_max_line_count = 0;
  bool attachments = true;
};

CustomRegistration make_kind(KindSpec spec);

class NotifyHarness {
 public:
  NotifyHarness();
  // Registers a kind (before targets of it are added).
  NotifyHarness& kind(KindSpec spec);
  // Adds a target from a URL; a test failure when it does not parse.
  NotifyHarness& add(std::string_view url);
  std::vector<TargetResult> run(const Notification& notification,
                                std::optional<TagFilter> filter = {});
  std::vector<TargetResult> run_text(std::string body, std::string title = {});

  std::shared_ptr<RecordingPlatform> platform = RecordingPlatform::make();
  AsyncTidewing notifier;
  std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
  std::vector<TargetResult> observed;

  std::vector<std::string> warnings_logged() const { return sink->messages(log::Level::Warn); }

 private:
  log::ScopedSink scope_;
};

Notification text_notification(std::string body, std::string title = {});

}  // namespace tidewing::test
