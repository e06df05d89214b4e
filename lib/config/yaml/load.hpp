// Builds the YAML value tree of one document from libyaml's event parser.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "config/yaml/value.hpp"

namespace tidewing::config {

// Collections may nest this deep, the copies that aliases make included; one more gives
// "nesting too deep".
inline constexpr std::size_t kYamlMaxDepth = 200;
// Every value of the tree counts, including the copies that aliases make; a text whose aliases
// would expand beyond this many values is refused ("too many nodes after alias expansion"),
// so that a few kilobytes of nested aliases cannot exhaust memory.
inline constexpr std::size_t kYamlMaxNodes = 2'000'000;

// Parses a whole text holding at most one document; an empty stream is Null.
std::expected<YamlValue, YamlError> load_yaml_single(std::string_view text);

}  // namespace tidewing::config
