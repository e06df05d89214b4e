/*
 * Splits and checks the plain text behind a run's sources and template variables, without touching
 * the environment or the file system. The path lists it yields may still hold "~"; resolve_sources
 * expands and tests them. parse_template_vars stands apart and stops at its first bad item.
 */
#include "sources/sources.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace tidewing::app {

std::vector<std::string> split_env_list(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n' || text[i] == ';') {
      // Adjacent separators leave `i` equal to `start`, so "a\r\n;b" gives just "a" and "b".
      if (i > start) parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string> default_config_paths() {
  std::vector<std::string> paths;
  const auto with_endings = [&](std::string_view base) {
    // The empty ending comes first, so the bare name precedes its variants.
    for (std::string_view ending : {"", ".conf", ".yml", ".yaml"})
      paths.push_back(fmt::format("{}{}", base, ending));
  };
  for (std::string_view base :
       {"~/.bellcry", "~/.config/bellcry", "~/.bellcry/bellcry", "~/.config/bellcry/bellcry"})
    with_endings(base);
  for (std::string_view path : {"/etc/bellcry", "/etc/bellcry.yml", "/etc/bellcry.yaml"})
    paths.emplace_back(path);
  with_endings("/etc/bellcry/bellcry");
  return paths;
}

bool is_template_var_name(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::expected<std::vector<TemplateVar>, std::string> parse_template_vars(
    const std::vector<std::string>& values) {
  std::vector<TemplateVar> vars;
  for (const std::string& item : values) {
    // The first "=" splits, so "A=b=c" gives "A" and "b=c", the value untrimmed. Without one,
    // substr takes the whole item, which the error then shows.
    const auto eq = item.find('=');
    const std::string name(utf8::trim_ascii(std::string_view(item).substr(0, eq)));
    if (eq == std::string::npos || !is_template_var_name(name))
      return std::unexpected(fmt::format(
          "error: the --template-var (-tv) name '{}' is not in the expected NAME=VALUE format.\n",
          name));
    // Names differing only in case clash: "Host" after "HOST" is refused.
    const std::string lower = utf8::to_ascii_lower(name);
    if (std::any_of(vars.begin(), vars.end(),
                    [&](const TemplateVar& v) { return utf8::to_ascii_lower(v.name) == lower; }))
      return std::unexpected(fmt::format(
          "error: the --template-var (-tv) name '{}' was provided more than once.\n", name));
    vars.push_back({name, item.substr(eq + 1)});
  }
  return vars;
}

}  // namespace tidewing::app
