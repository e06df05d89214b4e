/*
 * Collects chat targets from a URL. Duplicates are removed within "to" only: path a/b with b and c
 * in "to" gives a, b, b, c.
 */
#include "services/chat/chat_url.hpp"

#include "core/target_list.hpp"
#include "core/url.hpp"

namespace tidewing::services {

std::vector<std::string> path_and_to_targets(const ParsedUrl& url) {
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : unique_items_of_text(*to)) items.push_back(std::move(item));
  return items;
}

}  // namespace tidewing::services
