// `${NAME}` templates of YAML configurations. The reader turns each placeholder of a declared
// variable into a token of letters and digits ("a" + marker + "t" + number + "z") that the
// service URL parser keeps; the values replace the tokens when a notification is sent.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/regex.hpp"
#include "config/yaml/value.hpp"
#include "core/config_services.hpp"

namespace tidewing::config {

inline constexpr std::size_t kTemplateValueMaxChars = 1024;
inline constexpr std::size_t kTemplateMarkerAttempts = 8;
inline constexpr std::string_view kTemplateEnvPrefix = "BELLCRY_TEMPLATE_";

struct TemplateDecl {
  std::string name;  // lower-cased
  std::optional<std::string> default_value;
  bool operator==(const TemplateDecl&) const = default;
};

struct TemplateError {
  std::string message;
  std::optional<std::string> name;  // the variable it concerns, when one
  bool missing = false;             // no value anywhere for `name`
};

// One document's template state; shared by every target in template form of that document.
class TemplateSet {
 public:
  TemplateSet(std::string marker, std::vector<TemplateDecl> declarations);

  const std::string& marker() const { return marker_; }
  const std::vector<TemplateDecl>& declarations() const { return declarations_; }
  const std::vector<std::string>& used_names() const { return used_names_; }
  // The token of `name`, recording the name on its first use (only while the document is read).
  std::string token_for(std::string_view name);
  std::string token_text(std::size_t number) const;
  const Regex& token_pattern() const { return token_pattern_; }

 private:
  std::string marker_;
  std::vector<TemplateDecl> declarations_;
  std::vector<std::string> used_names_;
  Regex token_pattern_;
};

// What a caller supplies for resolution.
struct TemplateValues {
  std::vector<std::pair<std::string, std::string>> given;
  bool allow_env = true;
  // Stands in for the process environment when set.
  std::optional<std::map<std::string, std::string>> env_table;
};

std::expected<std::vector<TemplateDecl>, TemplateError> read_template_section(
    const YamlValue& value);
std::expected<std::string, TemplateError> template_value_from_yaml(std::string_view name,
                                                                   const YamlValue& value);
std::expected<std::string, TemplateError> validate_template_value(std::string_view name,
                                                                  std::string text);
bool template_is_declared(const std::vector<TemplateDecl>& declarations, std::string_view name);
// A marker that does not occur in `document`, or none when 8 random draws all occur.
std::optional<std::string> draw_template_marker(const Env& env, std::string_view document);

std::string expand_template(TemplateSet& set, std::string_view text);
YamlValue expand_template_value(TemplateSet& set, const YamlValue& value);
// expand_template on the part after the first "://"; texts without "://" are unchanged.
std::string expand_url_template(TemplateSet& set, std::string_view text);
bool schema_has_placeholder(std::string_view text);

std::optional<std::string> token_name(const TemplateSet& set, std::string_view text);
void collect_token_names(const TemplateSet& set, std::string_view text,
                         std::vector<std::string>& names);
bool url_has_tokens(const TemplateSet& set, std::string_view text);
void collect_placeholder_names(const YamlValue& value, std::vector<std::string>& names);

std::string substitute_tokens(const TemplateSet& set, std::string_view text,
                              const TemplateVars& table);
// Every token shown as "${NAME}"; unchanged without a set.
std::string display_tokens(const TemplateSet* set, std::string_view text);

// The values of the declared variables (only `wanted` ones when given): the given value, the
// declared default, or BELLCRY_TEMPLATE_<NAME> from the environment, in that order.
std::expected<TemplateVars, TemplateError> resolve_template_values(
    const TemplateValues& values, const std::vector<TemplateDecl>& declarations,
    const std::vector<std::string>* wanted, const Env& env);

}  // namespace tidewing::config
