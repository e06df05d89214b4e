/*
 * Prepares the input for md4c and turns the character references it reports back into characters.
 * clean_input runs before the parse; the writers call the other functions during it, and
 * append_attribute hands each reference inside an attribute to append_entity.
 */
#include "convert/markdown_events.hpp"

#include "base/utf8.hpp"
#include "convert/entities.hpp"

namespace tidewing::markdown_events {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
}  // namespace

// The result may point into scratch, which must come in empty and outlive it.
std::string_view clean_input(std::string_view text, std::string& scratch) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (text.find('\0') == std::string_view::npos) return text;
  scratch.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '\0') {
      scratch += kReplacementChar;
    } else {
      scratch += c;
    }
  }
  return scratch;
}

void append_entity(std::string& out, std::string_view entity) {
  // md4c hands over only well-formed references: '&', a name or '#' and digits, ';'.
  if (entity.size() > 3 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    unsigned long long code = 0;
    // Cuts off the prefix and the ';': &#x41; leaves "41", which is read as 65, 'A'.
    for (const char c : entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3))) {
      // Setting bit 0x20 lowers a letter's case, so F and f both give 15.
      const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      code = code * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    }
    const bool valid = code != 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    utf8::append(out, valid ? static_cast<char32_t>(code) : utf8::kReplacement);
    return;
  }
  if (const auto value = named_reference(entity.substr(1))) {
    out += *value;
  } else {
    out += entity;
  }
}

void append_attribute(std::string& out, const MD_ATTRIBUTE& attribute) {
  if (attribute.size == 0) return;
  // md4c ends the offsets with one equal to the size, which stops the loop and bounds the last
  // piece.
  for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    const MD_OFFSET start = attribute.substr_offsets[i];
    const std::string_view piece(attribute.text + start, attribute.substr_offsets[i + 1] - start);
    switch (attribute.substr_types[i]) {
      case MD_TEXT_ENTITY:
        append_entity(out, piece);
        break;
      default:
        out += piece;
        break;
    }
  }
}

std::string attribute_text(const MD_ATTRIBUTE& attribute) {
  std::string out;
  append_attribute(out, attribute);
  return out;
}

}  // namespace tidewing::markdown_events
