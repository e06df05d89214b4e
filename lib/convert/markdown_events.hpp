// Reading Markdown as events with md4c, the one Markdown reader of the converters (the HTML
// writer of markdown.cpp and the dialect writer of dialect.cpp). md4c keeps its whole state in
// the call, so any number of threads read at once.
#pragma once

#include <md4c.h>

#include <string>
#include <string_view>

namespace tidewing::markdown_events {

// CommonMark, with tables and strikethrough when `extensions` is set.
constexpr unsigned flags(bool extensions) {
  return extensions ? MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH : MD_DIALECT_COMMONMARK;
}

// The text as the reader takes it: a leading byte order mark dropped and every NUL byte
// replaced by U+FFFD, as CommonMark asks (md4c reports a NUL but leaves it in code and link
// addresses), so that no NUL reaches the writers; `scratch` holds the copy when one is needed.
std::string_view clean_input(std::string_view text, std::string& scratch);

// Feeds the events of `text` to `writer`, which has the member functions
//   void enter_block(MD_BLOCKTYPE, void* detail), leave_block(MD_BLOCKTYPE, void* detail),
//        enter_span(MD_SPANTYPE, void* detail), leave_span(MD_SPANTYPE, void* detail),
//        text(MD_TEXTTYPE, std::string_view).
template <class Writer>
void parse(std::string_view text, unsigned parser_flags, Writer& writer) {
  static constexpr MD_PARSER kParser{
      0,
      0,
      [](MD_BLOCKTYPE type, void* detail, void* user) {
        static_cast<Writer*>(user)->enter_block(type, detail);
        return 0;
      },
      [](MD_BLOCKTYPE type, void* detail, void* user) {
        static_cast<Writer*>(user)->leave_block(type, detail);
        return 0;
      },
      [](MD_SPANTYPE type, void* detail, void* user) {
        static_cast<Writer*>(user)->enter_span(type, detail);
        return 0;
      },
      [](MD_SPANTYPE type, void* detail, void* user) {
        static_cast<Writer*>(user)->leave_span(type, detail);
        return 0;
      },
      [](MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* user) {
        static_cast<Writer*>(user)->text(type, std::string_view(data, size));
        return 0;
      },
      nullptr,
      nullptr};
  MD_PARSER parser = kParser;
  parser.flags = parser_flags;
  std::string scratch;
  text = clean_input(text, scratch);
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &writer);
}

// The character a text of type MD_TEXT_ENTITY ("&amp;", "&#35;", "&#x41;") stands for,
// appended to `out`; a name HTML does not know stays as written. Numeric references follow
// CommonMark: 0, surrogates and values beyond U+10FFFF become U+FFFD.
void append_entity(std::string& out, std::string_view entity);

// An attribute (a link's address, a code block's info string) with its references decoded.
void append_attribute(std::string& out, const MD_ATTRIBUTE& attribute);
std::string attribute_text(const MD_ATTRIBUTE& attribute);

}  // namespace tidewing::markdown_events
