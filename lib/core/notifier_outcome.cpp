/*
 * Reduces the outcomes of a run to one number, level by level: steps to an attempt class, attempts
 * to a result class, results to the final code. Time-outs keep their own class only while nothing
 * else went wrong at that level.
 */
#include "core/notifier_outcome.hpp"

#include <algorithm>

namespace tidewing {

bool TargetResult::delivered() const {
  return !last_outcomes.empty() &&
         std::none_of(last_outcomes.begin(), last_outcomes.end(),
                      [](const StepOutcome& o) { return o.error.has_value(); });
}

bool is_timeout_error(const NotifyError& error) {
  if (const auto* t = error.as<error::TransportTransient>()) return t->text.starts_with("timed out");
  if (const auto* u = error.as<error::TransportUnknown>()) return u->text.starts_with("timed out");
  if (const auto* c = error.as<error::Context>()) return c->inner && is_timeout_error(*c->inner);
  return false;
}

int attempt_class(const DeliveryAttempt& attempt) {
  const auto& outcomes = attempt.outcomes;
  if (outcomes.empty()) return 4;
  const auto failed = std::count_if(outcomes.begin(), outcomes.end(),
                                    [](const StepOutcome& o) { return o.error.has_value(); });
  if (failed == 0) return 0;
  // One failure among three outcomes gives 1; three among three goes on to the time-out check,
  // where every error is therefore present to dereference.
  if (static_cast<std::size_t>(failed) < outcomes.size()) return 1;
  const bool all_timeouts = std::all_of(outcomes.begin(), outcomes.end(),
                                        [](const StepOutcome& o) { return is_timeout_error(*o.error); });
  return all_timeouts ? 4 : 2;
}

int result_class(const TargetResult& result) {
  if (result.delivered()) return 0;
  // Needed because all_of is true for an empty range, which would report a time-out.
  if (result.attempts.empty()) return 2;
  const bool all_four = std::all_of(result.attempts.rbegin(), result.attempts.rend(),
                                    [](const DeliveryAttempt& a) { return attempt_class(a) == 4; });
  return all_four ? 4 : 2;
}

bool all_targets_settled(std::span<const TargetResult> results) {
  return !results.empty() && std::all_of(results.begin(), results.end(), [](const TargetResult& r) {
    return r.delivered() || r.settled;
  });
}

int delivery_outcome_code(std::span<const TargetResult> results) {
  if (results.empty()) return 3;
  if (all_targets_settled(results)) return 0;
  // Any attempt counts here, including an earlier one: a target that got one of two steps through
  // and then timed out still gives 1.
  for (const auto& result : results)
    for (const auto& attempt : result.attempts)
      if (const int c = attempt_class(attempt); c == 0 || c == 1) return 1;
  // One target timed out and another refused gives 2, not 4.
  if (std::all_of(results.begin(), results.end(),
                  [](const TargetResult& r) { return result_class(r) == 4; }))
    return 4;
  return 2;
}

}  // namespace tidewing
