/*
 * Decides what typed value a YAML scalar becomes. An untagged plain scalar is tried as a fixed
 * word, then an integer, then a float, and is otherwise text; a core tag instead forces one type
 * and fails when the text does not fit. Both number readers match the whole text against a pattern
 * first, then strip underscores and the sign and compute the value by notation. Integers build up
 * as an unsigned 128-bit magnitude under a limit chosen by sign, so overflow is caught before it
 * happens.
 */
#include "config/yaml/scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace tidewing::config {

namespace {

using U128 = unsigned __int128;

// A leading zero means octal, so 017 is 15, while 08 fits no branch here or in the float pattern
// and stays text. The base-60 form needs a first digit other than 0.
const Regex& int_pattern() {
  static const Regex re = Regex::fixed(
      R"(^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$)");
  return re;
}

// A point is required, and an exponent needs its sign: 1.5e+3 matches, but 1e5 and 1.5e3 do not
// and stay text when plain and untagged.
const Regex& float_pattern() {
  static const Regex re = Regex::fixed(
      R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)");
  return re;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Accumulates `digits` in `base` onto `acc`; false on a bad digit or when the value passes
// `limit`.
bool accumulate(U128& acc, std::string_view digits, unsigned base, U128 limit) {
  // Reached by 0b_, which matches the pattern but has no digits left once underscores are gone.
  if (digits.empty()) return false;
  for (char c : digits) {
    int d = digit_value(c);
    if (d >= static_cast<int>(base)) return false;
    // Tests acc * base + d <= limit without computing it. With limit 127, base 10 and acc 12,
    // digit 7 passes (120 / 10 = 12) and digit 8 fails (119 / 10 = 11).
    if (acc > (limit - static_cast<U128>(d)) / base) return false;
    acc = acc * base + static_cast<U128>(d);
  }
  return true;
}

// A decimal number of the plain form (optional sign, digits, point, exponent), whole text.
std::optional<double> plain_decimal(std::string_view text) {
  bool negative = false;
  // from_chars takes no leading plus, so the sign is removed here. The check after it keeps out a
  // second sign and the words inf and nan, which from_chars would accept.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !(is_digit(text[0]) || text[0] == '.')) return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as strtod does.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<YamlInt> yaml_read_int(std::string_view text) {
  if (text.empty() || !(is_digit(text[0]) || text[0] == '-' || text[0] == '+')) {
    return std::nullopt;
  }
  if (!int_pattern().full_match(text)) return std::nullopt;
  std::string clean = without_underscores(text);
  std::string_view s = clean;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const U128 max_positive = static_cast<U128>(std::numeric_limits<YamlInt>::max());
  // The negative side reaches one further: the magnitude 2^127 is allowed only with a minus.
  const U128 limit = negative ? max_positive + 1 : max_positive;
  U128 acc = 0;
  bool ok;
  // 0b and 0x must be tested before the octal branch, which takes any other leading zero; a lone 0
  // goes to the decimal branch.
  if (s.starts_with("0b")) {
    ok = accumulate(acc, s.substr(2), 2, limit);
  } else if (s.starts_with("0x")) {
    ok = accumulate(acc, s.substr(2), 16, limit);
  } else if (s.size() > 1 && s[0] == '0') {
    ok = accumulate(acc, s.substr(1), 8, limit);
  } else if (s.find(':') != std::string_view::npos) {
    ok = true;
    bool first = true;
    // 1:30:15 reads as 1, then 1 * 60 + 30 = 90, then 90 * 60 + 15 = 5415. The two checks against
    // `limit` keep the multiplication and the addition in range.
    while (ok) {
      std::size_t colon = s.find(':');
      std::string_view part = s.substr(0, colon);
      if (!first) {
        if (acc > limit / 60) return std::nullopt;
        acc *= 60;
      }
      first = false;
      U128 part_value = 0;
      ok = accumulate(part_value, part, 10, limit);
      if (ok && acc > limit - part_value) return std::nullopt;
      acc += part_value;
      if (colon == std::string_view::npos) break;
      s.remove_prefix(colon + 1);
    }
  } else {
    ok = accumulate(acc, s, 10, limit);
  }
  if (!ok) return std::nullopt;
  // Negating in the unsigned type also works for 2^127, which has no positive signed counterpart.
  if (negative) return static_cast<YamlInt>(static_cast<U128>(0) - acc);
  return static_cast<YamlInt>(acc);
}

std::optional<double> yaml_read_float(std::string_view text) {
  if (text.empty() || !(is_digit(text[0]) || text[0] == '-' || text[0] == '+' || text[0] == '.')) {
    return std::nullopt;
  }
  if (!float_pattern().full_match(text)) return std::nullopt;
  std::string clean = utf8::to_ascii_lower(without_underscores(text));
  std::string_view s = clean;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double value;
  if (s == ".inf") {
    value = std::numeric_limits<double>::infinity();
  } else if (s == ".nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (s.find(':') != std::string_view::npos) {
    value = 0;
    // 1:30.5 gives 1 * 60 + 30.5 = 90.5. The sign is applied at the end, to the whole sum, so
    // -1:30.5 is -90.5.
    while (true) {
      std::size_t colon = s.find(':');
      auto part = plain_decimal(s.substr(0, colon));
      if (!part) return std::nullopt;
      value = value * 60 + *part;
      if (colon == std::string_view::npos) break;
      s.remove_prefix(colon + 1);
    }
  } else {
    auto read = plain_decimal(s);
    if (!read) return std::nullopt;
    value = *read;
  }
  return negative ? -value : value;
}

std::expected<YamlValue, std::string> yaml_resolve_scalar(std::string_view text,
                                                          std::string_view tag, bool plain) {
  if (tag.empty()) {
    if (!plain) return YamlValue::str(std::string(text));
    switch (text.size()) {
      case 0:
        return YamlValue::null();
      case 1:
        if (text == "~") return YamlValue::null();
        break;
      case 2:
        if (text == "on" || text == "On" || text == "ON") return YamlValue::boolean(true);
        if (text == "no" || text == "No" || text == "NO") return YamlValue::boolean(false);
        break;
      case 3:
        if (text == "yes" || text == "Yes" || text == "YES") return YamlValue::boolean(true);
        if (text == "off" || text == "Off" || text == "OFF") return YamlValue::boolean(false);
        break;
      case 4:
        if (text == "null" || text == "Null" || text == "NULL") return YamlValue::null();
        if (text == "true" || text == "True" || text == "TRUE") return YamlValue::boolean(true);
        break;
      case 5:
        if (text == "false" || text == "False" || text == "FALSE") {
          return YamlValue::boolean(false);
        }
        break;
      default:
        break;
    }
    // An integer too large for 128 bits has no point, so it fails the float pattern as well and
    // ends as text.
    if (auto i = yaml_read_int(text)) return YamlValue::integer(*i);
    if (auto f = yaml_read_float(text)) return YamlValue::real(*f);
    return YamlValue::str(std::string(text));
  }

  // With a tag, `plain` no longer matters: !!int "12" is the integer 12. Tags outside the core
  // prefix leave `core` empty and end in the last error.
  std::string_view core =
      tag.starts_with(kYamlTagPrefix) ? tag.substr(kYamlTagPrefix.size()) : std::string_view{};
  if (core == "str") return YamlValue::str(std::string(text));
  if (core == "null") return YamlValue::null();
  if (core == "bool") {
    std::string lower = utf8::to_ascii_lower(text);
    if (lower == "true" || lower == "yes" || lower == "on") return YamlValue::boolean(true);
    if (lower == "false" || lower == "no" || lower == "off") return YamlValue::boolean(false);
    return std::unexpected(std::string("invalid boolean"));
  }
  if (core == "int") {
    if (auto i = yaml_read_int(text)) return YamlValue::integer(*i);
    return std::unexpected(std::string("invalid integer"));
  }
  if (core == "float") {
    if (auto f = yaml_read_float(text)) return YamlValue::real(*f);
    // A float tag also admits decimal forms that the pattern leaves out, such as 12, 1e5 and -.5.
    if (auto f = plain_decimal(text)) return YamlValue::real(*f);
    return std::unexpected(std::string("invalid float"));
  }
  if (core == "seq") return std::unexpected(std::string("expected a sequence node"));
  if (core == "map") return std::unexpected(std::string("expected a mapping node"));
  return std::unexpected(fmt::format("could not determine a constructor for the tag '{}'", tag));
}

}  // namespace tidewing::config
