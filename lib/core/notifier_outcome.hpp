// The library's outcome code of a run's results (0 all delivered, 1 something got through,
// 2 failed, 3 nothing selected, 4 everything timed out).
#pragma once

#include <span>

#include "core/notifier_types.hpp"

namespace tidewing {

// A transport failure whose text begins with "timed out", also below Context labels.
bool is_timeout_error(const NotifyError& error);
// 0 all accepted, 1 some failed, 2 all failed (not all time-outs), 4 all timed out or none.
int attempt_class(const DeliveryAttempt& attempt);
int result_class(const TargetResult& result);
bool all_targets_settled(std::span<const TargetResult> results);
int delivery_outcome_code(std::span<const TargetResult> results);

}  // namespace tidewing
