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

// The compact JSON text of `tmpl` with every string value (never a key) that equals the
// placeholder written as the JSON string of `text`. Invalid UTF-8 is written as U+FFFD.
std::string json_to_string(const nlohmann::json& tmpl, std::string_view text);
std::string json_to_string(const nlohmann::ordered_json& tmpl, std::string_view text);

}  // namespace tidewing
