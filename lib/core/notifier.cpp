/*
 * Keeps the notifier's targets and config entries and sends a notification to those a tag filter
 * selects. run_notify_async works in passes: each splits the current priority levels into chunks
 * that are awaited together, and a group whose level was not fully delivered moves on to its next
 * one. A target's store is held in its state, and teardown acts only where one is open. Targets
 * built from config entries are torn down at the end of their run; the notifier's own wait for
 * close_notifier, which has to run before destruction.
 */
#include "core/notifier.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/runner.hpp"

namespace tidewing {

AsyncTidewing::AsyncTidewing(PlatformHandle platform)
    : asset(default_asset()), platform(std::move(platform)) {}
AsyncTidewing::AsyncTidewing(AsyncTidewing&&) noexcept = default;
AsyncTidewing& AsyncTidewing::operator=(AsyncTidewing&&) noexcept = default;

// A destructor cannot await the teardown, so it only logs that close_notifier was not called.
AsyncTidewing::~AsyncTidewing() {
  if (closed) return;
  // Targets whose store was never opened have nothing to clean up and do not cause the message.
  const bool opened = std::any_of(targets.begin(), targets.end(), [](const Target& t) {
    return t.state && t.state->store() != nullptr;
  });
  if (opened)
    log::debug("tidewing::tidewing_async",
               "AsyncTidewing dropped without close(); sessions were not cleaned up");
}

AsyncTidewing notifier_new(PlatformHandle platform) { return AsyncTidewing(std::move(platform)); }

AsyncTidewing& set_custom_services(AsyncTidewing& notifier, CustomServices custom) {
  // Takes effect for URLs added afterwards; targets already parsed keep the service they got.
  notifier.custom = std::move(custom);
  return notifier;
}

AsyncTidewing& with_asset(AsyncTidewing& notifier, Asset asset) {
  notifier.asset = std::move(asset);
  // An app_id set on the notifier outlives a change of asset and overrides the one the new asset
  // brings.
  if (notifier.app_id) notifier.asset.app_id = *notifier.app_id;
  return notifier;
}

void push_target(AsyncTidewing& notifier, Target target) {
  notifier.targets.push_back(std::move(target));
}

Result<void> add_target_url(AsyncTidewing& notifier, std::string_view url) {
  auto target = parse_service_url(url, notifier.custom);
  // A URL that does not parse leaves the notifier unchanged.
  if (!target) return std::unexpected(std::move(target.error()));
  notifier.targets.push_back(std::move(*target));
  return {};
}

void add_config_targets(AsyncTidewing& notifier, LoadedConfigItems loaded) {
  for (auto& message : loaded.messages) {
    // Logged first, because the push moves the text away.
    log::warn("tidewing::notify", "{}", message);
    warning_push(std::move(message));
  }
  for (auto& item : loaded.items) {
    if (auto* target = std::get_if<Target>(&item)) {
      notifier.targets.push_back(std::move(*target));
    } else {
      // An entry is kept unbuilt, since its target is made anew in each run with that run's
      // template variables.
      notifier.entries.push_back(std::move(std::get<ConfigEntry>(item)));
    }
  }
}

Selection select_targets(const AsyncTidewing& notifier, const TagFilter& filter,
                         const TemplateVars& vars) {
  Selection selection;
  const TagSelector selector(filter);
  // The selection points into the notifier's own list, so no target may be added or removed while
  // it is in use.
  for (const auto& target : notifier.targets)
    if (selector.matches(target.tags)) selection.matched.push_back(&target);
  for (const auto& entry : notifier.entries) {
    if (!selector.matches(entry.tags)) continue;
    std::string url;
    // The URL is stored only on success, which keeps built and built_urls in step, index by index.
    auto built = target_from_config_entry(entry, vars, *notifier.platform->env_handle(), &url);
    if (built) {
      selection.built.push_back(std::move(*built));
      selection.built_urls.push_back(std::move(url));
    } else {
      // An entry that cannot be built does not stop the selection; its error becomes a result at
      // the end of the run.
      selection.failed.emplace_back(&entry, std::move(built.error()));
    }
  }
  return selection;
}

Asset effective_asset(const AsyncTidewing& notifier, const Target& target) {
  if (!target.asset_overrides) return notifier.asset;
  return asset_with_overrides(notifier.asset, target.asset_overrides->items,
                              target.asset_overrides->trust);
}

StoreHandle open_target_store(const Target& target, const Asset& asset, const EnvHandle& env) {
  return target.state->store_or_open([&] {
    const auto storage_id = target_storage_id(target, asset);
    // A directory is passed on only when the target has a storage id, its state allows a store and
    // the mode is not Memory. The fallback id "default" is therefore never combined with a
    // directory.
    const bool persistent =
        storage_id && target.state->store_enabled && asset.storage_mode != StoreMode::Memory;
    std::optional<std::filesystem::path> directory;
    if (persistent) directory = asset.storage_path;
    return open_store(directory, storage_id.value_or("default"), env);
  });
}

namespace {

// The view borrows details, service and time zone, so the target must outlive it. Fetch policy and
// reply budget stay empty here; deliver_target adds them.
DeliveryTarget delivery_view(const Target& target, StoreHandle store) {
  DeliveryTarget view;
  view.details = target.details.get();
  view.service = target.service.get();
  view.prepare = PrepareOptions{target.format, target.overflow, target.emojis};
  view.retry = target.retry;
  view.wait = target.wait;
  view.connect_timeout = target.connect_timeout;
  view.read_timeout = target.read_timeout;
  view.verify = target.verify;
  // Left empty when the URL gave no setting, so that the engine can tell this from an explicit one
  // and use the asset's default.
  if (target.redirect_given) view.redirect = target.redirect;
  view.time_zone = target.time_zone ? &*target.time_zone : nullptr;
  view.store = std::move(store);
  view.trust = target.trust;
  return view;
}

std::string result_label(std::string_view schema, std::string_view name) {
  return fmt::format("{}:// ({})", schema, name);
}

}  // namespace

Task<std::vector<DeliveryAttempt>> deliver_target(const Notification& notification,
                                                  const Target& target, const Asset& asset,
                                                  PlatformHandle platform,
                                                  std::optional<std::uint32_t> retry_override,
                                                  FetchPolicyHandle fetch_policy,
                                                  std::shared_ptr<ReplyBudget> reply_budget) {
  DeliveryTarget view =
      delivery_view(target, open_target_store(target, asset, platform->env_handle()));
  view.fetch_policy = std::move(fetch_policy);
  view.reply_budget = std::move(reply_budget);
  // The view lives in this coroutine's frame and deliver only borrows it. Awaiting here, instead
  // of handing back deliver's task, keeps it alive to the end.
  co_return co_await deliver(notification, view, asset, platform, retry_override);
}

Task<std::optional<std::vector<StepOutcome>>> run_teardown(const Target& target, const Asset& asset,
                                                           PlatformHandle platform) {
  auto store = target.state->store();
  // A target without an open store has made no delivery through deliver_target, so there is
  // nothing to tear down.
  if (!store) co_return std::nullopt;
  const DeliveryTarget view = delivery_view(target, std::move(store));
  co_return co_await teardown(view, asset, platform);
}

namespace {

// Everything one run shares between its chunks; lives in the run's frame.
struct RunState {
  // These references lead into the frame of run_notify_async or to its arguments; they stay valid
  // because it awaits the chunks before it returns.
  const AsyncTidewing& notifier;
  const Notification& notification;
  const ResultObserver& observer;
  const TagSelector& selector;
  std::vector<const Target*> targets;  // by run index
  // What the replies of all its deliveries may hold at once.
  std::shared_ptr<ReplyBudget> replies = std::make_shared<ReplyBudget>(kRunReplyBudget);
};

using IndexedResult = std::pair<std::size_t, TargetResult>;

Task<TargetResult> deliver_one(const RunState& run, const Target& target, const Asset& asset,
                               std::optional<std::uint32_t> retry_override) {
  // Each delivery collects into a list of its own, so that warnings of targets running side by
  // side do not mix.
  auto warnings = std::make_shared<WarningsList>();
  auto attempts = co_await with_warnings(
      warnings, deliver_target(run.notification, target, asset, run.notifier.platform,
                               retry_override, run.notifier.fetch_policy, run.replies));
  TargetResult result;
  result.label = result_label(target.schema, target.details->name);
  // Copied before the next line moves the attempts away.
  if (!attempts.empty()) result.last_outcomes = attempts.back().outcomes;
  result.attempts = std::move(attempts);
  result.warnings = warnings->take();
  result.storage_id = target_storage_id(target, asset);
  result.service_id = std::string(target.details->id);
  co_return result;
}

Task<std::vector<IndexedResult>> run_chunk(const RunState& run, std::vector<std::size_t> indices) {
  DeliveryLimiter& limiter = run.notifier.limiter ? *run.notifier.limiter : delivery_limiter();
  // One permit covers the whole chunk and is held until the coroutine ends, throttle pauses
  // included.
  auto permit = co_await limiter.acquire();
  std::map<std::string_view, MonoTime> last_delivery;
  std::vector<IndexedResult> out;
  out.reserve(indices.size());
  for (const std::size_t index : indices) {
    const Target& target = *run.targets[index];
    const auto& details = *target.details;
    const auto throttle = std::chrono::duration_cast<Duration>(details.throttle);
    // The throttle counts from the end of the last delivery of the same service id: with a
    // throttle of 3 s and 1.2 s elapsed, the chunk sleeps 1.8 s. In a sequential chunk other
    // services in between are not held up, and their time counts towards the pause.
    if (auto last = last_delivery.find(details.id); last != last_delivery.end()) {
      const auto elapsed = monotonic_now() - last->second;
      if (elapsed < throttle)
        co_await run.notifier.platform->sleep(
            std::chrono::duration_cast<Duration>(throttle - elapsed));
    }
    std::optional<std::uint32_t> retry_override;
    // A count beyond 32 bits is clamped before the cast, which would otherwise wrap it to a small
    // number; deliver then applies its own cap.
    if (auto retry = run.selector.retry(target.tags))
      retry_override = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(*retry, std::numeric_limits<std::uint32_t>::max()));
    // Most targets use the notifier's Asset as it is; copy it only for those that adjust it.
    std::optional<Asset> adjusted;
    if (target.asset_overrides) adjusted = effective_asset(run.notifier, target);
    const Asset& asset = adjusted ? *adjusted : run.notifier.asset;
    auto result = co_await deliver_one(run, target, asset, retry_override);
    // The observer hears of each target as it finishes, not in target order, and before the end of
    // the run marks results as settled.
    if (run.observer) run.observer(result);
    out.emplace_back(index, std::move(result));
    // Only a chunk of one throttled kind has a next target to space out.
    if (indices.size() > 1) last_delivery[details.id] = monotonic_now();
  }
  co_return out;
}

// The chunks of one pass: all targets in one with the sequential flag; otherwise one per
// throttled service kind and one per other target, in the order of their first target.
std::vector<std::vector<std::size_t>> make_chunks(const RunState& run,
                                                  const std::vector<std::size_t>& indices) {
  std::vector<std::vector<std::size_t>> chunks;
  if (run.notifier.sequential) {
    chunks.push_back(indices);
    return chunks;
  }
  std::map<std::string_view, std::size_t> by_kind;
  for (const std::size_t index : indices) {
    const auto& details = *run.targets[index]->details;
    if (details.throttle.count() == 0) {
      chunks.push_back({index});
      continue;
    }
    // The slot records the position the new chunk is about to get, so the chunk must be appended
    // right after. With targets 0 and 2 of one throttled kind and 1 unthrottled, the chunks are
    // {0, 2} and {1}.
    auto [slot, fresh] = by_kind.try_emplace(details.id, chunks.size());
    if (fresh) chunks.emplace_back();
    chunks[slot->second].push_back(index);
  }
  return chunks;
}

}  // namespace

Task<std::vector<TargetResult>> run_notify_async(const AsyncTidewing& notifier,
                                                 const Notification& notification,
                                                 ResultObserver observer,
                                                 std::optional<TagFilter> filter,
                                                 std::optional<TemplateVars> vars) {
  const TagFilter effective_filter = filter ? *filter : default_tag_filter();
  const TemplateVars template_vars = vars ? *vars : TemplateVars{};
  Selection selection = select_targets(notifier, effective_filter, template_vars);
  const TagSelector selector(effective_filter);
  RunState run{notifier, notification, observer, selector, selection.matched};
  // The run index puts matched targets first and built ones after them; groups, chunks and results
  // all refer to it. The pointers lead into selection.built, which must not grow from here on.
  for (const auto& built : selection.built) run.targets.push_back(&built);

  std::vector<std::vector<TagSpec>> tags;
  tags.reserve(run.targets.size());
  for (const auto* target : run.targets) tags.push_back(target->tags);
  std::vector<PriorityGroup> groups = notify_dispatch(effective_filter, tags);
  // Holds the level at which each group succeeded and stays empty for a group that never did.
  std::vector<std::optional<std::size_t>> finished_at(groups.size());

  std::vector<IndexedResult> all;
  for (;;) {
    auto pass = sort_unique_indices(groups);
    if (!pass || pass->empty()) break;
    std::vector<Task<std::vector<IndexedResult>>> chunks;
    // run_chunk takes its indices by value because the vector made here is gone before the task
    // has finished.
    for (auto& chunk : make_chunks(run, *pass)) chunks.push_back(run_chunk(run, std::move(chunk)));
    auto chunk_results = co_await when_all(std::move(chunks));
    const std::size_t pass_start = all.size();
    std::size_t in_pass = 0;
    for (const auto& results : chunk_results) in_pass += results.size();
    all.reserve(pass_start + in_pass);
    for (auto& results : chunk_results)
      for (auto& result : results) all.push_back(std::move(result));
    // Built anew in each pass and only after the pass's results are in place, since growth of the
    // list would invalidate the pointers. Only results of this pass count.
    std::vector<const TargetResult*> by_index(run.targets.size(), nullptr);
    for (std::size_t i = pass_start; i < all.size(); ++i) by_index[all[i].first] = &all[i].second;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      auto& group = groups[g];
      if (!group.active()) continue;
      const auto& level = group.levels[group.cursor];
      // A level needs all its targets delivered: with two targets and one failure the group falls
      // through to its next level.
      const bool delivered = std::all_of(
          level.indices.begin(), level.indices.end(),
          [&](std::size_t i) { return by_index[i] != nullptr && by_index[i]->delivered(); });
      if (delivered) {
        group.finished = true;
        finished_at[g] = group.cursor;
      } else {
        ++group.cursor;
      }
    }
  }

  // Into target order (passes keep their order for one target): the sort moves small
  // positions, and each result moves once.
  {
    std::vector<std::pair<std::size_t, std::size_t>> order;
    order.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) order.emplace_back(all[i].first, i);
    // Results with the indices 2, 0, 2 are taken from positions 1, 0, 2; the stable sort keeps the
    // two results of target 2 in pass order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<IndexedResult> sorted;
    sorted.reserve(all.size());
    for (const auto& [index, position] : order) sorted.push_back(std::move(all[position]));
    all = std::move(sorted);
  }
  for (auto& [index, result] : all) {
    if (result.delivered()) continue;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!finished_at[g]) continue;
      // Only levels before the successful one are searched: a group that finished at level 2
      // settles failures in levels 0 and 1. Failures of groups that never finished stay unsettled
      // unless another group covers them.
      for (std::size_t level = 0; level < *finished_at[g]; ++level) {
        const auto& members = groups[g].levels[level].indices;
        if (std::find(members.begin(), members.end(), index) != members.end())
          result.settled = true;
      }
    }
  }

  // These targets live only as long as this run, so close_notifier could not reach them later. The
  // temporary asset lasts until the awaited teardown is done, as both belong to one expression.
  for (const auto& built : selection.built)
    (void)co_await run_teardown(built, effective_asset(notifier, built), notifier.platform);

  std::vector<TargetResult> results;
  results.reserve(all.size() + selection.failed.size());
  for (auto& [index, result] : all) results.push_back(std::move(result));
  // Entries that could not be built come after the results of real targets, with an error outcome
  // but no attempts, and reach the observer only now.
  for (auto& [entry, error] : selection.failed) {
    TargetResult result;
    result.label = result_label(entry->url.schema, entry->details->name);
    result.last_outcomes.push_back(StepOutcome{std::nullopt, std::move(error)});
    result.service_id = std::string(entry->details->id);
    if (observer) observer(result);
    results.push_back(std::move(result));
  }
  co_return results;
}

Task<void> close_notifier(AsyncTidewing& notifier) {
  // Set before the first wait, so the destructor stays quiet even when the teardowns do not run to
  // the end.
  notifier.closed = true;
  for (const auto& target : notifier.targets)
    (void)co_await run_teardown(target, effective_asset(notifier, target), notifier.platform);
}

}  // namespace tidewing
