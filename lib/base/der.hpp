// Reading DER (X.690) element by element, for the key formats services parse themselves.
#pragma once

#include <string_view>

namespace tidewing {

// Takes one element off the front of `rest`: a one-byte tag and a short length or a long one
// of 1 to 4 bytes. False when the header is malformed or the content runs past `rest`.
bool der_next(std::string_view& rest, unsigned char& tag, std::string_view& content);
// der_next that also requires the tag.
bool der_expect(std::string_view& rest, unsigned char tag, std::string_view& content);

}  // namespace tidewing
