/*
 * Updates ordered pair lists by linear search, and percent-decodes query pairs into a new list.
 */
#include "core/pairs.hpp"

#include "base/percent.hpp"

namespace tidewing {

void set_pair(PairList& pairs, std::string_view key, std::string value) {
  for (auto& pair : pairs) {
    if (pair.first == key) {
      pair.second = std::move(value);
      return;
    }
  }
  // The list keeps a view of the key, so the key's text must outlive the list; set_pair_wide
  // stores its own copy instead.
  pairs.emplace_back(key, std::move(value));
}

void set_pair_wide(WidePairList& pairs, std::string_view key, std::optional<std::string> value) {
  for (auto& pair : pairs) {
    if (pair.first == key) {
      pair.second = std::move(value);
      return;
    }
  }
  pairs.emplace_back(std::string(key), std::move(value));
}

QueryPairs decode_pairs(const QueryPairs& pairs) {
  QueryPairs out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs)
    out.emplace_back(percent_decode(key), percent_decode(value));
  return out;
}

}  // namespace tidewing
