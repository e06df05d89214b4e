// The delivery engine: one notification to one target. It loads the target's stores, prepares
// the message into pieces, asks the service to plan each piece and runs the plans with the
// step runner, retrying retryable failures; the pieces and labelled steps already accepted are
// skipped on a retry. It never does input or output itself: every wait is a Platform call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/task.hpp"
#include "core/plan.hpp"
#include "core/prepare.hpp"
#include "core/store.hpp"
#include "http/address.hpp"
#include "http/platform.hpp"

namespace tidewing {

struct Asset;
struct Notification;
struct ServiceDetails;
class NotifyService;
class Zone;

// What the engine reads of a target; the store is already open.
struct DeliveryTarget {
  const ServiceDetails* details = nullptr;
  const NotifyService* service = nullptr;
  PrepareOptions prepare;
  std::uint32_t retry = 0;  // at most 10
  Duration wait = std::chrono::milliseconds(500);
  std::optional<Duration> connect_timeout;
  std::optional<Duration> read_timeout;
  bool verify = true;
  std::optional<bool> redirect;  // the URL's, when it gave one
  const Zone* time_zone = nullptr;
  StoreHandle store;
  SettingsTrust trust = SettingsTrust::Local;
  FetchPolicyHandle fetch_policy;             // for the fetches made before planning
  std::shared_ptr<ReplyBudget> reply_budget;  // the run's, for every request of the delivery
};

inline constexpr std::uint32_t kMaxRetries = 10;
inline constexpr Duration kMaxRequestedDelay = std::chrono::seconds(300);

// The attempts made, in order; never fails (every failure is in the attempts). The arguments
// stay borrowed until the task completes.
Task<std::vector<DeliveryAttempt>> deliver(const Notification& notification,
                                           const DeliveryTarget& target, const Asset& asset,
                                           PlatformHandle platform,
                                           std::optional<std::uint32_t> retry_override);

// Runs the service's teardown plan, when it has one.
Task<std::optional<std::vector<StepOutcome>>> teardown(const DeliveryTarget& target,
                                                       const Asset& asset, PlatformHandle platform);

}  // namespace tidewing
