/*
 * Turns the query arguments of a service URL into text, integers and flags, looking up aliases and
 * defaults in the service's descriptors. The typed readers go through arg_raw for what the URL
 * says and, except for the optional-returning ones, fall back on arg_default. Separate helpers
 * read loosely typed JSON values and write a descriptor as JSON. The last part reduces a service
 * URL to a form for logs: it isolates the host, consults the first record that handles the schema,
 * and replaces the host with "***" when a template marks it secret or it does not read as a host.
 * The functions keep no state between calls.
 */
#include "core/args.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "base/parse.hpp"
#include "http/address.hpp"

namespace tidewing {

std::optional<std::string_view> arg_raw(const ServiceDetails& details, const ParsedUrl& url,
                                        std::string_view key) {
  // The key itself wins over its aliases, and aliases are tried in descriptor order, whatever
  // their order in the URL.
  if (const auto value = query_value(url, key)) return value;
  if (const ArgSpec* spec = find_arg(details.params, key)) {
    for (const std::string_view alias : spec->aliases)
      if (const auto value = query_value(url, alias)) return value;
  }
  return std::nullopt;
}

std::string_view arg_default(const ServiceDetails& details, std::string_view key) {
  // A token descriptor hides a parameter of the same key even when its own default is empty.
  if (const ArgSpec* spec = find_arg(details.tokens, key)) return spec->default_value;
  if (const ArgSpec* spec = find_arg(details.params, key)) return spec->default_value;
  return {};
}

std::optional<std::string> arg_decoded(const ServiceDetails& details, const ParsedUrl& url,
                                       std::string_view key) {
  const auto raw = arg_raw(details, url, key);
  // Emptiness is tested before decoding, so "key=" counts as not given and arg_text then uses the
  // default.
  if (!raw || raw->empty()) return std::nullopt;
  return percent_decode(*raw);
}

std::string arg_text(const ServiceDetails& details, const ParsedUrl& url, std::string_view key) {
  if (auto decoded = arg_decoded(details, url, key)) return std::move(*decoded);
  // The default is used as the descriptor writes it, without percent-decoding.
  return std::string(arg_default(details, key));
}

std::optional<std::int64_t> arg_int_raw(const ServiceDetails& details, const ParsedUrl& url,
                                        std::string_view key) {
  const auto raw = arg_raw(details, url, key);
  // The raw text is parsed without percent-decoding, unlike in arg_decoded.
  if (!raw || raw->empty()) return std::nullopt;
  return text_to_int(*raw);
}

std::int64_t arg_int(const ServiceDetails& details, const ParsedUrl& url, std::string_view key) {
  // A malformed number is treated like a missing one: "abc" with a default of "5" gives 5.
  if (const auto value = arg_int_raw(details, url, key)) return *value;
  return text_to_int(arg_default(details, key)).value_or(0);
}

bool arg_flag_or_false(const ServiceDetails& details, const ParsedUrl& url, std::string_view key) {
  // The default matters only when the argument is absent. With a default of "yes", an unrecognized
  // "maybe" gives false here but true in arg_flag.
  if (const auto raw = arg_raw(details, url, key)) return text_to_bool(*raw, false);
  return text_to_bool(arg_default(details, key), false);
}

bool arg_flag(const ServiceDetails& details, const ParsedUrl& url, std::string_view key) {
  // The default is read first because it serves twice: for an absent argument and for an
  // unrecognized value.
  const bool fallback = text_to_bool(arg_default(details, key), false);
  if (const auto raw = arg_raw(details, url, key)) return text_to_bool(*raw, fallback);
  return fallback;
}

bool json_truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Reading as double is enough for a zero test, since no nonzero integer rounds to 0. NaN
      // differs from 0 and so counts as true.
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    // Binary and discarded values land here.
    default:
      return false;
  }
}

std::optional<std::string> json_text_if_truthy(const nlohmann::json& value) {
  // Containers are refused even when they hold elements. The number 0 and false give none, while
  // the text "0" is not empty and passes.
  if (value.is_array() || value.is_object() || !json_truthy(value)) return std::nullopt;
  // Texts skip dump(), which would add quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::optional<std::int64_t> json_to_int(const nlohmann::json& value) {
  // In nlohmann::json, is_number_integer() is also true for unsigned values, so they are excluded
  // here and get their own range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Truncating first turns -1.9 into -1. The upper bound is 2^63 with a strict comparison, because
  // the largest int64 has no exact double, and casting a value outside the range would be
  // undefined. NaN fails both comparisons, so the negated test rejects it.
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Out of range (or NaN) has no integer reading.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return text_to_int(value.get_ref<const std::string&>());
  // Booleans, null, arrays and objects have no integer reading.
  return std::nullopt;
}

// The helpers leave out empty texts, empty lists and false flags, so a missing member means
// "empty" or "false". The type is written in every case.
nlohmann::json arg_spec_json(const ArgSpec& spec) {
  nlohmann::json out = nlohmann::json::object();
  const auto text = [&](const char* key, std::string_view value) {
    if (!value.empty()) out[key] = std::string(value);
  };
  const auto list = [&](const char* key, TextList values) {
    if (values.empty()) return;
    auto& array = out[key] = nlohmann::json::array();
    for (const std::string_view v : values) array.push_back(std::string(v));
  };
  const auto flag = [&](const char* key, bool value) {
    if (value) out[key] = true;
  };
  text("key", spec.key);
  text("name", spec.name);
  out["type"] = std::string(arg_type_name(spec.type));
  text("default", spec.default_value);
  list("values", spec.values);
  // Bounds are tested for presence, not value, so a minimum of 0 is still written.
  if (spec.min) out["min"] = *spec.min;
  if (spec.max) out["max"] = *spec.max;
  flag("required", spec.required);
  flag("secret", spec.secret);
  list("aliases", spec.aliases);
  list("sets", spec.sets);
  text("delim", spec.delim);
  text("pattern", spec.pattern);
  text("prefix", spec.prefix);
  list("group", spec.group);
  text("note", spec.note);
  flag("inferred", spec.inferred);
  flag("ignored", spec.ignored);
  return out;
}

namespace {

// Whether a template of the kind writes one secret token, alone, before its "@".
bool secret_user_part(const ServiceDetails& record) {
  for (const std::string_view tmpl : record.templates) {
    const auto t_sep = tmpl.find("://");
    if (t_sep == std::string_view::npos) continue;
    std::string_view part = tmpl.substr(t_sep + 3);
    // Only the part before the path and query is examined, as redact_url_in does with the URL
    // itself.
    part = part.substr(0, part.find_first_of("/?"));
    const auto t_at = part.rfind('@');
    if (t_at == std::string_view::npos) continue;
    const std::string_view user = part.substr(0, t_at);
    // The first "}" must be the last character, so "{user}:{password}" is refused and "{token}"
    // passes. Three characters is the least that leaves a name between the braces.
    if (user.size() < 3 || user.front() != '{' || user.back() != '}' ||
        user.find('}') != user.size() - 1)
      continue;
    const std::string_view token = user.substr(1, user.size() - 2);
    for (const ArgSpec& spec : record.tokens)
      if (spec.key == token && spec.secret) return true;
  }
  return false;
}

// "word/word" or "name:word/word", where a host would hold a "." or a numeric port.
bool webhook_user_part(std::string_view user) {
  const auto slash = user.find('/');
  // There must be exactly one "/" with text on both sides and no ".", so "abc/def" passes while
  // "host.example/def" reads as a host and path.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == user.size() ||
      user.find('/', slash + 1) != std::string_view::npos ||
      user.find('.') != std::string_view::npos)
    return false;
  const auto colon = user.find(':');
  if (colon == std::string_view::npos) return true;
  // "name:abc/def" gives the word "abc" and passes; "name:8080/def" gives only digits and reads as
  // a host, port and path. The condition keeps the subtraction from wrapping when the colon
  // follows the slash.
  const std::string_view word = user.substr(colon + 1, slash > colon ? slash - colon - 1 : 0);
  return slash > colon && !word.empty() &&
         word.find_first_not_of("0123456789") != std::string_view::npos;
}

// A "${NAME}" placeholder of a configuration template at `pos` (as a dry run shows one): its
// length, 0 when there is none.
std::size_t placeholder_at(std::string_view text, std::size_t pos) {
  // `pos` must not exceed the text's size, or substr throws. "${PORT}" gives 7, while "${}" and an
  // unclosed "${PORT" give 0.
  if (text.substr(pos, 2) != "${") return 0;
  std::size_t end = pos + 2;
  while (end < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_'))
    ++end;
  return end > pos + 2 && end < text.size() && text[end] == '}' ? end + 1 - pos : 0;
}

// Labels of letters, digits, "-" and "_" (other UTF-8 bytes too, for names as written), one to
// 63 bytes each, with an optional final "."; dotted IPv4 addresses read as such names.
bool reads_as_host_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size();) {
    // Placeholders are skipped whole, as "$", "{" and "}" would fail the character test below.
    if (const std::size_t n = placeholder_at(name, i)) {
      i += n;
      label += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(name[i++]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(c) != 0 || c == '-' || c == '_' || c >= 0x80) {
      ++label;
    } else {
      return false;
    }
    if (label > 63) return false;
  }
  // An empty name passes, so a URL without a host keeps its empty host. Otherwise the last label
  // needs a character: "a.." loses one dot above, ends with label 0 and is refused.
  return label > 0 || name.empty();
}

// Empty (as "host:" may be written), up to 65535, or a placeholder.
bool reads_as_port(std::string_view port) {
  if (!port.empty() && placeholder_at(port, 0) == port.size()) return true;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit stops long inputs before `value` can overflow; "65536" fails at
    // its last digit.
    if (value > 65535) return false;
  }
  return true;
}

// Whether a host part may be shown: a host name or an IP address (IPv6 in brackets), with an
// optional numeric port. Anything else may be a secret written where a host belongs (a token
// with a mistyped scheme, a password with a "/" in it) and is not shown.
bool showable_host(std::string_view host) {
  std::string_view port;
  // "[::1]:8080" parses "::1" and then needs ":" and a port after the bracket; any other text
  // there is refused.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || !parse_ipv6_literal(host.substr(1, close - 1)))
      return false;
    const std::string_view after = host.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && reads_as_port(after.substr(1));
  }
  // The first colon ends the name. An IPv6 address without brackets, such as "::1", leaves ":1" as
  // its port and is refused.
  const auto colon = host.find(':');
  if (colon != std::string_view::npos) port = host.substr(colon + 1);
  return reads_as_host_name(host.substr(0, colon)) &&
         (colon == std::string_view::npos || reads_as_port(port));
}

}  // namespace

std::string redact_url_in(std::span<const ServiceDetails* const> table, std::string_view text) {
  const auto sep = text.find("://");
  // Without a schema separator, none of the input is repeated.
  if (sep == std::string_view::npos) return "<url>";
  const std::string_view schema = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // The last "@" is used, so a password containing "@" stays wholly on the dropped side:
  // "u:p@ss@host" leaves "host".
  const auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);

  for (const ServiceDetails* record : table) {
    if (!service_handles_schema(*record, schema)) continue;
    // A secret user part may be written as "word/word@host" (a webhook): the first "/" then
    // does not end the authority, and what comes before the "@" is never shown.
    if (at == std::string_view::npos && secret_user_part(*record)) {
      const std::string_view head = rest.substr(0, rest.find('?'));
      const auto user_end = head.find('@');
      const std::string_view user = head.substr(0, user_end);
      if (user_end != std::string_view::npos && webhook_user_part(user)) {
        const std::string_view after = head.substr(user_end + 1);
        host = after.substr(0, after.find('/'));
      }
    }
    // One template with a secret token at the host position is enough to hide the host, even if
    // other templates of the record put a plain host there.
    for (const std::string_view tmpl : record->templates) {
      const auto t_sep = tmpl.find("://");
      std::string_view part =
          t_sep == std::string_view::npos ? std::string_view() : tmpl.substr(t_sep + 3);
      part = part.substr(0, part.find_first_of("/?"));
      if (const auto t_at = part.rfind('@'); t_at != std::string_view::npos)
        part = part.substr(t_at + 1);
      if (!part.starts_with('{')) continue;
      const auto close = part.find('}');
      if (close == std::string_view::npos) continue;
      const std::string_view token = part.substr(1, close - 1);
      if (const ArgSpec* spec = find_arg(record->tokens, token); spec && spec->secret) {
        host = "***";
        break;
      }
    }
    break;  // only the first record that handles the schema is consulted
  }
  // Runs for schemas without a record too. A host already set to "***" fails the test and simply
  // stays "***".
  if (!showable_host(host)) host = "***";
  std::string out;
  // The 7 covers "://" (3) and "/..." (4).
  out.reserve(schema.size() + host.size() + 7);
  out.append(schema).append("://").append(host).append("/...");
  return out;
}

std::string redact_url(std::string_view text) {
  return redact_url_in(SERVICE_DETAILS_TABLE.span(), text);
}

}  // namespace tidewing
