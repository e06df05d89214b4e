// Pieces of the listings that several commands print.
#pragma once

#include <string>
#include <vector>

namespace tidewing::app {

// "      tags: a, b\n": the tag names sorted in byte order; "" for no tags.
std::string tags_line(std::vector<std::string> tags);

}  // namespace tidewing::app
