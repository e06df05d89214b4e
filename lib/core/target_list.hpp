// Lists of targets taken from one service URL: phone numbers, e-mail addresses, ids and
// further URLs, written with or without separators. The builders never fail and never log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidewing {

// Cut at every Unicode whitespace character, ",", ";", "[" and "]"; empty pieces dropped.
std::vector<std::string> split_plain(std::string_view text);

}  // namespace tidewing
