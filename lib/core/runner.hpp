// The plan step runner: executes one PlanStep and everything it unfolds into through the
// Platform, applying the target's URL options, the service's throttle and the flush storage
// mode, and recording failures and accepted labelled steps in its context.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/task.hpp"
#include "core/plan.hpp"
#include "core/store.hpp"
#include "http/platform.hpp"

namespace tidewing {

using MonoTime = std::chrono::steady_clock::time_point;
// The delivery code's monotonic clock. A test platform whose sleeps pass no real time installs
// its own source so that throttles and attempt durations follow its virtual clock.
using MonotonicSource = MonoTime (*)();
MonoTime monotonic_now();
// Installs `source` (null: the steady clock) and returns the previous one.
MonotonicSource set_monotonic_source(MonotonicSource source);

// The pairs (piece index, label) a delivery has seen accepted; (k, none) is piece k itself.
using AcceptanceMemory = std::set<std::pair<std::size_t, std::optional<std::string>>>;

// The state shared by the steps of one run of the runner (an attempt, a store load or save, a
// teardown). Steps run strictly one after another, so it needs no lock.
struct PlanContext {
  std::vector<StoreHandle> stores;  // saved before each platform operation in flush mode
  std::vector<StepOutcome> outcomes;
  Duration throttle{};
  std::optional<Duration> connect_timeout;
  std::optional<Duration> read_timeout;
  bool verify = true;
  bool redirect = true;
  bool flush_each_step = false;
  std::optional<MonoTime> last_network_start;
  PlatformHandle platform;
  AcceptanceMemory* acceptance = nullptr;  // attempts of a delivery with retries only
  std::size_t piece_index = 0;
  // File steps of a `Remote` target reach only its own storage folder.
  SettingsTrust trust = SettingsTrust::Local;
  StoreHandle target_store;
  // What the replies of the run may hold at once (none: unbounded).
  std::shared_ptr<ReplyBudget> reply_budget;

  // The context store loads and saves run in.
  static PlanContext for_store(PlatformHandle platform);
};

// True when the step was accepted. `label` is that of the innermost enclosing Labelled step.
Task<bool> run_plan_step(PlanContext& context, std::optional<std::string> label, PlanStep step);

// Waits out the context's throttle since its previous network operation, then stamps now.
Task<void> wait_throttle(PlanContext& context);

// The target's verify, redirect and time-out options, and the run's reply budget, applied to a
// request.
OutgoingRequest merge_target_options(const PlanContext& context, OutgoingRequest request);

// Records one failed step: warning line, warnings-list entry and an outcome.
void log_attempts(PlanContext& context, const std::optional<std::string>& label,
                  const NotifyError& error);

// Runs the save step of every store, each in a fresh store context; answers are dropped.
Task<void> save_stores(const std::vector<StoreHandle>& stores, const PlatformHandle& platform);

}  // namespace tidewing
