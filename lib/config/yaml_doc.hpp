// The YAML configuration document: `version`, `template`, `asset`, `tag`/`tags`, `groups`,
// `include` and `urls`, whose items are URL strings or mappings that hang options on a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "config/model.hpp"
#include "config/template.hpp"
#include "config/yaml/value.hpp"
#include "core/url.hpp"

namespace tidewing::config {

using EntryOptions = std::vector<std::pair<std::string, YamlValue>>;

ConfigDocument read_yaml_document(std::string_view text, const LoaderSettings& settings,
                                  const Env& env);
ConfigDocument read_yaml_document(std::string_view text, const LoaderSettings& settings);

// Str itself, numbers as their text, Bool "yes"/"no", Seq the non-empty texts of its items
// joined with ","; none for Null, Map and a Seq that leaves nothing.
std::optional<std::string> yaml_value_to_url_text(const YamlValue& value);
// "@", ":", "/", "?", "#", "&", blank and backslash as "%XX".
std::string encode_url_part(std::string_view text);
// '+' for `headers`, '-' for `params`, ':' for `payload`.
std::optional<char> url_entry_prefix(std::string_view key);
void fold_entry_keys(EntryOptions& options);
EntryOptions build_entry_options(const EntryOptions& item_options, const YamlValue& mapping);
bool url_is_loadable(std::string_view url, const LoaderSettings& settings);
// URL items of a list text (a new item where blanks, commas or semicolons precede a schema);
// without "://" and with `plain`, the plain items.
std::vector<std::string> split_url_list(std::string_view text, bool plain);

// The sorted token names found in the parts of a parsed URL.
std::vector<std::string> token_names_in_url(const TemplateSet& set, const ParsedUrl& url);
// The first token name of `url` that the parsed form of the URL no longer carries.
std::optional<std::string> unresolved_template_name(const TemplateSet* set, std::string_view url,
                                                    const LoaderSettings& settings);

// Whether `key` is a key of the `asset` section that carries a description.
bool asset_key_is_described(std::string_view key);

}  // namespace tidewing::config
