/*
 * Formats single listing lines; the tags are sorted in a by-value copy, and their label is
 * right-aligned to ten columns.
 */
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

std::string target_label(std::string_view schema, std::string_view service_name) {
  return fmt::format("{}:// ({})", schema, service_name);
}

}  // namespace tidewing::app
