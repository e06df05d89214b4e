// The two request shapes of the services that address topics, channels or targets: one
// labelled step per item, or one unlabelled step when the URL names none.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "core/plan.hpp"

namespace tidewing::services {

// `build(&item)` for every item, each labelled with its item; `build(nullptr)` once, without
// a label, when there are no items. The steps run as one list.
PlanStep steps_per_item(std::span<const std::string> items,
                        const std::function<PlanStep(const std::string* item)>& build);

}  // namespace tidewing::services
