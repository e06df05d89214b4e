// The three markups a notification body can be written in, and conversion between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidewing {

enum class BodyFormat : std::uint8_t { Text = 0, Html = 1, Markdown = 2, Unset = 255 };

// "text", "html", "markdown" (trimmed, any ASCII case); anything else is Unset.
BodyFormat format_from_name(std::string_view name);
// The name of a format; "" for Unset.
std::string_view format_name(BodyFormat format);

// Converts a body between formats; never fails. Markdown is never reduced to plain text, and
// an Unset format on either side copies the text.
std::string convert_body(BodyFormat from, BodyFormat to, std::string_view text);

// Plain text made literal in Markdown by backslash escaping.
std::string text_to_markdown(std::string_view text);
// HTML rewritten as Markdown by a walk over its tags.
std::string html_to_markdown(std::string_view html);

}  // namespace tidewing
