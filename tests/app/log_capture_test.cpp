#include <gtest/gtest.h>

#include <mutex>

#include "log_capture.hpp"
#include "logging.hpp"

namespace tidewing::app {
namespace {

using log::Level;

TEST(LogCapture, OnlyLibraryRecordsAtDebugAndAboveWhileInstalled) {
  std::vector<CapturedLog> got;
  std::mutex m;
  LogSink sink =
      std::make_shared<const std::function<void(const CapturedLog&)>>([&](const CapturedLog& r) {
        std::lock_guard lock(m);
        got.push_back(r);
      });
  // The capture works beside the written log, whatever that one keeps.
  auto written = std::make_shared<log::CapturingSink>();
  auto capturing = std::make_shared<CapturingLogSink>(written);

  capturing->write({Level::Info, "tidewing::plan", "before", {}});  // no capture installed
  {
    CaptureSlot slot(capture_log_record(sink));
    for (const log::Event& e : std::vector<log::Event>{
             {Level::Debug, "tidewing::plan", "debug kept", {}},
             {Level::Trace, "tidewing::plan", "trace dropped", {}},
             {Level::Error, "tidewing", "error kept", {}},
             {Level::Warn, "tidewing::services::slack", "warning kept", {}},
             {Level::Info, "tidewing::serve::router", "server's own", {}},
             {Level::Info, "tidewing::storage", "walker's own", {}},
             {Level::Info, "tidewing::logging", "set-up's own", {}},
             {Level::Info, "tidewingx", "not below the name", {}},
             {Level::Info, "request", "request log", {}},
         })
      capturing->write(e);
  }
  capturing->write({Level::Info, "tidewing::plan", "after", {}});

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : got) {
    seen.emplace_back(std::string(r.level), r.message);
    EXPECT_FALSE(r.service);
    EXPECT_GT(r.seconds, 1'600'000'000);
    EXPECT_LT(r.nanos, 1'000'000'000u);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{
                {"DEBUG", "debug kept"}, {"ERROR", "error kept"}, {"WARNING", "warning kept"}}));
  EXPECT_EQ(written->events().size(), 11u);  // everything still reaches the written log
}

TEST(LogCapture, SlotsNestAndRestore) {
  int outer = 0, inner = 0;
  auto count = [](int& n) {
    return std::make_shared<const std::function<void(std::size_t, std::string_view)>>(
        [&n](std::size_t, std::string_view) { ++n; });
  };
  CapturingLogSink sink(nullptr);
  CaptureSlot a(count(outer));
  sink.write({Level::Info, "tidewing", "1", {}});
  {
    CaptureSlot b(count(inner));
    sink.write({Level::Info, "tidewing", "2", {}});
  }
  sink.write({Level::Info, "tidewing", "3", {}});
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 1);
}

}  // namespace
}  // namespace tidewing::app
