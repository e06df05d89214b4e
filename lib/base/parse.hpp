// Readers for the small texts that service URLs carry: yes/no words, integers, floats and
// ports. They never fail loudly: a text that does not read gives "none" and the caller decides
// whether that is an error, a warning or a fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewing {

// Whitespace as Unicode defines it for trimming (the characters str.isspace() accepts in
// Python, which is what users' tools produce): ASCII blanks, U+001C..U+001F, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t c);
// True when `text` holds one of those characters at byte `pos`; `len` receives its length.
bool unicode_space_at(std::string_view text, std::size_t pos, std::size_t* len = nullptr);
// `text` without those characters at both ends, at its start, at its end (utf8::trim_ascii
// trims ASCII blanks only).
std::string_view trim_text(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Unicode simple lower-casing (ASCII fast path). Invalid UTF-8 is kept byte for byte.
std::string unicode_lower(std::string_view text);
// The simple lower-case mapping of one character (the C library's UTF-8 tables).
char32_t unicode_lower_char(char32_t c);

// Yes/no words by their first two (lower-cased) characters: yes, true, on, enable, allow give
// true; no, false, off, disable, deny, never and 0 give false; anything else gives `fallback`.
bool text_to_bool(std::string_view text, bool fallback);

// A trimmed decimal integer with an optional sign; none on any other character or overflow.
std::optional<std::int64_t> text_to_int(std::string_view text);

// A non-empty text of ASCII digits (no sign) whose value is 1..65535.
bool is_port_number(std::string_view text);

// A trimmed floating-point number as the C library reads it (signs and exponents allowed);
// infinities and NaN do not read, so every consumer receives a finite value.
std::optional<double> text_to_float(std::string_view text);

// Trimmed unsigned decimals with an optional leading "+" and no other sign.
std::optional<std::uint16_t> text_to_u16(std::string_view text);
std::optional<std::uint32_t> text_to_u32(std::string_view text);
std::optional<std::uint64_t> text_to_u64(std::string_view text);

}  // namespace tidewing
