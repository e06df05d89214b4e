// What targets and the asset need of the configuration code: tag merging, "~" paths, and
// the template variables that fill "${NAME}" placeholders of deferred configuration entries.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "core/tag.hpp"

namespace tidewing {

class Env;

// Appends each tag whose name is not empty and not yet among `tags`, sorts `tags` by name and
// rebuilds `names` from it.
void merge_tag_list(std::vector<TagSpec>& tags, std::vector<std::string>& names,
                    std::span<const TagSpec> extra);

// Any record with `tags` and `tag_names` (a target, a configuration item).
template <class Record>
Record& merge_target_tags(Record& record, std::span<const TagSpec> extra) {
  merge_tag_list(record.tags, record.tag_names, extra);
  return record;
}

// "~" and "~/..." are taken relative to HOME (unchanged without HOME); a relative result is
// joined to the current directory (unchanged when that cannot be read).
std::filesystem::path expand_path(std::string_view text, const Env& env);
std::filesystem::path expand_path(std::string_view text);

// Template variables given to a run: lower-cased names and their values.
using TemplateVars = std::map<std::string, std::string, std::less<>>;

struct TemplateLookupError {
  bool missing = false;  // no value anywhere; `text` then names the variable
  std::string name;
  std::string text;
};

// The value of one template variable: the run's variables first, then the environment
// variable BELLCRY_TEMPLATE_<NAME> (trimmed, not empty).
std::expected<std::string, TemplateLookupError> template_env_value(const TemplateVars& vars,
                                                                   std::string_view name,
                                                                   const Env& env);

// The placeholder pattern "${NAME}", names of 1 to 32 letters, digits or "_".
const Regex& template_placeholder();
// The names of the placeholders in `text`, lower-cased, in order of first appearance.
std::vector<std::string> template_names(std::string_view text);

// The replacement of one placeholder match; the match itself when the variable has no value.
std::string template_replace_closure(const TemplateVars& vars, const RegexMatch& match,
                                     const Env& env);
// Every placeholder of `text` replaced through template_replace_closure.
std::string template_fill(const TemplateVars& vars, std::string_view text, const Env& env);

}  // namespace tidewing
