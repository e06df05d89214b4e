/*
 * Builds plan steps through a caller's callback, which must accept a null pointer.
 */
#include "services/push/item_steps.hpp"

#include <vector>

#include "core/plan.hpp"

namespace tidewing::services {

PlanStep steps_per_item(std::span<const std::string> items,
                        const std::function<PlanStep(const std::string* item)>& build) {
  if (items.empty()) {
    // Even the single step is wrapped in a list, so both branches return a PlanStep::all.
    std::vector<PlanStep> one;
    one.push_back(build(nullptr));
    return PlanStep::all(std::move(one));
  }
  return PlanStep::all(
      labelled_target_steps(items, [&](const std::string& item) { return build(&item); }));
}

}  // namespace tidewing::services
