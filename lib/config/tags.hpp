// Tag texts of configuration values: items split at runs of whitespace, ",", ";", "[" and "]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/yaml/value.hpp"

namespace tidewing::config {

// Appends the non-empty items of `text` in order, repeats kept.
void split_tag_items(std::string_view text, std::vector<std::string>& out);
// The items of `text` as a sorted set (byte order, each once).
std::vector<std::string> tag_set_of(std::string_view text);
// Sorts in byte order and drops repeats.
void sort_unique(std::vector<std::string>& items);

// The tag texts of a value, in order with repeats: Str items; Seq the items of each element;
// non-zero Int/Float their text's items; a non-empty Map its text form's items.
void collect_tag_texts(const YamlValue& value, std::vector<std::string>& out);
// collect_tag_texts, sorted and without repeats.
std::vector<std::string> tags_from_value(const YamlValue& value);

}  // namespace tidewing::config
