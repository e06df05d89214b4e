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
  static YamlValue null() { return YamlValue(); }
  static YamlValue boolean(bool b) { return YamlValue(Variant(std::in_place_index<1>, b)); }
  static YamlValue integer(YamlInt i) { return YamlValue(Variant(std::in_place_index<2>, i)); }
  static YamlValue real(double d) { return YamlValue(Variant(std::in_place_index<3>, d)); }
  static YamlValue str(std::string s) {
    return YamlValue(Variant(std::in_place_index<4>, std::move(s)));
  }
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

  bool as_bool() const { return std::get<1>(v_); }
  YamlInt as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_str() const { return std::get<4>(v_); }
  const YamlSeq& as_seq() const { return std::get<5>(v_); }
  const YamlMap& as_map() const { return std::get<6>(v_); }
  YamlSeq& as_seq() { return std::get<5>(v_); }
  YamlMap& as_map() { return std::get<6>(v_); }

  const Variant& variant() const { return v_; }

  // Structural equality (keys of a mapping are compared this way).
  bool operator==(const YamlValue& other) const;

 private:
  explicit YamlValue(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

struct YamlPair {
  YamlValue key;
  YamlValue value;
  bool operator==(const YamlPair& other) const = default;
};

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
