// The three markups a notification body can be written in.
#pragma once

#include <cstdint>
#include <string_view>

namespace tidewing {

enum class BodyFormat : std::uint8_t { Text = 0, Html = 1, Markdown = 2, Unset = 255 };

// "text", "html", "markdown" (trimmed, any ASCII case); anything else is Unset.
BodyFormat format_from_name(std::string_view name);
// The name of a format; "" for Unset.
std::string_view format_name(BodyFormat format);

}  // namespace tidewing
