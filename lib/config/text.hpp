// The TEXT configuration format (one URL per line with optional tags, group assignments,
// includes and comments) and the small text functions shared with the command line and the
// server: the line splitter, the single-URL test and format detection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"

namespace tidewing::config {

// Splits at every run of carriage returns ending in a line feed; a final line break yields an
// empty last line.
std::vector<std::string_view> split_config_lines(std::string_view text);
// The lower-cased schema when the whole text is one URL line (at most one final line feed).
std::optional<std::string> single_url_schema(std::string_view text);
ConfigFormat detect_config_format(std::string_view text);

ConfigDocument read_text_document(std::string_view text);

}  // namespace tidewing::config
