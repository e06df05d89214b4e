// Readers of the numeric option values. Each returns the value or the reason shown in the
// usage error; the same reader serves the command line and the option's environment variable.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tidewing::app {

// Blanks around the value are ignored; empty means the default 30; an optional sign.
std::expected<std::int64_t, std::string> read_prune_days(std::string_view text);
// Taken as written: decimal digits with an optional leading "+".
std::expected<std::uint64_t, std::string> read_uid_length(std::string_view text);
// Decimal digits, 0 to 4294967295.
std::expected<std::uint32_t, std::string> read_recursion_depth(std::string_view text);

}  // namespace tidewing::app
