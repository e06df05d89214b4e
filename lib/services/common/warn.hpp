// The one way a service reports a dropped recipient or a skipped resource: a warning line
// under its log target and the same text, once, in the delivery's warnings list.
#pragma once

#include <string>
#include <string_view>

namespace tidewing::services {

void service_warning(std::string_view log_target, std::string text);

}  // namespace tidewing::services
