// Where the service URLs of one run come from, and the --template-var values.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tidewing::app {

// The parts between carriage returns, line feeds and ";", empty parts dropped, not trimmed.
std::vector<std::string> split_env_list(std::string_view text);

// The 23 default configuration files, in the order they are tried (all that exist are used).
std::vector<std::string> default_config_paths();

// 1 to 32 ASCII letters, digits or "_".
bool is_template_var_name(std::string_view text);

struct TemplateVar {
  std::string name;  // as given (its case kept)
  std::string value;
  bool operator==(const TemplateVar&) const = default;
};

// The NAME=VALUE items in order, or the "error: ...\n" line for stderr (exit code 2).
std::expected<std::vector<TemplateVar>, std::string> parse_template_vars(
    const std::vector<std::string>& values);

}  // namespace tidewing::app
