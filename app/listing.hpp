// Pieces of the listings that several commands print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidewing::app {

// "      tags: a, b\n": the tag names sorted in byte order; "" for no tags.
std::string tags_line(std::vector<std::string> tags);

// "{schema}:// ({display name})": how a target or template entry is named in listings.
std::string target_label(std::string_view schema, std::string_view service_name);

}  // namespace tidewing::app
