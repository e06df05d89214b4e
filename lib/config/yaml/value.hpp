// The YAML value tree that configuration documents and the server work on. It is built from
// libyaml's events by load_yaml_single (yaml/load.hpp) with YAML 1.1 scalar resolution.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tidewing::config {

struct YamlPair;
class YamlValue;

using YamlInt = __int128;
using YamlSeq = std::vector<YamlValue>;
using YamlMap = std::vector<YamlPair>;

struct YamlNull {
  bool operator==(const YamlNull&) const = default;
};

class YamlValue {
 public:
  // The variants in their fixed order: Null, Bool, Int, Float, Str, Seq, Map.
  using Variant = std::variant<YamlNull, bool, YamlInt, double, std::string, YamlSeq, YamlMap>;
  enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };

  YamlValue() = default;
  static YamlValue null();
  // Defined below YamlPair: bodies that touch the variant need every alternative complete.
  static YamlValue boolean(bool b);
  static YamlValue integer(YamlInt i);
  static YamlValue real(double d);
  static YamlValue str(std::string s);
  static YamlValue seq(YamlSeq items);
  static YamlValue map(YamlMap pairs);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_str() const { return kind() == Kind::Str; }
  bool is_seq() const { return kind() == Kind::Seq; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_collection() const { return is_seq() || is_map(); }

  bool as_bool() const;
  YamlInt as_int() const;
  double as_float() const;
  const std::string& as_str() const;
  const YamlSeq& as_seq() const;
  const YamlMap& as_map() const;
  YamlSeq& as_seq();
  YamlMap& as_map();

  const Variant& variant() const { return v_; }

  // Structural equality (keys of a mapping are compared this way).
  bool operator==(const YamlValue& other) const;

 private:
  explicit YamlValue(Variant v);
  Variant v_;
};

struct YamlPair {
  YamlValue key;
  YamlValue value;
  bool operator==(const YamlPair& other) const = default;
};

inline YamlValue::YamlValue(Variant v) : v_(std::move(v)) {}
inline YamlValue YamlValue::null() { return YamlValue(); }
inline YamlValue YamlValue::boolean(bool b) { return YamlValue(Variant(std::in_place_index<1>, b)); }
inline YamlValue YamlValue::integer(YamlInt i) {
  return YamlValue(Variant(std::in_place_index<2>, i));
}
inline YamlValue YamlValue::real(double d) { return YamlValue(Variant(std::in_place_index<3>, d)); }
inline YamlValue YamlValue::str(std::string s) {
  return YamlValue(Variant(std::in_place_index<4>, std::move(s)));
}
inline bool YamlValue::as_bool() const { return std::get<1>(v_); }
inline YamlInt YamlValue::as_int() const { return std::get<2>(v_); }
inline double YamlValue::as_float() const { return std::get<3>(v_); }
inline const std::string& YamlValue::as_str() const { return std::get<4>(v_); }
inline const YamlSeq& YamlValue::as_seq() const { return std::get<5>(v_); }
inline const YamlMap& YamlValue::as_map() const { return std::get<6>(v_); }
inline YamlSeq& YamlValue::as_seq() { return std::get<5>(v_); }
inline YamlMap& YamlValue::as_map() { return std::get<6>(v_); }

// An error of the YAML loader: the message and the (1-based) line of the last event read.
struct YamlError {
  std::string message;
  std::size_t line = 0;
  std::string display() const { return fmt::format("line {}: {}", line, message); }
};

// For a Map: the value of the first pair whose key is a Str equal to `key` (case-sensitive).
const YamlValue* yaml_map_get(const YamlValue& value, std::string_view key);

// Null "", Bool "true"/"false", Int decimal, Float plain decimal (shortest round trip, no
// exponent; "inf", "-inf", "NaN"), Str itself, Seq and Map their display form.
std::string yaml_scalar_text(const YamlValue& value);
// Null "null", Str in single quotes, collections in brackets and braces.
std::string yaml_display(const YamlValue& value);
bool yaml_truthy(const YamlValue& value);
// Variant name with the content in parentheses: Int(5), Str("a"), Null.
std::string yaml_debug(const YamlValue& value);
std::string_view yaml_kind_name(YamlValue::Kind kind);

std::string int128_text(YamlInt value);

}  // namespace tidewing::config
