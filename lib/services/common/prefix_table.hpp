// The ordered word tables that push services read priorities, levels, urgencies and sounds
// from. A URL value is matched leniently against the table's keys in table order; the first
// match wins. Two directions occur: a key that is a prefix of the value ("h" matches "High"),
// or a key that begins with the value ("b" matches "bell.caf").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tidewing::services {

enum class PrefixDirection : unsigned char {
  KeyPrefixOfValue,  // the value starts with the key
  ValueStartsKey,    // the key starts with the value
};

struct PrefixRule {
  PrefixDirection direction = PrefixDirection::KeyPrefixOfValue;
  bool lower_case = true;  // the value is lower-cased (ASCII) before it is compared
  std::size_t value_chars = std::string_view::npos;  // only this many leading bytes count
};

template <class T>
struct PrefixEntry {
  std::string_view key;
  T value;
};

// The index of the first key that matches `value` under `rule`; none for an empty value.
std::optional<std::size_t> prefix_match_index(std::size_t count,
                                              std::string_view (*key_at)(const void*, std::size_t),
                                              const void* table, std::string_view value,
                                              PrefixRule rule);

template <class T>
std::optional<T> prefix_lookup(std::span<const PrefixEntry<T>> table, std::string_view value,
                               PrefixRule rule = {}) {
  const auto index = prefix_match_index(
      table.size(),
      [](const void* t, std::size_t i) { return static_cast<const PrefixEntry<T>*>(t)[i].key; },
      table.data(), value, rule);
  if (!index) return std::nullopt;
  return table[*index].value;
}

// For tables of words alone: the matching word itself.
std::optional<std::string_view> prefix_lookup_word(std::span<const std::string_view> words,
                                                   std::string_view value, PrefixRule rule);

}  // namespace tidewing::services
