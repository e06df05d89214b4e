/*
 * Converts between notification types and their lower-case names; parsing accepts surrounding
 * whitespace and any ASCII case, and unknown text yields nullopt.
 */
#include "core/notify_type.hpp"

#include <string>

#include "base/utf8.hpp"

namespace tidewing {

std::optional<NotifyType> notify_type_from_text(std::string_view text) {
  const std::string lower = utf8::to_ascii_lower(utf8::trim_ascii(text));
  if (lower == "info") return NotifyType::Info;
  if (lower == "success") return NotifyType::Success;
  if (lower == "warning") return NotifyType::Warning;
  if (lower == "failure") return NotifyType::Failure;
  return std::nullopt;
}

std::string_view notify_type_name(NotifyType type) {
  switch (type) {
    case NotifyType::Info:
      return "info";
    case NotifyType::Success:
      return "success";
    case NotifyType::Warning:
      return "warning";
    case NotifyType::Failure:
      return "failure";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "info";
}

}  // namespace tidewing
