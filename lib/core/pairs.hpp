// Ordered key-value lists that services fill in step by step: setting a key again replaces
// its value in place, so the first setting fixes the order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.hpp"

namespace tidewing {

using PairList = std::vector<std::pair<std::string_view, std::string>>;
void set_pair(PairList& pairs, std::string_view key, std::string value);
using WidePairList = std::vector<std::pair<std::string, std::optional<std::string>>>;
void set_pair_wide(WidePairList& pairs, std::string_view key, std::optional<std::string> value);

// Every key and value percent-decoded, in order.
QueryPairs decode_pairs(const QueryPairs& pairs);

}  // namespace tidewing
