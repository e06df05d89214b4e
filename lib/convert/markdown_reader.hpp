// A quick Markdown reader for the dialect renderers. It reads the constructs notifications are
// written in (paragraphs, line breaks, emphasis and strong emphasis, code spans, fenced code,
// ATX headings, thematic breaks, lists of one-line items, inline links, images and autolinks) and refuses every text
// holding anything else, or anything it might read otherwise than cmark-gfm (with tables and
// strikethrough) does; such a text goes to cmark-gfm. It keeps no state outside the call, so
// any number of threads read at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tidewing::markdown_reader {

// One piece of the inline content of a paragraph or heading, as the reader leaves it once
// emphasis and links are resolved. The fields after `matched` are the reader's working state.
struct Item {
  enum Kind : std::uint8_t { Text, Code, Break, Delim, Open, Close, Autolink };
  Kind kind = Text;
  bool plain = false;  // Text: holds no '&', '<' or '>'
  std::string_view text{};  // Text, Code (raw content), Delim (the run), Open ("[" or "!["), Autolink
  std::string_view url{};   // a matched Open
  bool matched = false;
  // A delimiter run of '*' or '_'.
  char ch = 0;
  bool can_open = false, can_close = false;
  int count = 0, orig = 0;  // Delim: the characters left as text, and those of the run
  int prev = -1, next = -1;  // neighbours on the delimiter stack
  // The emphasis this run opens and closes, one bit each (set for strong), innermost last in
  // `opens` and first in `closes`: bit 0 is written first.
  std::uint32_t opens = 0, closes = 0;
  std::uint8_t open_count = 0, close_count = 0;
};

// What the reader finds, in document order. The blocks come one call each; the inline content
// of a paragraph or heading comes as its items, which `emit` below turns into calls.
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
  virtual void inlines(std::span<const Item> items) = 0;
};

// Reads `text` into `events`. False when the text is refused: the events sent until then are
// to be thrown away.
bool read(std::string_view text, Events& events);

// Tells the inline content `items` to `out`, in order, through its member functions
//   text(std::string_view), plain_text(std::string_view)  // the latter holds no '&', '<' or '>'
//   code(std::string_view), line_break()                  // soft or hard: written alike
//   emphasis_open(bool strong), emphasis_close(bool strong)
//   link_open(std::string_view url), link_close()         // links and images
// called directly, not through a virtual call: a paragraph holds a dozen pieces a line.
// `scratch` holds a code span whose line breaks became spaces.
template <class Out>
void emit(std::span<const Item> items, Out& out, std::string& scratch) {
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::Text:
        if (item.plain) {
          out.plain_text(item.text);
        } else {
          out.text(item.text);
        }
        break;
      case Item::Code: {
        std::string_view code = item.text;
        if (code.find('\n') != std::string_view::npos) {
          scratch.assign(code);
          for (char& ch : scratch)
            if (ch == '\n') ch = ' ';
          code = scratch;
        }
        if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
            code.find_first_not_of(' ') != std::string_view::npos)
          code = code.substr(1, code.size() - 2);
        out.code(code);
        break;
      }
      case Item::Break:
        out.line_break();
        break;
      case Item::Delim:
        for (int k = 0; k < item.close_count; ++k) out.emphasis_close((item.closes >> k) & 1u);
        if (item.count > 0) out.plain_text(item.text.substr(0, static_cast<std::size_t>(item.count)));
        for (int k = 0; k < item.open_count; ++k) out.emphasis_open((item.opens >> k) & 1u);
        break;
      case Item::Open:
        if (item.matched) {
          out.link_open(item.url);
        } else {
          out.plain_text(item.text);
        }
        break;
      case Item::Close:
        out.link_close();
        break;
      case Item::Autolink:
        out.link_open(item.text);
        out.text(item.text);
        out.link_close();
        break;
    }
  }
}

}  // namespace tidewing::markdown_reader
