// HTML character references: named references of the HTML5 table (longest match, legacy forms
// without ';' included) and decimal or hexadecimal numeric references.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidewing {

// Decodes every character reference of `text`; anything that is not a reference stays.
std::string decode_html_entities(std::string_view text);
void decode_html_entities_into(std::string& out, std::string_view text);

// The value of a named reference, `name` given without '&' (with its ';' where it has one).
std::optional<std::string_view> named_reference(std::string_view name);

// The character a numeric reference stands for, after HTML5's replacements: 0, surrogates and
// values above U+10FFFF become U+FFFD and 0x80 to 0x9F are read as Windows-1252.
char32_t numeric_reference_char(unsigned long long code);

}  // namespace tidewing
