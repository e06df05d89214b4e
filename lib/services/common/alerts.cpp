#include "services/common/alerts.hpp"

#include "base/digest.hpp"
#include "base/parse.hpp"

namespace tidewing::services {

std::string first_line_digest(std::string_view body) {
  const std::string_view line = body.substr(0, body.find('\n'));
  return hex_lower(sha256_digest(trim_text(line)));
}

std::string title_or_first_line_digest(const PreparedMessage& message) {
  if (!message.title.empty()) return hex_lower(sha256_digest(trim_text(message.title)));
  return first_line_digest(message.body);
}

}  // namespace tidewing::services
