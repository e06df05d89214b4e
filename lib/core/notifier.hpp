// The notifier, AsyncTidewing: the library's entry object. A caller fills one with targets,
// runs one notification over the targets a tag filter selects, and gets one result per
// target. A run is one coroutine: its delivery chunks are awaited together inside it, each
// holding a permit of the process-wide delivery limiter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/asset.hpp"
#include "core/config_services.hpp"
#include "core/engine.hpp"
#include "core/notifier_limit.hpp"
#include "core/notifier_outcome.hpp"
#include "core/notifier_types.hpp"
#include "core/registry.hpp"
#include "core/tag.hpp"
#include "core/target.hpp"

namespace tidewing {

// What a loaded configuration hands the notifier: the loader's messages, and its items in
// source order, each a ready target or a deferred entry whose URL still holds templates.
struct LoadedConfigItems {
  std::vector<std::string> messages;
  std::vector<std::variant<Target, ConfigEntry>> items;
};

class AsyncTidewing {
 public:
  explicit AsyncTidewing(PlatformHandle platform);
  AsyncTidewing(AsyncTidewing&&) noexcept;
  AsyncTidewing& operator=(AsyncTidewing&&) noexcept;
  ~AsyncTidewing();

  std::vector<Target> targets;
  std::vector<ConfigEntry> entries;
  Asset asset;
  CustomServices custom;
  std::optional<std::string> app_id;
  bool sequential = false;
  bool closed = false;
  PlatformHandle platform;
  // When set, every fetch a run makes before planning (templates, keys named by URL) must
  // pass it; the deliveries themselves are not filtered.
  FetchPolicyHandle fetch_policy;
  // The process-wide limiter unless a caller (a test) gives its own.
  DeliveryLimiter* limiter = nullptr;
};

AsyncTidewing notifier_new(PlatformHandle platform);
AsyncTidewing& set_custom_services(AsyncTidewing& notifier, CustomServices custom);
AsyncTidewing& with_asset(AsyncTidewing& notifier, Asset asset);
void push_target(AsyncTidewing& notifier, Target target);
Result<void> add_target_url(AsyncTidewing& notifier, std::string_view url);
void add_config_targets(AsyncTidewing& notifier, LoadedConfigItems loaded);

struct Selection {
  std::vector<const Target*> matched;
  std::vector<Target> built;
  std::vector<std::string> built_urls;  // the filled-in URL text of each built target
  std::vector<std::pair<const ConfigEntry*, NotifyError>> failed;
};
Selection select_targets(const AsyncTidewing& notifier, const TagFilter& filter,
                         const TemplateVars& vars);

Asset effective_asset(const AsyncTidewing& notifier, const Target& target);

// Opens the target's store once (its store cell) and returns it.
StoreHandle open_target_store(const Target& target, const Asset& asset, const EnvHandle& env);

// One target's delivery (the engine over the Target's options).
Task<std::vector<DeliveryAttempt>> deliver_target(
    const Notification& notification, const Target& target, const Asset& asset,
    PlatformHandle platform, std::optional<std::uint32_t> retry_override,
    FetchPolicyHandle fetch_policy = nullptr, std::shared_ptr<ReplyBudget> reply_budget = nullptr);
// The target's teardown plan; nothing when no delivery opened its store.
Task<std::optional<std::vector<StepOutcome>>> run_teardown(const Target& target, const Asset& asset,
                                                           PlatformHandle platform);

using ResultObserver = std::function<void(const TargetResult&)>;

// Everything stays borrowed until the task completes.
Task<std::vector<TargetResult>> run_notify_async(const AsyncTidewing& notifier,
                                                 const Notification& notification,
                                                 ResultObserver observer = {},
                                                 std::optional<TagFilter> filter = {},
                                                 std::optional<TemplateVars> vars = {});

// Closing: the closed flag set and every target's teardown run, results dropped.
Task<void> close_notifier(AsyncTidewing& notifier);

}  // namespace tidewing
