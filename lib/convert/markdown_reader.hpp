// A quick Markdown reader for the dialect renderers. It reads the constructs notifications are
// written in (paragraphs, line breaks, emphasis and strong emphasis, code spans, fenced code,
// ATX headings, thematic breaks, lists of one-line items, inline links, images and autolinks) and refuses every text
// holding anything else, or anything it might read otherwise than cmark-gfm (with tables and
// strikethrough) does; such a text goes to cmark-gfm. It keeps no state outside the call, so
// any number of threads read at once.
#pragma once

#include <string_view>

namespace tidewing::markdown_reader {

// What the reader finds, in document order. The blocks come one call each; the inline content
// of a paragraph or heading comes as its text, which the renderer reads through
// `read_inlines` (convert/markdown_inlines.hpp) with itself as the writer.
class Events {
 public:
  virtual ~Events() = default;
  virtual void paragraph() = 0;
  virtual void heading_open(int level) = 0;
  virtual void heading_close() = 0;
  virtual void code_block(std::string_view info, std::string_view literal) = 0;  // fenced
  virtual void thematic_break() = 0;
  virtual void list_open(bool ordered, int start) = 0;
  virtual void list_close() = 0;
  virtual void item_open() = 0;  // each item holds one paragraph
  virtual bool inlines(std::string_view text) = 0;  // false refuses the text
};

// Reads `text` into `events`. False when the text is refused: the events sent until then are
// to be thrown away.
bool read(std::string_view text, Events& events);

}  // namespace tidewing::markdown_reader
