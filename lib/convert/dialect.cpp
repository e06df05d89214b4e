/*
 * Turns Markdown into a chat service's markup by following parser events and writing the markers,
 * links and escaped text that a Dialect table prescribes. DialectRenderer receives the events in
 * document order and keeps the output, the quote depth and stacks of open blocks, lists and links.
 * Inline output goes to the label of the innermost open link or image, or straight to the output
 * when none is open. Code is gathered raw and escaped in one go when its span or block closes. A
 * renderer serves a single run, because run() moves its output away.
 */
#include "convert/dialect.hpp"

#include <vector>

#include "convert/chars.hpp"
#include "convert/escape.hpp"
#include "convert/markdown_events.hpp"

namespace tidewing {

// Works on bytes. The sets used in this file are ASCII, so no byte of a multi-byte UTF-8 character
// matches and gets split.
std::string backslash_escape(std::string_view text, std::string_view set) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    if (set.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string format_link_angle(std::string_view label, std::string_view address) {
  // A label that repeats the address adds nothing, so the address stands alone.
  if (label.empty() || label == address) return "<" + std::string(address) + ">";
  return "<" + std::string(address) + "|" + std::string(label) + ">";
}

std::string format_link_parenthesized(std::string_view label, std::string_view address) {
  if (!label.empty() && label != address) {
    return std::string(label) + " (" + std::string(address) + ")";
  }
  return std::string(address);
}

std::string format_link_markdown(std::string_view label, std::string_view address) {
  if (label.empty()) return std::string(address);
  return "[" + std::string(label) + "](" + std::string(address) + ")";
}

std::string format_link_markdown_v2(std::string_view label, std::string_view address) {
  // The address needs its own escaping, as a bare closing parenthesis would end the link early.
  // The label goes in unchanged because the renderer has already escaped it while gathering it.
  return "[" + std::string(label) + "](" + backslash_escape(address, ")\\") + ")";
}

std::string escape_angle_entities(std::string_view text) { return escape_html_basic(text); }
std::string copy_text(std::string_view text) { return std::string(text); }
std::string escape_telegram(std::string_view text) { return backslash_escape(text, "`*_["); }
std::string escape_markdown_v2(std::string_view text) {
  return backslash_escape(text, "_*[]()~`>#+-=|{}.!\\");
}
std::string escape_markdown_v2_code(std::string_view text) { return backslash_escape(text, "`\\"); }
std::string escape_signal(std::string_view text) { return backslash_escape(text, "*`~|\\"); }

// clang-format off
const Dialect kGoogleChatDialect{"*", "*", "_", "_", "~", "~", "`", "`", "```\n", "```", "    ",
                                 format_link_angle, escape_angle_entities, escape_angle_entities};
// The fields are positional and must follow the member order of Dialect. None of these tables sets
// heading_marks, so headings are written between the bold markers.
const Dialect kSlackDialect{"*", "*", "_", "_", "~", "~", "`", "`", "```\n", "```", "  ",
                            format_link_angle, escape_angle_entities, escape_angle_entities};
const Dialect kTelegramDialect{"*", "*", "_", "_", "", "", "`", "`", "```\n", "```", "  ",
                               format_link_markdown, escape_telegram, copy_text};
const Dialect kTelegramV2Dialect{"*", "*", "_", "_", "~", "~", "`", "`", "```\n", "```", "  ",
                                 format_link_markdown_v2, escape_markdown_v2,
                                 escape_markdown_v2_code};
const Dialect kEvolutionDialect{"*", "*", "_", "_", "~", "~", "```", "```", "```\n", "```", "  ",
                                format_link_parenthesized, copy_text, copy_text};
// The block opening has no line feed here, so code_block() drops the info string of a fence for
// this dialect.
const Dialect kSignalDialect{"**", "**", "*", "*", "~", "~", "`", "`", "`", "`", "  ",
                             format_link_parenthesized, escape_signal, copy_text};
const Dialect kMastodonDialect{"", "", "", "", "", "", "", "", "", "", "  ",
                               format_link_parenthesized, copy_text, copy_text};
// clang-format on

void start_dialect_line(std::string& out, int quote_depth) {
  // Taken before the spaces are removed: an output of nothing but spaces still gets its line feed,
  // an empty one does not. With depth 1, "a  " becomes "a", a line feed and "> ".
  const bool was_empty = out.empty();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!was_empty && (out.empty() || out.back() != '\n')) out.push_back('\n');
  for (int i = 0; i < quote_depth; ++i) out += "> ";
}

namespace {

// Appends `text` escaped: in place for the escapers that only replace characters, through the
// escaper otherwise.
void append_escaped(std::string& out, std::string_view text, TextEscaper escape) {
  // Escapers are recognised by their function address, which spares a temporary string for the
  // common ones. The in-place branch must write the same text as escape_angle_entities, since
  // code_block() calls the escaper itself.
  if (escape == copy_text) {
    out += text;
  } else if (escape == escape_angle_entities) {
    // Marks the first byte not yet copied, so plain runs are appended whole. For "a<b" the loop
    // appends "a" and "&lt;", and the final append adds "b".
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c != '&' && c != '<' && c != '>') continue;
      out.append(text.substr(start, i - start));
      out += c == '&'   ? std::string_view("&amp;")
             : c == '<' ? std::string_view("&lt;")
                        : std::string_view("&gt;");
      start = i + 1;
    }
    out.append(text.substr(start));
  } else {
    out += escape(text);
  }
}

// Writes the dialect from the events of the Markdown reader.
class DialectRenderer {
 public:
  explicit DialectRenderer(const Dialect& d) : d_(d) {}

  std::string run(std::string_view markdown) {
    out_.reserve(markdown.size() + markdown.size() / 8);
    markdown_events::parse(markdown, markdown_events::flags(true), *this);
    // The trimmed view is a prefix of out_, so its length is all that resizing needs.
    out_.resize(trim_end_white_space(out_).size());
    return std::move(out_);
  }

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    // Pushed for every block type, including those the switch ignores, because leave_block() pops
    // without looking at the type.
    blocks_.push_back(type);
    in_leaf_ = false;
    switch (type) {
      case MD_BLOCK_P:
        paragraph();
        break;
      case MD_BLOCK_H:
        blank_line_rule();
        if (d_.heading_marks) {
          out_.append(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level, '#');
          out_ += ' ';
        } else {
          out_ += d_.bold_open;
        }
        break;
      case MD_BLOCK_QUOTE:
        blank_line_rule();
        ++quote_;
        break;
      case MD_BLOCK_CODE: {
        const auto& code = *static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        // The parser reports a zero fence character for indented code, which has no info string.
        block_fenced_ = code.fence_char != 0;
        block_info_ = markdown_events::attribute_text(code.info);
        block_literal_.clear();
        break;
      }
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        // Only the outermost list is set off by a blank line; the items of a nested one simply
        // begin on the next line.
        if (lists_.empty()) blank_line_rule();
        // Numbering begins at the number written in the source, so a list starting at 3 goes on
        // with 4. Each nested list has its own counter, and the outer one resumes when the inner
        // is popped.
        lists_.push_back({type == MD_BLOCK_OL,
                          type == MD_BLOCK_OL
                              ? static_cast<int>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start)
                              : 0});
        break;
      case MD_BLOCK_LI:
        start_dialect_line(out_, quote_);
        // Counting from 1 leaves the first level unindented; an item at the third level gets the
        // indent twice.
        for (std::size_t i = 1; i < lists_.size(); ++i) out_ += d_.list_indent;
        if (!lists_.empty() && lists_.back().ordered) {
          out_ += std::to_string(lists_.back().next++);
          out_ += ". ";
        } else {
          out_ += "- ";
        }
        break;
      case MD_BLOCK_HR:
        blank_line_rule();
        out_ += "---";
        break;
      case MD_BLOCK_TABLE:
        blank_line_rule();
        break;
      case MD_BLOCK_TR:
        start_dialect_line(out_, quote_);
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        // No separator directly after a line feed or quote prefix, where a row begins. Cells a and
        // b give "a | b".
        if (!out_.empty() && out_.back() != '\n' && !out_.ends_with("> ")) out_ += " | ";
        break;
      default:
        break;
    }
  }

  void leave_block(MD_BLOCKTYPE type, void*) {
    blocks_.pop_back();
    // Inline content that follows a nested block inside the same item must count as the start of a
    // new paragraph.
    in_leaf_ = false;
    switch (type) {
      case MD_BLOCK_H:
        if (!d_.heading_marks) out_ += d_.bold_close;
        break;
      case MD_BLOCK_QUOTE:
        if (quote_ > 0) --quote_;
        break;
      case MD_BLOCK_CODE:
        code_block();
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!lists_.empty()) lists_.pop_back();
        break;
      default:
        break;
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    // Has to run before any marker is written, or a quote prefix due at the start of a paragraph
    // would land behind the opening marker.
    inline_content();
    switch (type) {
      case MD_SPAN_EM:
        target() += d_.italic_open;
        break;
      case MD_SPAN_STRONG:
        target() += d_.bold_open;
        break;
      case MD_SPAN_DEL:
        target() += d_.strike_open;
        break;
      case MD_SPAN_CODE:
        in_code_ = true;
        code_.clear();
        break;
      case MD_SPAN_A:
        // From here on target() is this entry's label, so the text and markers inside the link
        // gather there until leave_span() formats them.
        collect_.push_back(
            {{}, markdown_events::attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href)});
        break;
      case MD_SPAN_IMG:
        collect_.push_back(
            {{}, markdown_events::attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src)});
        break;
      default:
        break;
    }
  }

  void leave_span(MD_SPANTYPE type, void*) {
    switch (type) {
      case MD_SPAN_EM:
        target() += d_.italic_close;
        break;
      case MD_SPAN_STRONG:
        target() += d_.bold_close;
        break;
      case MD_SPAN_DEL:
        target() += d_.strike_close;
        break;
      case MD_SPAN_CODE: {
        in_code_ = false;
        std::string& to = target();
        to += d_.code_open;
        append_escaped(to, code_, d_.escape_code);
        to += d_.code_close;
        break;
      }
      case MD_SPAN_A:
      case MD_SPAN_IMG: {
        if (collect_.empty()) break;
        // The entry is popped before target() is asked for, so the finished link lands in whatever
        // encloses it. An image inside a link thus becomes part of that link's label.
        Collect c = std::move(collect_.back());
        collect_.pop_back();
        target() += d_.link(c.label, c.address);
        break;
      }
      default:
        break;
    }
  }

  void text(MD_TEXTTYPE type, std::string_view text) {
    // Block code skips inline_content() and escaping, as code_block() writes its prefix and
    // escapes the literal later.
    if (!blocks_.empty() && blocks_.back() == MD_BLOCK_CODE) {
      block_literal_ += text;
      return;
    }
    inline_content();
    if (in_code_) {
      code_ += text;
      return;
    }
    switch (type) {
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR: {
        std::string& to = target();
        // Soft and hard breaks both become a line feed, and the quote prefix is repeated so that
        // the next line stays inside the quote.
        to += '\n';
        quote_prefix(to);
        break;
      }
      case MD_TEXT_ENTITY: {
        // Decoding comes before escaping, so that a character written as a reference is escaped by
        // the dialect's rules like one typed directly.
        std::string decoded;
        markdown_events::append_entity(decoded, text);
        append_escaped(target(), decoded, d_.escape_text);
        break;
      }
      default:
        append_escaped(target(), text, d_.escape_text);
        break;
    }
  }

 private:
  struct List {
    bool ordered;
    int next;
  };
  struct Collect {
    std::string label;
    std::string address;
  };

  // The reference holds only until collect_ is pushed or popped, so it has to be fetched again
  // after either.
  std::string& target() { return collect_.empty() ? out_ : collect_.back().label; }

  void quote_prefix(std::string& s) const {
    for (int i = 0; i < quote_; ++i) s += "> ";
  }

  void blank_line_rule() {
    // Nothing is added at the very start. After "a" two line feeds follow, after "a" with a line
    // feed only one.
    if (out_.empty() || out_.ends_with("\n\n")) return;
    out_ += out_.back() == '\n' ? "\n" : "\n\n";
  }

  void paragraph() {
    if (lists_.empty()) blank_line_rule();
    // Right behind a list marker the line already has its quote prefix from start_dialect_line(),
    // so a second one must not follow.
    if (!out_.ends_with(' ') && !out_.ends_with("- ") && !out_.ends_with(". ")) quote_prefix(out_);
  }

  // The reader reports no paragraph in the items of a tight list: its inline content comes
  // straight inside the item, and the first of it starts the paragraph.
  void inline_content() {
    if (in_leaf_) return;
    in_leaf_ = true;
    // In a loose list the innermost block is the paragraph itself, for which enter_block() has
    // already called paragraph().
    if (!blocks_.empty() && blocks_.back() == MD_BLOCK_LI) paragraph();
  }

  void code_block() {
    blank_line_rule();
    const std::string_view open = d_.block_open;
    // The info string fits only between the fence and its line feed: "```" and "cpp" give
    // "```cpp". An opening without a line feed is written as it is.
    if (block_fenced_ && !block_info_.empty() && open.ends_with('\n')) {
      out_ += open.substr(0, open.size() - 1);
      out_ += block_info_;
      out_ += '\n';
    } else {
      out_ += open;
    }
    const std::string code = d_.escape_code(block_literal_);
    if (quote_ > 0) {
      for (const char c : code) {
        out_.push_back(c);
        if (c == '\n') quote_prefix(out_);
      }
    } else {
      out_ += code;
    }
    // A closing marker made of backticks goes on its own line, while an empty one adds no line
    // feed.
    if ((out_.empty() || out_.back() != '\n') && !d_.block_close.empty() &&
        d_.block_close.front() == '`') {
      out_.push_back('\n');
    }
    out_ += d_.block_close;
  }

  // Held by reference, so the dialect must outlive the renderer.
  const Dialect& d_;
  std::string out_;
  int quote_ = 0;
  std::vector<List> lists_;
  // Open links and images, innermost last.
  std::vector<Collect> collect_;
  std::vector<MD_BLOCKTYPE> blocks_;
  bool in_leaf_ = false;  // inline content of the current block seen
  bool in_code_ = false;  // inside a code span, whose text gathers in code_
  std::string code_;
  bool block_fenced_ = false;  // the code block being read, whose text gathers in block_literal_
  std::string block_info_;
  std::string block_literal_;
};

}  // namespace

std::string dialect_render(std::string_view markdown, const Dialect& dialect) {
  return DialectRenderer(dialect).run(markdown);
}

}  // namespace tidewing
