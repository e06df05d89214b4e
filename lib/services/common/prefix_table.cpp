/*
 * Finds the first table key that agrees with a value by prefix, in either direction. Cutting and
 * lower-casing apply to the value alone, so a table searched with lower_case set needs lower-case
 * keys to be hit. The scan reads keys through a key_at callback and so knows nothing of the entry
 * type; its callers turn the index back into an entry.
 */
#include "services/common/prefix_table.hpp"

#include <string>

#include "base/utf8.hpp"

namespace tidewing::services {

std::optional<std::size_t> prefix_match_index(std::size_t count,
                                              std::string_view (*key_at)(const void*, std::size_t),
                                              const void* table, std::string_view value,
                                              PrefixRule rule) {
  value = value.substr(0, rule.value_chars);
  if (value.empty()) return std::nullopt;
  std::string lowered;
  if (rule.lower_case) {
    // lowered owns the text that value views from here on, so it must live as long as the loop
    // below.
    lowered = utf8::to_ascii_lower(value);
    value = lowered;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = key_at(table, i);
    const bool hit = rule.direction == PrefixDirection::KeyPrefixOfValue ? value.starts_with(key)
                                                                         : key.starts_with(value);
    if (hit) return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> prefix_lookup_word(std::span<const std::string_view> words,
                                                   std::string_view value, PrefixRule rule) {
  const auto index = prefix_match_index(
      words.size(),
      [](const void* t, std::size_t i) { return static_cast<const std::string_view*>(t)[i]; },
      words.data(), value, rule);
  if (!index) return std::nullopt;
  return words[*index];
}

}  // namespace tidewing::services
