#include "services/common/warn.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"

namespace tidewing::services {

void service_warning(std::string_view log_target, std::string text) {
  // A warning may quote a peer (a room, a device, a reply member): one line, bounded.
  text = utf8::clean_line(text, NotifyError::kServiceTextChars);
  log::warn(log_target, "{}", text);
  warning_push(std::move(text));
}

}  // namespace tidewing::services
