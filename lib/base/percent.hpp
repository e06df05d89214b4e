// Percent-encoding and decoding of URL and form texts.
#pragma once

#include <string>
#include <string_view>

namespace tidewing {

// "%" and two hexadecimal digits become that byte; anything else (a lone "%", "+") is copied;
// the bytes are then read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);
// "+" as a space, then percent_decode.
std::string form_decode(std::string_view text);
// Keeps ASCII letters, digits, "_.-~" and `safe`; every other byte becomes "%XX".
std::string percent_encode(std::string_view text, std::string_view safe = {});
void percent_encode_into(std::string& out, std::string_view bytes, std::string_view safe,
                         bool space_as_plus);

}  // namespace tidewing
