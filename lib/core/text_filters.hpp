// Small filters services run over message texts before they send them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidewing {

// A backslash before an ASCII punctuation character dropped.
std::string unescape_punctuation(std::string_view text);
// The text when it holds more than white space (kept as written); none otherwise.
std::optional<std::string> nonblank_text(std::optional<std::string> text);
// None when the text holds CR "*" LF; else "&", "<", ">" escaped.
std::optional<std::string> escape_html_newlines(std::string_view text);

}  // namespace tidewing
