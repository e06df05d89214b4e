// YAML 1.1 resolution of scalars: plain scalars by their text, tagged scalars by their tag.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/yaml/value.hpp"

namespace tidewing::config {

inline constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

// The YAML 1.1 integer reading (binary, octal, decimal, hexadecimal, sexagesimal), 128-bit
// signed; none when the text is not an integer or overflows.
std::optional<YamlInt> yaml_read_int(std::string_view text);
// The YAML 1.1 float reading; none when the text does not match the float pattern.
std::optional<double> yaml_read_float(std::string_view text);

// Resolves one scalar event. `tag` is the full tag (empty when the scalar has none); `plain`
// says whether the scalar was written without quotes or block style. Errors are messages.
std::expected<YamlValue, std::string> yaml_resolve_scalar(std::string_view text,
                                                          std::string_view tag, bool plain);

}  // namespace tidewing::config
