// Reading JSON texts that come from outside: request bodies, stored files, services' replies.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>

namespace tidewing {

// Arrays and objects may nest this deep in a text that read_json accepts; one level more and
// the text is refused. Real documents (service replies, message templates, stored state) stay
// below 20 levels. The JSON library's copy, dump and comparison, and our own writers, walk a
// value by recursion, one frame or more per level: about 60 bytes of stack a level in a release
// build, nearly 3 KB with the sanitizers. This bound keeps any such walk of a value read from
// outside under 400 KB of stack in every build, where a text of a few hundred kilobytes
// nesting without bound ends the process.
inline constexpr std::size_t kJsonMaxDepth = 128;

// The value of the JSON text `text`, or a discarded value (`is_discarded()`) when the text is
// not JSON or nests deeper than kJsonMaxDepth; otherwise what
// `nlohmann::json::parse(text, nullptr, false)` gives. Linear in the size of the text.
nlohmann::json read_json(std::string_view text);

}  // namespace tidewing
