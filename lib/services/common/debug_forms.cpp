/*
 * Writes lists and optional values as debug text, passing plain text through debug_quote and
 * putting a fixed mask where a secret would stand.
 */
#include "services/common/debug_forms.hpp"

#include <fmt/format.h>

#include "core/service.hpp"

namespace tidewing::services {

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

std::string debug_pairs(std::span<const std::pair<std::string, std::string>> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out +=
        (i ? ", (" : "(") + debug_quote(items[i].first) + ", " + debug_quote(items[i].second) + ")";
  return out + "]";
}

// Takes a count instead of the items, so the text can show how many secrets there are and nothing
// of their content; 0 gives "[]".
std::string debug_secret_list(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += i ? ", \"***\"" : "\"***\"";
  return out + "]";
}

std::string debug_optional(std::optional<std::int64_t> number) {
  return number ? fmt::format("Some({})", *number) : std::string("None");
}

// Only the presence of the secret is tested; its value is not read.
std::string debug_optional(const std::optional<Secret>& secret) {
  return secret ? std::string("Some(\"***\")") : std::string("None");
}

std::string debug_optional(std::optional<std::string_view> text) {
  return text ? "Some(" + debug_quote(*text) + ")" : std::string("None");
}

}  // namespace tidewing::services
