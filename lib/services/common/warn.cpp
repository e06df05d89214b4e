#include "services/common/warn.hpp"

#include "base/log.hpp"
#include "base/warnings.hpp"

namespace tidewing::services {

void service_warning(std::string_view log_target, std::string text) {
  log::warn(log_target, "{}", text);
  warning_push(std::move(text));
}

}  // namespace tidewing::services
