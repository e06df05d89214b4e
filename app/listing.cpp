#include "listing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tidewing::app {

std::string tags_line(std::vector<std::string> tags) {
  if (tags.empty()) return {};
  std::sort(tags.begin(), tags.end());
  return fmt::format("{:>10}: {}\n", "tags", fmt::join(tags, ", "));
}

}  // namespace tidewing::app
