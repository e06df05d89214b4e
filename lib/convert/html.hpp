// Reading HTML: a forgiving tokenizer, the line-aware text writer shared by the HTML converters,
// and HTML to plain text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewing {

struct HtmlAttribute {
  std::string name;   // lower case
  std::string value;  // references decoded
};

struct HtmlToken {
  enum class Kind { Text, Open, Close };
  Kind kind = Kind::Text;
  std::string text;  // Text: the decoded characters; Open/Close: the lower-cased tag name
  std::vector<HtmlAttribute> attributes;  // Open only
  bool self_closed = false;               // Open only

  // The value of the first attribute called `name` ("" when missing).
  std::string_view attribute(std::string_view name) const;
};

std::vector<HtmlToken> tokenize_html(std::string_view html);

// Elements whose content is never shown: script, style, head, title, template.
bool is_dropped_content_element(std::string_view name);
// Elements that start a new line (28 names).
bool is_block_element(std::string_view name);
// Block elements that are set off by an empty line (15 names).
bool is_blank_line_element(std::string_view name);

// Every White_Space character becomes one space; runs collapse into one.
std::string collapse_whitespace(std::string_view text);

// Output text that knows whether a line was just broken, so that a block boundary and a `br`
// right after it make one line break, not two.
class TextWriter {
 public:
  void write_raw(std::string_view text);
  void write_text(std::string_view text);
  void line_break();
  void block_break(std::string_view element);
  void blank_line();
  // Lines trimmed at their end, outer empty lines dropped, inner runs of them made one.
  std::string finish_text() const;

  // Appends without touching the just-broken mark.
  void append_raw(std::string_view text) { out_ += text; }
  void set_just_broken(bool value) { just_broken_ = value; }
  bool just_broken() const { return just_broken_; }
  const std::string& output() const { return out_; }
  std::string& mutable_output() { return out_; }
  bool ends_with_line_feed() const { return !out_.empty() && out_.back() == '\n'; }

 private:
  std::string out_;
  bool just_broken_ = false;
};

// The lines of `text` after the rules of `TextWriter::finish_text`.
std::string finish_lines(std::string_view text);

std::string html_to_text(std::string_view html);

}  // namespace tidewing
