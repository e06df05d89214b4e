// Writing JSON bodies whose templates mark where the message text goes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tidewing {

// The six bytes NUL "text" NUL: a template's string value that stands for the message text.
inline constexpr std::string_view BODY_TEXT_PLACEHOLDER{"\0text\0", 6};

// Appends `s` as a JSON string, quotes included, with the JSON writer's escapes; invalid
// UTF-8 is written as U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// A JSON object written member by member into `out`: `member` writes the name and returns the
// text to write the value to. The caller keeps the names in ascending order where the object
// stands for one the JSON tree would have written.
class ObjectText {
 public:
  // A member name written in the code, checked when compiling to need no escape, so that it
  // is written as it stands.
  struct Name {
    consteval Name(const char* name) : text(name) {  // NOLINT: names are written as literals
      for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 ||
            c == '"' || c == '\\')
          throw "a member name must be printable ASCII without quote or backslash";
    }
    std::string_view text;
  };

  explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectText() { out_ += '}'; }
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;

  std::string& member(Name name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name.text;
    out_ += "\":";
    return out_;
  }
  // A member whose value is the string `value`.
  void string(Name name, std::string_view value) { append_json_string(member(name), value); }
  // A member whose value is a string written in the code.
  void constant(Name name, Name value) {
    std::string& out = member(name);
    out += '"';
    out += value.text;
    out += '"';
  }
  void boolean(Name name, bool value) { member(name) += value ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The compact JSON text of `tmpl` with every string value (never a key) that equals the
// placeholder written as the JSON string of `text`. Invalid UTF-8 is written as U+FFFD.
std::string json_to_string(const nlohmann::json& tmpl, std::string_view text);
std::string json_to_string(const nlohmann::ordered_json& tmpl, std::string_view text);

}  // namespace tidewing
