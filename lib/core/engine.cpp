/*
 * Sends one notification to one target in repeated attempts until one succeeds, the retry count is
 * used up or a failure is judged final. deliver loads the stores before it prepares the pieces,
 * then plans and runs the pieces in order under a new PlanContext per attempt. The acceptance
 * record and the delivery memory live outside the attempt loop, which lets a repeat resume behind
 * what was accepted. teardown runs a single plan with the same context setup and is not retried.
 */
#include "core/engine.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/asset.hpp"
#include "core/file_trust.hpp"
#include "core/notifier_types.hpp"
#include "core/registry.hpp"
#include "core/runner.hpp"

namespace tidewing {

namespace {

constexpr std::string_view kTarget = "tidewing::target";

// The log call has to come first, because the push moves the text away.
void target_warning(std::string text) {
  log::warn(kTarget, "{}", text);
  warning_push(std::move(text));
}

PlanContext attempt_context(const DeliveryTarget& target, const Asset& asset,
                            const PlatformHandle& platform, std::vector<StoreHandle> stores) {
  PlanContext context;
  context.stores = std::move(stores);
  context.throttle = std::chrono::duration_cast<Duration>(target.details->throttle);
  context.connect_timeout = target.connect_timeout;
  context.read_timeout = target.read_timeout;
  context.verify = target.verify;
  // A redirect setting from the URL wins; the asset's default applies only when the URL gave none.
  context.redirect = target.redirect.value_or(asset.http_redirects);
  context.flush_each_step = asset.storage_mode == StoreMode::Flush;
  context.platform = platform;
  context.trust = target.trust;
  context.target_store = target.store;
  context.reply_budget = target.reply_budget;
  return context;
}

// The target's own store comes first. Null extras are dropped here because deliver calls load() on
// each entry without a check.
std::vector<StoreHandle> store_list(const DeliveryTarget& target, const SendContext& context) {
  std::vector<StoreHandle> stores{target.store};
  for (auto& extra : target.service->extra_resources(context))
    if (extra) stores.push_back(std::move(extra));
  return stores;
}

// The pause before the next attempt, or none when the failures of this one are not worth
// another try.
std::optional<Duration> retry_pause(const DeliveryTarget& target,
                                    const std::vector<StepOutcome>& outcomes) {
  // One failure that is neither rate limited nor transient ends the retrying, even when other
  // steps of the attempt could be repeated.
  const auto name = target.details->name;
  std::optional<Duration> kept;
  for (const auto& outcome : outcomes) {
    if (!outcome.error) continue;
    const ErrorClass cls = classify_error(*outcome.error);
    switch (cls.kind) {
      case ErrorClass::Kind::RateLimited:
        // The longest delay asked for wins: with 5 s and 20 s in one attempt, 20 s is kept, since
        // a shorter pause would be too early for the second step.
        if (cls.delay) kept = std::max(kept.value_or(Duration::zero()), *cls.delay);
        break;
      case ErrorClass::Kind::Transient:
        break;
      default:
        target_warning(
            fmt::format("{}: not retrying ({}): {}", name, cls.text(), outcome.error->display()));
        return std::nullopt;
    }
  }
  // A request for exactly 300 s is still honoured; anything longer ends the retries.
  if (kept && *kept > kMaxRequestedDelay) {
    target_warning(fmt::format("{}: not retrying; the service asked to wait {}s", name,
                               std::chrono::duration_cast<std::chrono::seconds>(*kept).count()));
    return std::nullopt;
  }
  // The target's wait is the lower bound: a service asking for 200 ms with a wait of 500 ms gets
  // 500 ms.
  return std::max(kept.value_or(Duration::zero()), target.wait);
}

}  // namespace

Task<std::vector<DeliveryAttempt>> deliver(const Notification& notification,
                                           const DeliveryTarget& target, const Asset& asset,
                                           PlatformHandle platform,
                                           std::optional<std::uint32_t> retry_override) {
  // The override replaces the target's count instead of adding to it. Both are capped at 10, so a
  // delivery makes at most 11 attempts.
  const std::uint32_t retry =
      retry_override ? std::min(*retry_override, kMaxRetries) : std::min(target.retry, kMaxRetries);
  const MonoTime start = monotonic_now();
  DeliveryMemoryHandle memory = retry > 0 ? std::make_shared<DeliveryMemory>() : nullptr;
  const EnvHandle env = platform->env_handle();
  const SendContext base{asset, target.store, memory, {}, {}, env, target.time_zone, target.trust};
  const std::vector<StoreHandle> stores = store_list(target, base);

  // Stores are loaded before preparing and planning, with a separate context each so that load
  // outcomes stay out of the attempts. The result is dropped: a load that is not accepted does not
  // stop the delivery.
  for (const auto& store : stores) {
    auto context = PlanContext::for_store(platform);
    (void)co_await run_plan_step(context, std::nullopt, store->load());
  }

  std::vector<DeliveryAttempt> attempts;
  auto prepared =
      prepare_pieces(*target.details, *target.service, target.prepare, notification, base);
  // A message that cannot be prepared ends here with one attempt holding the error. Its duration
  // counts from the start of deliver, store loading included.
  if (!prepared) {
    attempts.push_back(DeliveryAttempt{{StepOutcome{std::nullopt, std::move(prepared.error())}},
                                       monotonic_now() - start});
    co_return attempts;
  }

  // One random id per delivery, offset by the piece index, so that the attempts of a piece
  // share its id and no two pieces do.
  std::uint64_t delivery_base = 0;
  // Without an environment the base stays 0 and the ids are the bare piece indices.
  if (env) {
    std::array<std::uint8_t, 8> random{};
    env->fill_random(random);
    for (const auto byte : random) delivery_base = delivery_base << 8 | byte;
  }
  AcceptanceMemory acceptance;
  const auto name = target.details->name;
  for (;;) {
    const MonoTime attempt_start = monotonic_now();
    PlanContext context = attempt_context(target, asset, platform, stores);
    if (retry > 0) context.acceptance = &acceptance;
    bool all_accepted = true;
    for (std::size_t k = 0; k < prepared->pieces.size(); ++k) {
      // The key without a label stands for the whole piece.
      if (retry > 0 && acceptance.contains({k, std::nullopt})) {
        log::debug(kTarget, "{}: piece {} already accepted; skipping", name, k + 1);
        continue;
      }
      PreparedMessage view = prepared_message_view(*prepared, k, notification);
      view.delivery_id = delivery_base + k;
      std::vector<LoadedFile> loaded;
      // Files and fetches are gathered again for each piece and attempt. The order matters:
      // remote_fetches sees the loaded files, and build_plan sees both.
      for (auto& op : target.service->local_resources(base)) {
        auto outcome = co_await guarded_file_operation(target.trust, target.store, *platform, op);
        loaded.emplace_back(std::move(op), std::move(outcome));
      }
      SendContext with_files = base;
      with_files.loaded_files = loaded;
      std::vector<FetchedResource> fetches;
      for (auto& request : target.service->remote_fetches(with_files)) {
        // The target's fetch policy replaces one set by the service, while its reply budget only
        // fills in where the request has none.
        if (target.fetch_policy) request.fetch_policy = target.fetch_policy;
        if (!request.reply_budget) request.reply_budget = target.reply_budget;
        auto response = co_await platform->send_http_request(request);
        fetches.emplace_back(std::move(request), std::move(response));
      }
      SendContext full = with_files;
      full.fetches = fetches;
      PlanStep step = target.service->build_plan(view, full);
      context.piece_index = k;
      const bool accepted = co_await run_plan_step(context, std::nullopt, std::move(step));
      // A piece that fails stops the attempt, so later pieces are not sent ahead of it. The next
      // attempt skips the accepted ones and resumes here.
      if (!accepted) {
        all_accepted = false;
        break;
      }
      if (retry > 0) acceptance.insert({k, std::nullopt});
    }
    co_await save_stores(stores, platform);
    // A run can end without a recorded step. The attempt still gets one outcome, with an error
    // only when a piece was not accepted.
    if (context.outcomes.empty()) {
      std::optional<NotifyError> error;
      if (!all_accepted) error = NotifyError::service("delivery failed");
      context.outcomes.push_back(StepOutcome{std::nullopt, std::move(error)});
    }
    attempts.push_back(
        DeliveryAttempt{std::move(context.outcomes), monotonic_now() - attempt_start});
    const auto& last = attempts.back();
    // The size already counts the attempt just made: with retry 2 the loop ends after the third,
    // with retry 0 after the first.
    if (last.successful() || attempts.size() > retry) break;
    const auto pause = retry_pause(target, last.outcomes);
    if (!pause) break;
    target_warning(
        fmt::format("{}: attempt {}/{} failed; trying again", name, attempts.size(), retry + 1));
    co_await platform->sleep(*pause);
  }
  co_return attempts;
}

Task<std::optional<std::vector<StepOutcome>>> teardown(const DeliveryTarget& target,
                                                       const Asset& asset,
                                                       PlatformHandle platform) {
  const EnvHandle env = platform->env_handle();
  const SendContext context{asset, target.store, nullptr,          {},
                            {},    env,          target.time_zone, target.trust};
  auto step = target.service->teardown_request(context);
  if (!step) co_return std::nullopt;
  PlanContext plan = attempt_context(target, asset, platform, store_list(target, context));
  const bool accepted = co_await run_plan_step(plan, std::nullopt, std::move(*step));
  // The store list was moved into the plan context, so it is saved from there.
  co_await save_stores(plan.stores, platform);
  if (plan.outcomes.empty()) {
    std::optional<NotifyError> error;
    if (!accepted) error = NotifyError::service("delivery failed");
    plan.outcomes.push_back(StepOutcome{std::nullopt, std::move(error)});
  }
  co_return std::move(plan.outcomes);
}

}  // namespace tidewing
