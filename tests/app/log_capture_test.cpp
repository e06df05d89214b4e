#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/task.hpp"
#include "support/hand_loop.hpp"
#include "support/notify_harness.hpp"

namespace tidewing::app {
namespace log_capture_test {

using log::Level;

// A sink that keeps (level word, message, service) of every record.
struct Kept {
  std::mutex mutex;
  std::vector<CapturedLog> records;
  LogSink sink() {
    return std::make_shared<const std::function<void(const CapturedLog&)>>(
        [this](const CapturedLog& r) {
          std::lock_guard lock(mutex);
          records.push_back(r);
        });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : records)
      out.push_back(fmt::format("{} {}{}", r.level, r.message, r.service ? " @" + *r.service : ""));
    return out;
  }
};

TEST(LogCapture, OnlyLibraryRecordsAtDebugAndAboveWhileInstalled) {
  Kept kept;
  // The written log keeps everything; the capture has its own filter.
  auto written = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(written, Level::Trace);

  log::info("tidewing::plan", "before");  // no capture installed
  {
    LocalsScope installed(TaskLocals{{}, capture_layer(capture_log_record(kept.sink()))});
    log::debug("tidewing::plan", "debug kept");
    log::trace("tidewing::plan", "trace dropped");
    log::error("tidewing", "error kept");
    log::warn("tidewing::services::slack", "warning kept");
    log::info("tidewing::serve::router", "server's own");
    log::info("tidewing::storage", "walker's own");
    log::info("tidewing::logging", "set-up's own");
    log::info("tidewingx", "not below the name");
    log::info("request", "request log");
  }
  log::info("tidewing::plan", "after");

  EXPECT_EQ(kept.lines(), (std::vector<std::string>{"DEBUG debug kept", "ERROR error kept",
                                                    "WARNING warning kept"}));
  for (const auto& r : kept.records) {
    EXPECT_GT(r.seconds, 1'600'000'000);
    EXPECT_LT(r.nanos, 1'000'000'000u);
  }
  EXPECT_EQ(written->events().size(), 11u);
  EXPECT_EQ(log::current_capture(), nullptr);
}

// One INFO line for a target whose outcomes all succeeded, one ERROR line per failed outcome
// otherwise, nothing for a report without outcomes.
TEST(LogCapture, OutcomeLines) {
  Kept kept;
  auto sink = kept.sink();
  auto report = [](std::string label, std::vector<StepOutcome> outcomes, std::string service) {
    TargetResult r;
    r.label = std::move(label);
    r.last_outcomes = std::move(outcomes);
    r.service_id = std::move(service);
    return r;
  };
  const TargetResult ok = report("a:// (A)", {{"x", {}}}, "a");
  const TargetResult mixed = report(
      "b:// (B)",
      {{"one", NotifyError::service("down")}, {"two", {}}, {"three", NotifyError::service("gone")}},
      "b");
  const TargetResult none = report("c:// (C)", {}, "c");
  for (const auto* r : {&ok, &mixed, &none}) log_outcome_lines(sink, *r);
  EXPECT_EQ(kept.lines(), (std::vector<std::string>{
                              "INFO Sent a:// (A) notification. @a",
                              "ERROR Failed to send b:// (B) notification: service error: down @b",
                              "ERROR Failed to send b:// (B) notification: service error: gone @b",
                          }));
}

// A captured line is one line of an answer: a record's line breaks and control characters do
// not reach it, nor those of an outcome's error.
TEST(LogCapture, CapturedLinesAreOneLineEach) {
  Kept kept;
  log::ScopedSink scope(std::make_shared<log::CapturingSink>(), Level::Trace);
  {
    LocalsScope installed(TaskLocals{{}, capture_layer(capture_log_record(kept.sink()))});
    log::warn("tidewing::plan", "t: HTTP 500: one\n2026-01-01 00:00:00,000 - INFO - forged\x1b[2J");
  }
  TargetResult failed;
  failed.label = "x:// (X)";
  failed.service_id = "x";
  failed.last_outcomes = {{"t", NotifyError::transient("a\nb\x07")}};
  log_outcome_lines(kept.sink(), failed);
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(
      kept.lines(),
      (std::vector<std::string>{
          "WARNING t: HTTP 500: one 2026-01-01 00:00:00,000 - INFO - forged" + fffd + "[2J",
          "ERROR Failed to send x:// (X) notification: transport error: a b" + fffd + " @x"}));
}

// A recording platform whose requests each wait for one turn of a hand-driven loop, so that
// two runs on one thread interleave.
using test::Loop;

class ParkingPlatform : public test::RecordingPlatform {
 public:
  explicit ParkingPlatform(Loop& loop) : loop_(loop) {}
  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest& request) override {
    test::Yield park{loop_};
    co_await park;
    co_return co_await RecordingPlatform::send_http_request(request);
  }

 private:
  Loop& loop_;
};

// Logs before its request and in its response handler, under the library's targets and the
// server's own.
PlanStep chatty_plan(const PreparedMessage& message, const CustomService& service,
                     const SendContext&) {
  const std::string who = service.url().host;
  log::debug("tidewing::services::chatty", "planning {}", who);
  log::trace("tidewing::services::chatty", "trace of {}", who);
  log::info("tidewing::serve::router", "router of {}", who);
  auto request = json_value_body(new_request(HttpMethod::Post, "http://127.0.0.1/" + who),
                                 nlohmann::json{{"body", message.body}});
  return PlanStep::request(std::move(request), [who](Result<HttpResponse> sent) {
    log::info("tidewing::plan", "answered {}", who);
    return step_from_result(check_success(sent));
  });
}

TEST(LogScope, TwoRunsInterleavedOnOneThreadEachCaptureOnlyTheirOwn) {
  Loop loop;
  auto platform = std::make_shared<ParkingPlatform>(loop);
  auto written = std::make_shared<log::CapturingSink>();
  // The facade builds debug events, as it does under serve; the capture has its own filter.
  log::ScopedSink scope(written, Level::Debug);

  auto make = [&](std::string host) {
    AsyncTidewing notifier = notifier_new(platform);
    notifier.asset.storage_mode = StoreMode::Memory;
    notifier.custom.push_back(
        test::make_kind({.id = "chatty", .schema = "chatty", .handler = chatty_plan}));
    EXPECT_TRUE(add_target_url(notifier, "chatty://" + host + "/"));
    return notifier;
  };
  AsyncTidewing a = make("a"), b = make("b");
  Kept kept_a, kept_b;
  const Notification note = test::text_notification("hello");
  auto both = [&]() -> Task<void> {
    std::vector<Task<std::vector<TargetResult>>> runs;
    runs.push_back(log_scope(kept_a.sink(), a, note));
    runs.push_back(log_scope(kept_b.sink(), b, note));
    auto results = co_await when_all(std::move(runs));
    EXPECT_TRUE(results[0].at(0).delivered());
    EXPECT_TRUE(results[1].at(0).delivered());
    log::debug("tidewing::plan", "after both runs");  // outside every capture
  };
  run_sync(both(), [&] {
    EXPECT_EQ(log::current_capture(), nullptr);  // nothing is left installed between polls
    return loop.turn();
  });

  for (auto [kept, who] : {std::pair{&kept_a, "a"}, std::pair{&kept_b, "b"}}) {
    EXPECT_EQ(kept->lines(), (std::vector<std::string>{
                                 fmt::format("DEBUG planning {}", who),
                                 "DEBUG POST http://127.0.0.1/...",  // the engine's own records
                                 "DEBUG -> HTTP 200",
                                 fmt::format("INFO answered {}", who),
                                 "INFO Sent chatty:// (chatty service) notification. @chatty",
                             }))
        << who;
  }
  EXPECT_EQ(platform->requests.size(), 2u);
  EXPECT_EQ(log::current_capture(), nullptr);
}

}  // namespace log_capture_test
}  // namespace tidewing::app
