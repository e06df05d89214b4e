/*
 * Cuts configuration text and YAML values into tag items. split_tag_items does the cutting and
 * appends to the caller's vector, collect_tag_texts walks nested sequences into that same vector,
 * and sort_unique turns the result into a sorted set as the last step.
 */
#include "config/tags.hpp"

#include <algorithm>

namespace tidewing::config {

namespace {
bool is_separator(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
    case ',':
    case ';':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}
}  // namespace

void split_tag_items(std::string_view text, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    // Separators at the end of the text leave start equal to i, so "a, b;" yields "a" and "b" and
    // no empty item.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
}

void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

std::vector<std::string> tag_set_of(std::string_view text) {
  std::vector<std::string> out;
  split_tag_items(text, out);
  sort_unique(out);
  return out;
}

void collect_tag_texts(const YamlValue& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case YamlValue::Kind::Str:
      split_tag_items(value.as_str(), out);
      return;
    case YamlValue::Kind::Seq:
      for (const auto& item : value.as_seq()) collect_tag_texts(item, out);
      return;
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
    case YamlValue::Kind::Map:
      if (yaml_truthy(value)) split_tag_items(yaml_scalar_text(value), out);
      return;
    case YamlValue::Kind::Null:
    case YamlValue::Kind::Bool:
      return;
  }
}

std::vector<std::string> tags_from_value(const YamlValue& value) {
  std::vector<std::string> out;
  collect_tag_texts(value, out);
  sort_unique(out);
  return out;
}

}  // namespace tidewing::config
