#include "config/text.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "config/groups.hpp"
#include "config/tags.hpp"
#include "core/tag.hpp"

namespace tidewing::config {

namespace {

constexpr std::string_view kLog = "tidewing::config_def::text";

const Regex& text_line_pattern() {
  static const Regex re = Regex::fixed(
      R"((?i)^\s*(?P<line>([;#]+(?P<comment>.*))|(\s*(?P<tags>[a-z0-9, \t_:-]+)\s*=|=)?\s*((?P<url>[a-z0-9]{1,32}://.*)|(?P<assign>[a-z0-9, \t_-]+))|include\s+(?P<config>.+))?\s*$)");
  return re;
}

// A line that begins a YAML mapping entry ("urls:", "version: 1").
const Regex& yaml_key_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^\s*[a-z0-9]+:)");
  return re;
}

const Regex& single_url_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^\s*(?P<schema>[a-z0-9]{1,32})://.*\n?\z)");
  return re;
}

}  // namespace

std::vector<std::string_view> split_config_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while ((pos = text.find('\n', pos)) != std::string_view::npos) {
    std::size_t end = pos;
    while (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = ++pos;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::optional<std::string> single_url_schema(std::string_view text) {
  auto m = single_url_pattern().match_at(text);
  if (!m) return std::nullopt;
  return utf8::to_ascii_lower(*m->named("schema"));
}

// The first line that is neither blank nor a comment decides, by the TEXT reader's own
// grammar: a URL line (tags, blanks and "=" before it as the reader takes them), an include
// line or a group assignment that names its groups and members is TEXT; a line that begins a
// YAML mapping entry is YAML; anything else is not detected: a YAML list item or document
// marker, and the lines the reader drops with a message ("= a, b", a lone word).
ConfigFormat detect_config_format(std::string_view text) {
  for (auto line : split_config_lines(utf8::without_bom(text))) {
    if (auto m = text_line_pattern().match_at(line)) {
      if (!m->named("line") || m->named("comment")) continue;
      if (m->named("url") || m->named("config")) return ConfigFormat::Text;
      auto tags = m->named("tags");
      auto assign = m->named("assign");
      if (tags && assign && !tag_set_of(*tags).empty() && !tag_set_of(*assign).empty())
        return ConfigFormat::Text;
    }
    return yaml_key_pattern().match_at(line) ? ConfigFormat::Yaml : ConfigFormat::Unknown;
  }
  return ConfigFormat::Text;
}

ConfigDocument read_text_document(std::string_view text) {
  ConfigDocument doc;
  TagGroups groups;
  TagGroupIndex index(groups);
  std::size_t number = 0;
  for (auto line : split_config_lines(utf8::without_bom(text))) {
    ++number;
    auto m = text_line_pattern().match_at(line);
    if (!m) {
      log::error(kLog, "Invalid TEXT configuration format found on line {}.", number);
      return ConfigDocument{};
    }
    if (auto config = m->named("config")) {
      doc.includes.emplace_back(utf8::trim_ascii(*config));
      continue;
    }
    auto tags_group = m->named("tags");
    std::vector<std::string> tags =
        tags_group ? tag_set_of(*tags_group) : std::vector<std::string>{};
    if (auto assign = m->named("assign")) {
      if (tags.empty()) {
        doc.messages.push_back(
            fmt::format("Unparseable tag assignment - no group(s) on line {}", number));
        continue;
      }
      std::vector<std::string> assigned = tag_set_of(*assign);
      if (assigned.empty()) {
        doc.messages.push_back(
            fmt::format("Unparseable tag assignment - no tag(s) to assign on line {}", number));
        continue;
      }
      for (const auto& name : tags) {
        if (index.over_bound()) break;
        const std::size_t group = index.find_or_insert(name);
        for (const auto& tag : assigned) {
          if (tag != name) index.add_member(group, tag);
        }
      }
      continue;
    }
    if (auto url = m->named("url")) {
      bool retry = false;
      for (const auto& tag : tags) {
        if (parse_tag(tag).retry) retry = true;
      }
      if (retry) {
        doc.messages.push_back(fmt::format(
            "You can not specify a retry count as part of a service tag on line {}; use "
            "?retry=N in the URL instead.",
            number));
        continue;
      }
      doc.entries.push_back(ConfigEntry{std::string(utf8::trim_ascii(*url)), std::move(tags),
                                        fmt::format("line {}", number)});
    }
  }
  apply_document_groups(doc, index);
  return doc;
}

}  // namespace tidewing::config
