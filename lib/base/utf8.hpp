// UTF-8 helpers. Every length, limit and cut position in the library is counted in Unicode
// scalar values ("characters"), never in bytes; these functions are the one place that counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidewing::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Decodes one scalar value at `pos`, advancing `pos` past it. Malformed or truncated
// sequences, surrogates and overlong forms decode as U+FFFD and advance by one maximal
// invalid subpart (the WHATWG / Unicode "substitution of maximal subparts" rule).
char32_t decode_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp` (U+FFFD for surrogates and values above U+10FFFF).
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

bool is_valid(std::string_view text);
// Returns `text` with every malformed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view text);

// Number of scalar values (a malformed byte sequence counts like its U+FFFD replacement).
std::size_t count(std::string_view text);
// Byte offset of the character with index `chars` (text.size() when beyond the end).
std::size_t byte_offset(std::string_view text, std::size_t chars);
// The first `chars` characters of `text`.
std::string_view prefix(std::string_view text, std::size_t chars);
// Characters [`start`, `start` + `len`) of `text`.
std::string_view substr(std::string_view text, std::size_t start,
                        std::size_t len = std::string_view::npos);

// How many characters of a text from a peer an error, a log line or an answer shows.
inline constexpr std::size_t kPeerTextChars = 200;
// The form in which a text that came from a peer (a reply body or one of its members, a
// server's reply line) goes into an error, a log line or an answer: one line of printable
// characters. Malformed sequences become U+FFFD; a tab and every line break (LF, VT, FF, CR,
// NEL, U+2028, U+2029) become a blank; every other control character (C0, DEL, C1) becomes
// U+FFFD. A text of more than `max_chars` characters is cut to its first `max_chars` followed
// by "...". The log sinks pass every line through it uncut (`max_chars` npos).
std::string clean_line(std::string_view text, std::size_t max_chars = kPeerTextChars);

// ASCII-only case folding; bytes >= 0x80 are left alone.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
// Trimming, one function per meaning:
// - trim_ascii: ASCII blanks (space, \t, \n, \v, \f, \r), for names, numbers, option values,
//   environment values and the HTTP wire;
// - trim_text, trim_start and trim_end (base/parse.hpp): Unicode white space, for texts that
//   people write;
// - trim_ows: HTTP's optional white space (space and horizontal tab), where a framing decision
//   rests on a header value as HTTP itself reads it;
// - trim_bytes: the bytes of a set that a format names for itself.
std::string_view trim_ascii(std::string_view text);
std::string_view trim_ows(std::string_view text);
// `text` without the leading and trailing bytes that occur in `bytes`.
std::string_view trim_bytes(std::string_view text, std::string_view bytes);
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
// `text` without one leading byte order mark (U+FEFF, as Windows editors begin a file).
std::string_view without_bom(std::string_view text);

}  // namespace tidewing::utf8
