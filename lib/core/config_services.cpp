/*
 * Merges tag lists, expands paths and fills "${NAME}" placeholders. The template functions build
 * on each other: template_fill walks the placeholder matches and passes each to
 * template_replace_closure, which asks template_env_value for the value and keeps the placeholder
 * when there is none. template_names uses the same pattern, so both agree on what counts as a
 * placeholder.
 */
#include "core/config_services.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/utf8.hpp"

namespace tidewing {

void merge_tag_list(std::vector<TagSpec>& tags, std::vector<std::string>& names,
                    std::span<const TagSpec> extra) {
  std::set<std::string_view> known;
  for (const TagSpec& have : tags) known.insert(have.tag);
  // `known` holds views of the names in `tags`, so new tags are gathered apart; appending to
  // `tags` inside the loop could reallocate it and leave those views dangling. On a duplicate name
  // the tag already present, or the first in `extra`, wins.
  std::vector<TagSpec> fresh;
  for (const TagSpec& tag : extra) {
    if (!tag.tag.empty() && known.insert(tag.tag).second) fresh.push_back(tag);
  }
  tags.insert(tags.end(), std::make_move_iterator(fresh.begin()),
              std::make_move_iterator(fresh.end()));
  std::stable_sort(tags.begin(), tags.end(),
                   [](const TagSpec& a, const TagSpec& b) { return a.tag < b.tag; });
  names.clear();
  names.reserve(tags.size());
  for (const TagSpec& tag : tags) names.push_back(tag.tag);
}

std::filesystem::path expand_path(std::string_view text, const Env& env) {
  std::filesystem::path result{std::string(text)};
  // "~bob/x" is not expanded; it is treated as an ordinary relative path.
  if (text == "~" || text.starts_with("~/")) {
    if (const auto home = env.env_var("HOME")) {
      // Every leading slash must go, since appending an absolute path with "/=" would replace the
      // home directory: "~//docs" would become "/docs".
      std::string_view rest = text.substr(1);
      while (rest.starts_with('/')) rest.remove_prefix(1);
      result = std::filesystem::path(*home);
      if (!rest.empty()) result /= std::string(rest);
    }
  }
  // Also applies to a "~" left in place without HOME and to a HOME that is itself relative.
  if (!result.native().starts_with('/')) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) result = cwd / result;
  }
  return result;
}

std::filesystem::path expand_path(std::string_view text) {
  return expand_path(text, *system_env());
}

std::expected<std::string, TemplateLookupError> template_env_value(const TemplateVars& vars,
                                                                   std::string_view name,
                                                                   const Env& env) {
  const std::string key = utf8::to_ascii_lower(name);
  // A run variable counts even when its value is empty, whereas a blank environment value is
  // treated as missing. "Token" is looked up as "token", then as BELLCRY_TEMPLATE_TOKEN.
  if (const auto found = vars.find(key); found != vars.end()) return found->second;
  if (const auto value = env.env_var("BELLCRY_TEMPLATE_" + utf8::to_ascii_upper(name))) {
    const std::string_view trimmed = utf8::trim_ascii(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(TemplateLookupError{
      true, std::string(name), fmt::format("No value available for template variable '{}'", name)});
}

const Regex& template_placeholder() {
  static const Regex pattern = Regex::fixed(R"(\$\{(?P<name>[A-Za-z0-9_]{1,32})\})");
  return pattern;
}

std::vector<std::string> template_names(std::string_view text) {
  std::vector<std::string> names;
  for (const auto& match : template_placeholder().find_all(text)) {
    // The group is a required part of the pattern, so it is set in every match.
    std::string name = utf8::to_ascii_lower(*match.named("name"));
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  return names;
}

std::string template_replace_closure(const TemplateVars& vars, const RegexMatch& match,
                                     const Env& env) {
  const auto name = match.named("name");
  if (!name) return std::string(match.group(0));
  auto value = template_env_value(vars, *name, env);
  return value ? std::move(*value) : std::string(match.group(0));
}

std::string template_fill(const TemplateVars& vars, std::string_view text, const Env& env) {
  std::string out;
  std::size_t copied = 0;
  // Matches come from the original text, so a value that itself contains "${X}" is not expanded
  // again. In "a ${X} b" the match spans 2 to 6: "a " is copied, then the value, then the tail
  // from 6.
  for (const auto& match : template_placeholder().find_all(text)) {
    out.append(text.substr(copied, match.start() - copied));
    out.append(template_replace_closure(vars, match, env));
    copied = match.end();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tidewing
