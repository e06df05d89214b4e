/*
 * Builds collection values, looks up mapping keys and turns values into text or a truth value. The
 * text forms share one scheme: private helpers append to a single string while recursing through
 * collections, and thin public functions start them. append_scalar() writes bare text and passes
 * collections to append_display(), which quotes text and passes booleans and numbers back;
 * append_debug() adds the name of the kind to each value. The recursion goes as deep as the value
 * nests.
 */
#include "config/yaml/value.hpp"

#include <charconv>
#include <cmath>

namespace tidewing::config {

YamlValue YamlValue::seq(YamlSeq items) {
  // 5 is the place of the sequence in Variant, as 6 is of the mapping below; both must follow its
  // order.
  return YamlValue(Variant(std::in_place_index<5>, std::move(items)));
}
YamlValue YamlValue::map(YamlMap pairs) {
  return YamlValue(Variant(std::in_place_index<6>, std::move(pairs)));
}

// Different kinds are unequal, so the integer 1 does not equal the float 1.0.
bool YamlValue::operator==(const YamlValue& other) const { return v_ == other.v_; }

// Gives a null pointer both for a missing key and for a value that is no mapping; a key whose
// value is Null gives a real pointer. The result points into `value` and must not outlive it.
const YamlValue* yaml_map_get(const YamlValue& value, std::string_view key) {
  if (!value.is_map()) return nullptr;
  for (const auto& pair : value.as_map()) {
    if (pair.key.is_str() && pair.key.as_str() == key) return &pair.value;
  }
  return nullptr;
}

std::string int128_text(YamlInt value) {
  // Work in the unsigned domain so that the most negative value has a magnitude.
  unsigned __int128 magnitude =
      value < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
                : static_cast<unsigned __int128>(value);
  // The largest magnitude, 2^127, has 39 digits.
  char digits[48];
  int n = 0;
  // Digits come out lowest first and are written back in reverse; the loop runs at least once so
  // that 0 gives one digit.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::string out;
  out.reserve(n + 1);
  if (value < 0) out.push_back('-');
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

namespace {

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest text that reads back to `d`.
  char buf[400];
  // A whole number gets no point, so 1.0 gives 1. The longest results, near the smallest normal
  // double, are under 340 characters and fit the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

void append_display(std::string& out, const YamlValue& value);

// Null adds nothing here but is written out inside a collection: Null alone gives empty text, [a,
// null] gives ['a', null].
void append_scalar(std::string& out, const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return;
    case YamlValue::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case YamlValue::Kind::Int:
      out += int128_text(value.as_int());
      return;
    case YamlValue::Kind::Float:
      out += float_text(value.as_float());
      return;
    case YamlValue::Kind::Str:
      out += value.as_str();
      return;
    case YamlValue::Kind::Seq:
    case YamlValue::Kind::Map:
      append_display(out, value);
      return;
  }
}

void append_display(std::string& out, const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      out += "null";
      return;
    case YamlValue::Kind::Str:
      out += '\'';
      out += value.as_str();
      out += '\'';
      return;
    case YamlValue::Kind::Seq: {
      out += '[';
      bool first = true;
      for (const auto& item : value.as_seq()) {
        if (!first) out += ", ";
        first = false;
        append_display(out, item);
      }
      out += ']';
      return;
    }
    case YamlValue::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& pair : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_display(out, pair.key);
        out += ": ";
        append_display(out, pair.value);
      }
      out += '}';
      return;
    }
    // Only Bool, Int and Float arrive here; append_scalar() would send a collection straight back.
    default:
      append_scalar(out, value);
  }
}

// [a, 1] gives Seq([Str("a"), Int(1)]); Null is the bare name without parentheses.
void append_debug(std::string& out, const YamlValue& value) {
  out += yaml_kind_name(value.kind());
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return;
    case YamlValue::Kind::Str:
      out += fmt::format("(\"{}\")", value.as_str());
      return;
    case YamlValue::Kind::Seq: {
      out += "([";
      bool first = true;
      for (const auto& item : value.as_seq()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "])";
      return;
    }
    case YamlValue::Kind::Map: {
      out += "({";
      bool first = true;
      for (const auto& pair : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, pair.key);
        out += ": ";
        append_debug(out, pair.value);
      }
      out += "})";
      return;
    }
    default:
      out += '(';
      append_scalar(out, value);
      out += ')';
  }
}

}  // namespace

std::string yaml_scalar_text(const YamlValue& value) {
  std::string out;
  append_scalar(out, value);
  return out;
}

std::string yaml_display(const YamlValue& value) {
  std::string out;
  append_display(out, value);
  return out;
}

std::string yaml_debug(const YamlValue& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// Text counts by being non-empty, so "0" and "false" are true, as is NaN, which differs from 0.0.
bool yaml_truthy(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return false;
    case YamlValue::Kind::Bool:
      return value.as_bool();
    case YamlValue::Kind::Int:
      return value.as_int() != 0;
    case YamlValue::Kind::Float:
      return value.as_float() != 0.0;
    case YamlValue::Kind::Str:
      return !value.as_str().empty();
    case YamlValue::Kind::Seq:
      return !value.as_seq().empty();
    case YamlValue::Kind::Map:
      return !value.as_map().empty();
  }
  return false;
}

std::string_view yaml_kind_name(YamlValue::Kind kind) {
  // Indexed by the numeric value of the kind, so the order must match the enumeration.
  static constexpr std::string_view kNames[] = {"Null", "Bool", "Int", "Float",
                                                "Str",  "Seq",  "Map"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace tidewing::config
