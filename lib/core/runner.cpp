/*
 * Executes a PlanStep by recursion: run_plan_step picks the branch for the step's kind, does its
 * platform work, hands the outcome to the step's continuation where it has one, and runs the step
 * that comes back, until an answer is reached. One PlanContext goes by reference through the whole
 * run and gathers outcomes, the last network start and accepted labels. In flush mode the stores
 * are saved before platform work; requests, connections and datagrams then also wait out the
 * throttle. Failures are recorded where they occur, so the levels above only pass the bool on.
 */
#include "core/runner.hpp"

#include <atomic>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/file_trust.hpp"

namespace tidewing {

namespace {

constexpr std::string_view kTarget = "tidewing::plan";
// merge_target_options compares against these two values to tell an untouched time-out from a
// chosen one, so they must stay equal to the defaults a new OutgoingRequest carries.
constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(5);
constexpr Duration kDefaultReadTimeout = std::chrono::seconds(30);

MonoTime steady_now() { return std::chrono::steady_clock::now(); }

std::atomic<MonotonicSource> g_monotonic_source{&steady_now};

}  // namespace

MonoTime monotonic_now() { return g_monotonic_source.load(std::memory_order_relaxed)(); }

MonotonicSource set_monotonic_source(MonotonicSource source) {
  return g_monotonic_source.exchange(source ? source : &steady_now);
}

PlanContext PlanContext::for_store(PlatformHandle platform) {
  PlanContext context;
  context.platform = std::move(platform);
  return context;
}

OutgoingRequest merge_target_options(const PlanContext& context, OutgoingRequest request) {
  // With a logical and, either side can switch verification or redirects off, and neither can
  // switch back on what the other refused.
  request.verify_tls = request.verify_tls && context.verify;
  request.follow_redirects = request.follow_redirects && context.redirect;
  // Only time-outs left at the builder's defaults take the URL's: a service that chose its own
  // value for a request knows why.
  if (context.connect_timeout && request.connect_timeout == kDefaultConnectTimeout)
    request.connect_timeout = *context.connect_timeout;
  if (context.read_timeout && request.read_timeout == kDefaultReadTimeout)
    request.read_timeout = *context.read_timeout;
  // A budget already attached to the request wins over the run's shared one.
  if (!request.reply_budget) request.reply_budget = context.reply_budget;
  return request;
}

void log_attempts(PlanContext& context, const std::optional<std::string>& label,
                  const NotifyError& error) {
  std::string text = label ? fmt::format("{}: {}", *label, error.display()) : error.display();
  log::warn(kTarget, "{}", text);
  warning_push(std::move(text));
  context.outcomes.push_back(StepOutcome{label, error});
}

Task<void> wait_throttle(PlanContext& context) {
  // The first network operation of a run has no earlier start and goes out at once. With a
  // throttle of 1000 ms and a last start 400 ms ago, the sleep below lasts 600 ms.
  if (context.last_network_start && context.throttle > Duration::zero()) {
    const auto elapsed = monotonic_now() - *context.last_network_start;
    if (elapsed < context.throttle)
      co_await context.platform->sleep(
          std::chrono::duration_cast<Duration>(context.throttle - elapsed));
  }
  // The clock is read again because the sleep may have moved it. The stamp marks the start of an
  // operation, so the time it takes counts towards the next wait.
  context.last_network_start = monotonic_now();
}

Task<void> save_stores(const std::vector<StoreHandle>& stores, const PlatformHandle& platform) {
  for (const auto& store : stores) {
    // A fresh context has flush_each_step off, so the steps of a save do not trigger another save;
    // with it on, flush and save_stores would call each other without end.
    auto context = PlanContext::for_store(platform);
    (void)co_await run_plan_step(context, std::nullopt, store->save());
  }
}

namespace {

Task<void> flush(PlanContext& context) {
  if (!context.flush_each_step) co_return;
  co_await save_stores(context.stores, context.platform);
}

Task<bool> run_request(PlanContext& context, std::optional<std::string> label, plan::Request step) {
  const OutgoingRequest request = merge_target_options(context, std::move(step.prepared.request));
  // Saving comes before the throttle wait, so the time it takes is part of the elapsed time rather
  // than added to it.
  co_await flush(context);
  co_await wait_throttle(context);
  // Redacting parses the URL: only worth it when the line is written.
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "{} {}", method_text(request.method), redact_url(request.url));
  auto response = co_await context.platform->send_http_request(request);
  if (response) log::debug(kTarget, "-> HTTP {}", response->status);
  // A failed send reaches the handler too. Nothing is recorded here: the handler decides whether
  // the error becomes a Failed step, which run_plan_step then logs.
  auto next = step.prepared.handler(std::move(response));
  co_return co_await run_plan_step(context, std::move(label), std::move(next));
}

Task<bool> run_exchange_step(PlanContext& context, std::optional<std::string> label,
                             plan::Exchange step) {
  ConnectRequest connect = std::move(step.connect);
  connect.verify_tls = connect.verify_tls && context.verify;
  // Unlike requests, a connection always takes the URL's time-outs when it gives them.
  if (context.connect_timeout) connect.connect_timeout = *context.connect_timeout;
  if (context.read_timeout) connect.io_timeout = *context.read_timeout;
  co_await flush(context);
  co_await wait_throttle(context);
  auto transport = co_await context.platform->connect_transport(connect);
  if (!transport) {
    log_attempts(context, label, transport.error());
    co_return false;
  }
  // The starter takes ownership of the transport and carries the whole conversation; its result is
  // final, with no further step to run.
  auto outcome = co_await step.starter(std::move(*transport), *context.platform);
  if (!outcome) {
    log_attempts(context, label, outcome.error());
    co_return false;
  }
  co_return true;
}

Task<bool> run_datagram(PlanContext& context, std::optional<std::string> label,
                        plan::Datagram step) {
  co_await flush(context);
  co_await wait_throttle(context);
  auto sent = co_await context.platform->send_datagram(step.request);
  if (!sent) {
    log_attempts(context, label, sent.error());
    co_return false;
  }
  co_return true;
}

Task<bool> run_labelled(PlanContext& context, plan::Labelled step) {
  // The piece index is part of the key because the same label comes up again for each piece of a
  // split message. If piece 0 was accepted by "a" but not by "b", a retry skips (0, "a") and sends
  // to "b" alone.
  auto key = std::make_pair(context.piece_index, std::optional<std::string>(step.label));
  if (context.acceptance && context.acceptance->contains(key)) {
    log::debug(kTarget, "{}: already accepted this message; skipping", step.label);
    context.outcomes.push_back(StepOutcome{step.label, std::nullopt});
    co_return true;
  }
  const bool accepted = co_await run_plan_step(context, step.label, std::move(*step.inner));
  // A refusal adds no outcome here, since the failing inner step has already logged one under this
  // label. Without an acceptance memory the success is still reported, just not remembered.
  if (accepted) {
    if (context.acceptance) context.acceptance->insert(std::move(key));
    context.outcomes.push_back(StepOutcome{step.label, std::nullopt});
  }
  co_return accepted;
}

}  // namespace

Task<bool> run_plan_step(PlanContext& context, std::optional<std::string> label, PlanStep step) {
  if (step.is<plan::Done>()) co_return true;
  if (auto* failed = step.as<plan::Failed>()) {
    log_attempts(context, label, failed->error);
    co_return false;
  }
  if (auto* request = step.as<plan::Request>())
    co_return co_await run_request(context, std::move(label), std::move(*request));
  if (auto* all = step.as<plan::All>()) {
    // An empty All counts as accepted. One refusal makes the whole answer false.
    bool accepted = true;
    for (auto& element : all->steps) {
      // Every element runs, whatever the others gave.
      const bool ok = co_await run_plan_step(context, label, std::move(element));
      accepted = accepted && ok;
    }
    co_return accepted;
  }
  if (auto* sequence = step.as<plan::Sequence>()) {
    // Later elements may depend on earlier ones, so the first refusal ends the sequence and the
    // rest never run. An empty sequence is accepted.
    for (auto& element : sequence->steps)
      if (!co_await run_plan_step(context, label, std::move(element))) co_return false;
    co_return true;
  }
  if (auto* labelled = step.as<plan::Labelled>())
    co_return co_await run_labelled(context, std::move(*labelled));
  if (auto* exchange = step.as<plan::Exchange>())
    co_return co_await run_exchange_step(context, std::move(label), std::move(*exchange));
  if (auto* datagram = step.as<plan::Datagram>())
    co_return co_await run_datagram(context, std::move(label), std::move(*datagram));
  if (auto* command = step.as<plan::Command>()) {
    // Commands, OS calls, file steps and waits flush the stores but neither wait for the throttle
    // nor stamp it, as it spaces network operations only.
    co_await flush(context);
    auto output = co_await context.platform->run_command(command->request);
    auto next = command->next(std::move(output));
    co_return co_await run_plan_step(context, std::move(label), std::move(next));
  }
  if (auto* call = step.as<plan::OsCall>()) {
    co_await flush(context);
    auto outcome = co_await context.platform->os_call(call->request);
    auto next = call->next(std::move(outcome));
    co_return co_await run_plan_step(context, std::move(label), std::move(next));
  }
  if (auto* file = step.as<plan::File>()) {
    co_await flush(context);
    auto outcome = co_await guarded_file_operation(context.trust, context.target_store,
                                                   *context.platform, file->operation);
    auto next = file->next(std::move(outcome));
    co_return co_await run_plan_step(context, std::move(label), std::move(next));
  }
  if (auto* wait = step.as<plan::Wait>()) {
    co_await flush(context);
    co_await context.platform->sleep(wait->duration);
    auto next = wait->next();
    co_return co_await run_plan_step(context, std::move(label), std::move(next));
  }
  // This last branch has no test of its own: a kind added to PlanStep needs a branch above, or
  // std::get throws here. Deferred itself does no platform work, so it needs no flush.
  auto& deferred = std::get<plan::Deferred>(step.kind);
  auto next = deferred.next();
  co_return co_await run_plan_step(context, std::move(label), std::move(next));
}

}  // namespace tidewing
