// Shared pieces of the Matrix tests: settings from a URL text, a prepared message, and a frame
// fixture that runs plan steps of the client chain on the recording platform.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/prepared.hpp"
#include "core/runner.hpp"
#include "core/store.hpp"
#include "services/matrix/mod.hpp"
#include "services/matrix/server/frame.hpp"
#include "support/recording_platform.hpp"

namespace tidewing::test::matrix {

namespace mx = tidewing::services::matrix;

// The settings of a Matrix URL; a test failure (and defaults) when the URL is refused.
mx::Config config_of(std::string_view url);
// The refusal text of a URL ("" when it is accepted).
std::string refusal_of(std::string_view url);

PreparedMessage message(std::string body, std::string title = {},
                        BodyFormat format = BodyFormat::Text, bool format_unset = true);

// Runs chain steps on a recording platform with a send context of its own; checks on
// destruction that every continuation made was called exactly once.
struct Frame {
  explicit Frame(
      std::string_view url = "matrixs://user:pass@matrix.example.org/!room?discovery=no");
  ~Frame();

  // A session for the settings, with `token` as the access token when given.
  mx::MatrixSession session(std::optional<std::string> token = "tok");
  // Runs the step; true when accepted.
  bool run(PlanStep step);
  // A continuation that keeps what it got and ends with done.
  mx::MatrixContinuation keep();

  std::shared_ptr<RecordingPlatform> platform = RecordingPlatform::make();
  Asset asset = default_asset();
  mx::ConfigHandle cfg;
  StoreHandle store;
  DeliveryMemoryHandle memory = std::make_shared<DeliveryMemory>();
  std::unique_ptr<SendContext> context;
  PlanContext plan;
  std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope{sink};
  std::shared_ptr<WarningsList> warnings = std::make_shared<WarningsList>();

  std::optional<mx::MatrixResponse> got;
  std::optional<mx::MatrixSession> got_session;

 private:
  mx::OneShotCounts start_;
};

}  // namespace tidewing::test::matrix
