// Cutting long bodies into pieces without breaking their markup: never inside an HTML tag or
// entity, never between a backslash and what it escapes, never through a Markdown link; at a
// line break where possible, then at a space, then after a sentence. All positions and lengths
// are in characters (Unicode scalar values).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/chars.hpp"
#include "convert/format.hpp"

namespace tidewing {

struct CharRange {
  std::size_t start = 0, end = 0;
  friend bool operator==(const CharRange&, const CharRange&) = default;
};

// Cuts `chars` into chunks of at most `limit` characters (when the text allows), covering it
// in order. `limit` is at least 1.
std::vector<CharRange> chunk_source_text(std::u32string_view chars, std::size_t limit,
                                         BodyFormat format);

// Moves a cut at `position` before an entity ("&name;") that it would split.
std::size_t avoid_entity_split(std::u32string_view chars, std::size_t length, std::size_t start,
                               std::size_t position);

// The index of the '>' that closes the tag whose '<' is at `tag_start`, skipping quoted values;
// when `bounded`, the scan stops before `limit`.
std::optional<std::size_t> find_tag_end(std::u32string_view chars, std::size_t length,
                                        std::size_t tag_start, bool bounded, std::size_t limit);

// Positions where a body in `format` may be cut, ascending; the last one is the length.
std::vector<std::size_t> split_break_positions(std::u32string_view chars, BodyFormat format);

// Converts a source piece into the service's markup; nothing means "send it unchanged".
using PieceConverter = std::function<std::optional<std::string>(std::string_view)>;

struct FittedPiece {
  std::string text;         // converted
  std::size_t advance = 0;  // source characters covered
};

// The longest source piece from `start`, ending at a break position, whose conversion has at
// most `limit` characters. Assumes a longer source piece never converts into a shorter text.
FittedPiece fit_converted_piece(const IndexedText& source, std::size_t start, std::size_t limit,
                                const PieceConverter& converter,
                                std::span<const std::size_t> break_positions);

// Splits markup a service already produced into pieces of at most `limit` characters where the
// text allows, closing the tags open at the end of a piece and reopening them at the start of
// the next. `most_pieces` is 1 for truncation. Never empty.
std::vector<std::string> split_markup_html(std::string_view markup, std::size_t limit,
                                           std::size_t most_pieces);

// Removes the last character (not byte) of `text`.
void step_back_one_char(std::string& text);

}  // namespace tidewing
