/*
 * Replaces ${NAME} placeholders with tokens and later swaps the tokens for values.
 * read_template_section supplies the declarations and draw_template_marker a marker absent from
 * the document, the two inputs of a TemplateSet. The expand functions then write tokens, and
 * used_names_ grows with each new name. A token carries only an index into that list, so a text
 * must be read back with the set that wrote it. resolve_template_values builds the table that
 * substitute_tokens applies, while display_tokens turns tokens back into placeholders.
 */
#include "config/template.hpp"

#include <algorithm>
#include <cstdint>

#include "base/utf8.hpp"
#include "core/config_services.hpp"

namespace tidewing::config {

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string escape_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

TemplateError named_error(std::string message, std::string_view name) {
  return TemplateError{std::move(message), std::string(name)};
}

}  // namespace

// The pattern is built from marker_, since the parameter has been moved from by then; members
// initialise in declaration order, so marker_ must stay declared before token_pattern_. The number
// is limited to ten digits, the same limit token_name applies.
TemplateSet::TemplateSet(std::string marker, std::vector<TemplateDecl> declarations)
    : marker_(std::move(marker)),
      declarations_(std::move(declarations)),
      token_pattern_(Regex::fixed(fmt::format("a{}t([0-9]{{1,10}})z", escape_regex(marker_)))) {}

std::string TemplateSet::token_text(std::size_t number) const {
  return fmt::format("a{}t{}z", marker_, number);
}

// A name's number is its position in used_names_: the first name gets 0, the next new one 1, and
// asking for the first again gives 0. Entries must never be removed or reordered, or tokens
// already written would point to other names.
std::string TemplateSet::token_for(std::string_view name) {
  auto it = std::find(used_names_.begin(), used_names_.end(), name);
  std::size_t number = static_cast<std::size_t>(it - used_names_.begin());
  if (it == used_names_.end()) used_names_.emplace_back(name);
  return token_text(number);
}

std::expected<std::string, TemplateError> validate_template_value(std::string_view name,
                                                                  std::string text) {
  if (utf8::count(text) > kTemplateValueMaxChars) {
    return std::unexpected(named_error(
        fmt::format("Template variable '{}' exceeds {} characters.", name, kTemplateValueMaxChars),
        name));
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::decode_next(text, pos);
    // Tabs and line breaks fall under 0x20, and U+2028 and U+2029 are the Unicode line and
    // paragraph separators, so an accepted value stays on one line.
    if (c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029) {
      return std::unexpected(named_error(
          fmt::format("Template variable '{}' contains a control character.", name), name));
    }
  }
  return text;
}

std::expected<std::string, TemplateError> template_value_from_yaml(std::string_view name,
                                                                   const YamlValue& value) {
  std::string text;
  switch (value.kind()) {
    case YamlValue::Kind::Bool:
      // A YAML true becomes the text "yes" and false "no", not "true" and "false".
      text = value.as_bool() ? "yes" : "no";
      break;
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
    case YamlValue::Kind::Str:
      text = yaml_scalar_text(value);
      break;
    default:
      return std::unexpected(
          named_error(fmt::format("Template variable '{}' must be text.", name), name));
  }
  return validate_template_value(name, std::move(text));
}

// Only the name asked for is lower-cased here; the declarations must already hold lower-case
// names, as read_template_section stores them.
bool template_is_declared(const std::vector<TemplateDecl>& declarations, std::string_view name) {
  std::string lower = utf8::to_ascii_lower(name);
  return std::any_of(declarations.begin(), declarations.end(),
                     [&](const TemplateDecl& d) { return d.name == lower; });
}

// Gathers key and default pairs from either form first, then checks them in one loop; the first
// bad entry fails the whole section. The list [user, {Pass: x}] gives user without a default and
// pass with default "x".
std::expected<std::vector<TemplateDecl>, TemplateError> read_template_section(
    const YamlValue& value) {
  std::vector<std::pair<const YamlValue*, const YamlValue*>> pairs;
  // The pairs hold pointers, so a bare name in a list needs a null value that outlives the loop
  // iteration.
  static const YamlValue kNull;
  switch (value.kind()) {
    case YamlValue::Kind::Seq:
      for (const auto& item : value.as_seq()) {
        if (item.is_str()) {
          pairs.emplace_back(&item, &kNull);
        } else if (item.is_map()) {
          for (const auto& pair : item.as_map()) pairs.emplace_back(&pair.key, &pair.value);
        } else {
          return std::unexpected(TemplateError{"Invalid template declaration entry.", {}});
        }
      }
      break;
    case YamlValue::Kind::Map:
      for (const auto& pair : value.as_map()) pairs.emplace_back(&pair.key, &pair.value);
      break;
    default:
      return std::unexpected(
          TemplateError{"The template section must be a list or a mapping.", {}});
  }
  std::vector<TemplateDecl> declarations;
  for (const auto& [key, default_value] : pairs) {
    if (!key->is_str() || !valid_name(key->as_str())) {
      return std::unexpected(
          TemplateError{fmt::format("Invalid template variable name {}.", yaml_display(*key)), {}});
    }
    std::string name = utf8::to_ascii_lower(key->as_str());
    // The name is already lower-cased, so User and USER count as the same variable.
    if (template_is_declared(declarations, name)) {
      return std::unexpected(named_error(
          fmt::format("Template variable '{}' is declared more than once.", name), name));
    }
    TemplateDecl decl{name, std::nullopt};
    if (!default_value->is_null()) {
      auto text = template_value_from_yaml(name, *default_value);
      if (!text) return std::unexpected(text.error());
      decl.default_value = std::move(*text);
    }
    declarations.push_back(std::move(decl));
  }
  return declarations;
}

// The marker is "a" followed by two hex digits per random byte, 17 characters in all. Tokens are
// recognised by their text alone, so a marker that already occurs in the document is thrown away
// and drawn again; the caller gets nullopt when every attempt collides.
std::optional<std::string> draw_template_marker(const Env& env, std::string_view document) {
  for (std::size_t attempt = 0; attempt < kTemplateMarkerAttempts; ++attempt) {
    std::uint8_t bytes[8];
    env.fill_random(bytes);
    std::string marker = "a";
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : bytes) {
      marker.push_back(kHex[b >> 4]);
      marker.push_back(kHex[b & 15]);
    }
    if (document.find(marker) == std::string_view::npos) return marker;
  }
  return std::nullopt;
}

std::string expand_template(TemplateSet& set, std::string_view text) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t last = 0;
  for (const auto& m : template_placeholder().find_all(text)) {
    std::string name = utf8::to_ascii_lower(m.group(1));
    out.append(text.substr(last, m.start() - last));
    if (template_is_declared(set.declarations(), name)) {
      out += set.token_for(name);
    } else {
      // An undeclared placeholder stays in the text exactly as written.
      out.append(m.group(0));
    }
    last = m.end();
  }
  out.append(text.substr(last));
  return out;
}

YamlValue expand_template_value(TemplateSet& set, const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Str:
      return YamlValue::str(expand_template(set, value.as_str()));
    case YamlValue::Kind::Seq: {
      YamlSeq items;
      items.reserve(value.as_seq().size());
      for (const auto& item : value.as_seq()) items.push_back(expand_template_value(set, item));
      return YamlValue::seq(std::move(items));
    }
    case YamlValue::Kind::Map: {
      YamlMap pairs;
      pairs.reserve(value.as_map().size());
      for (const auto& pair : value.as_map()) {
        // Keys are copied unchanged; only the values of a mapping are expanded, at any depth.
        pairs.push_back(YamlPair{pair.key, expand_template_value(set, pair.value)});
      }
      return YamlValue::map(std::move(pairs));
    }
    default:
      return value;
  }
}

// Placeholders before "://" are left alone, and so is a text without "://"; schema_has_placeholder
// lets a caller detect the first case.
std::string expand_url_template(TemplateSet& set, std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, sep + 3)) + expand_template(set, text.substr(sep + 3));
}

bool schema_has_placeholder(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  return template_placeholder().search(text.substr(0, sep));
}

// Undoes token_text and returns nullopt for anything the set did not number. The smallest token is
// the marker plus four characters: "a", "t", one digit and "z". With a 17-character marker, a
// token ending in "t12z" has 22 characters, which leaves 22 - 17 - 3 = 2 digits.
std::optional<std::string> token_name(const TemplateSet& set, std::string_view text) {
  const std::string& marker = set.marker();
  if (text.size() < marker.size() + 4 || text[0] != 'a' ||
      text.substr(1, marker.size()) != marker || text[marker.size() + 1] != 't' ||
      text.back() != 'z') {
    return std::nullopt;
  }
  std::string_view digits = text.substr(marker.size() + 2, text.size() - marker.size() - 3);
  // Ten digits stay far below the limit of the 64-bit number, so the loop cannot overflow.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number >= set.used_names().size()) return std::nullopt;
  return set.used_names()[number];
}

// Appends in order of first appearance and skips names already in the vector, so one vector can
// gather names over several texts.
void collect_token_names(const TemplateSet& set, std::string_view text,
                         std::vector<std::string>& names) {
  if (text.find(set.marker()) == std::string_view::npos) return;
  for (const auto& m : set.token_pattern().find_all(text)) {
    if (auto name = token_name(set, m.group(0))) {
      if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
    }
  }
}

bool url_has_tokens(const TemplateSet& set, std::string_view text) {
  std::vector<std::string> names;
  collect_token_names(set, text, names);
  return !names.empty();
}

// Mapping keys are skipped, as in expand_template_value. Names are gathered whether or not they
// are declared.
void collect_placeholder_names(const YamlValue& value, std::vector<std::string>& names) {
  switch (value.kind()) {
    case YamlValue::Kind::Str:
      for (const auto& m : template_placeholder().find_all(value.as_str())) {
        std::string name = utf8::to_ascii_lower(m.group(1));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
      return;
    case YamlValue::Kind::Seq:
      for (const auto& item : value.as_seq()) collect_placeholder_names(item, names);
      return;
    case YamlValue::Kind::Map:
      for (const auto& pair : value.as_map()) collect_placeholder_names(pair.value, names);
      return;
    default:
      return;
  }
}

namespace {

// Works in a single pass over the original text, so an inserted replacement is not searched for
// tokens again. A token stays as it is when its number is unknown or the callback returns nullopt.
template <class Replace>
std::string replace_tokens(const TemplateSet& set, std::string_view text, Replace replace) {
  if (text.find(set.marker()) == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t last = 0;
  for (const auto& m : set.token_pattern().find_all(text)) {
    out.append(text.substr(last, m.start() - last));
    auto name = token_name(set, m.group(0));
    if (auto replacement = name ? replace(*name) : std::nullopt) {
      out += *replacement;
    } else {
      out.append(m.group(0));
    }
    last = m.end();
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace

std::string substitute_tokens(const TemplateSet& set, std::string_view text,
                              const TemplateVars& table) {
  return replace_tokens(set, text, [&](const std::string& name) -> std::optional<std::string> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

std::string display_tokens(const TemplateSet* set, std::string_view text) {
  // With an empty marker the pattern would shrink to "a", "t", digits and "z" and could match
  // ordinary text such as "at5z".
  if (!set || set->marker().empty()) return std::string(text);
  return replace_tokens(*set, text, [](const std::string& name) -> std::optional<std::string> {
    // The doubled braces are literal, so user is shown as ${USER}; the case used in the document
    // is not kept.
    return fmt::format("${{{}}}", utf8::to_ascii_upper(name));
  });
}

// Each wanted variable takes the first source that has it: the given value, the declared default,
// then the environment if allowed. A null `wanted` means all declarations. One variable without a
// value fails the whole call.
std::expected<TemplateVars, TemplateError> resolve_template_values(
    const TemplateValues& values, const std::vector<TemplateDecl>& declarations,
    const std::vector<std::string>* wanted, const Env& env) {
  std::map<std::string, std::string> given;
  for (const auto& [raw_name, raw_value] : values.given) {
    std::string name = utf8::to_ascii_lower(raw_name);
    if (!template_is_declared(declarations, name)) continue;
    std::string_view value = utf8::trim_ascii(raw_value);
    // A blank given value counts as not given, so the default or the environment can still supply
    // it.
    if (value.empty()) continue;
    // This check runs before `wanted` is consulted, so an invalid value for a declared but
    // unwanted variable also fails the call.
    auto checked = validate_template_value(name, std::string(value));
    if (!checked) return std::unexpected(checked.error());
    given[name] = std::move(*checked);
  }
  TemplateVars table;
  for (const auto& decl : declarations) {
    if (wanted && std::find(wanted->begin(), wanted->end(), decl.name) == wanted->end()) {
      continue;
    }
    if (auto it = given.find(decl.name); it != given.end()) {
      table[decl.name] = it->second;
      continue;
    }
    if (decl.default_value) {
      table[decl.name] = *decl.default_value;
      continue;
    }
    if (values.allow_env) {
      std::string var = fmt::format("{}{}", kTemplateEnvPrefix, utf8::to_ascii_upper(decl.name));
      std::optional<std::string> found;
      // A supplied table replaces the real environment completely; a name absent from it is not
      // looked up through env.
      if (values.env_table) {
        if (auto it = values.env_table->find(var); it != values.env_table->end()) {
          found = it->second;
        }
      } else {
        found = env.env_var(var);
      }
      if (found) {
        std::string_view value = utf8::trim_ascii(*found);
        if (!value.empty()) {
          auto checked = validate_template_value(decl.name, std::string(value));
          if (!checked) return std::unexpected(checked.error());
          table[decl.name] = std::move(*checked);
          continue;
        }
      }
    }
    TemplateError missing = named_error(
        fmt::format("No value available for template variable '{}'", decl.name), decl.name);
    // The flag separates an absent value from an invalid one, which validate_template_value
    // reports.
    missing.missing = true;
    return std::unexpected(std::move(missing));
  }
  return table;
}

}  // namespace tidewing::config
