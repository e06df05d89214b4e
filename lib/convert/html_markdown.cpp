// HTML to Markdown: a walk over the tokens of the HTML tokenizer.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "convert/format.hpp"
#include "convert/html.hpp"

namespace tidewing {

namespace {

// Puts a backslash before each character that Markdown could read as markup, so a*b comes out as
// a\*b.
std::string escape_markdown_text(std::string_view text) {
  constexpr std::string_view kSpecial = "#*<>[\\]_|~`";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The `start` attribute of an ordered list: 1 unless it is a plain non-negative decimal.
std::uint64_t list_start(std::string_view value) {
  // Blanks around the number and one leading plus sign are dropped, so " +7 " gives 7, while "-3",
  // "3a" and a lone "+" give 1.
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = value.find_first_not_of(ws);
  if (b == std::string_view::npos) return 1;
  value = value.substr(b, value.find_last_not_of(ws) - b + 1);
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 1;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return 1;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so that n * 10 + d cannot wrap. With n at 1844674407370955161, a
    // next digit of 5 just reaches the 64-bit maximum, while a 6 returns 1.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 1;
    n = n * 10 + d;
  }
  return n;
}

// Holds the state of one conversion. run feeds in the tokens in order, open and close keep the
// counters and stacks that say where the walk stands, and text reads them to drop, copy or escape
// its input. The tags need not balance: a close with nothing open leaves a counter at zero and
// pops no empty stack.
class MarkdownWalker {
 public:
  std::string run(std::string_view html) {
    for (const HtmlToken& token : tokenize_html(html)) {
      switch (token.kind) {
        case HtmlToken::Kind::Text:
          text(token.text);
          break;
        case HtmlToken::Kind::Open:
          open(token);
          break;
        case HtmlToken::Kind::Close:
          close(token.text);
          break;
      }
    }
    return w_.finish_text();
  }

 private:
  struct List {
    bool ordered;
    std::uint64_t next;
  };
  struct Link {
    std::string href;
    // The output's length right after the "[" was written: the bracket stands at after_bracket -
    // 1, and a longer output means that the link has a label.
    std::size_t after_bracket;
  };

  bool at_line_start() const { return w_.output().empty() || w_.ends_with_line_feed(); }

  void quote_prefix() {
    if (!at_line_start()) return;
    // One marker for each open blockquote: depth 2 writes "> > ".
    for (int i = 0; i < quote_; ++i) w_.append_raw("> ");
  }

  // A line break with the just-broken mark set, unless the output is at a line start already.
  void break_line_marked() {
    if (!w_.output().empty() && !w_.ends_with_line_feed()) {
      w_.line_break();
      w_.set_just_broken(true);
    }
  }

  void text(std::string_view raw) {
    if (skip_ > 0) return;
    if (in_pre_) {
      // Line breaks and runs of spaces matter in a code block, so the text is neither collapsed
      // nor escaped.
      w_.write_raw(raw);
      return;
    }
    const std::string escaped = escape_markdown_text(collapse_whitespace(raw));
    // Only a text that writes something opens a quoted line; whitespace between tags would
    // otherwise leave lines holding a bare "> ".
    if (quote_ > 0 && (!at_line_start() || escaped.find_first_not_of(' ') != std::string::npos)) {
      quote_prefix();
    }
    w_.write_text(escaped);
  }

  void open(const HtmlToken& token) {
    const std::string& name = token.text;
    if (is_dropped_content_element(name)) {
      // A count, not a flag, so that nested dropped elements end only at the outermost close. A
      // self-closed one has no close tag to lower the count again.
      if (!token.self_closed) ++skip_;
    } else if (name == "a") {
      w_.write_text("[");
      links_.push_back({std::string(token.attribute("href")), w_.output().size()});
    } else if (name == "b" || name == "strong") {
      w_.write_text("**");
    } else if (name == "i" || name == "em") {
      w_.write_text("_");
    } else if (name == "s" || name == "strike" || name == "del") {
      w_.write_text("~~");
    } else if (name == "code") {
      if (!in_pre_) w_.write_text("`");
    } else if (name == "br") {
      w_.line_break();
    } else if (name == "hr") {
      w_.blank_line();
      w_.write_text("---");
      w_.blank_line();
    } else if (name == "ul" || name == "ol") {
      if (lists_.empty()) {
        w_.blank_line();
      } else {
        break_line_marked();
      }
      lists_.push_back({name == "ol", name == "ol" ? list_start(token.attribute("start")) : 1});
    } else if (name == "li") {
      break_line_marked();
      quote_prefix();
      // Two spaces for each list around this one: an item three lists deep is indented by four.
      for (std::size_t i = 1; i < lists_.size(); ++i) w_.append_raw("  ");
      if (!lists_.empty() && lists_.back().ordered) {
        // Each list counts for itself, so an outer list goes on with its own numbers after a
        // nested one ends.
        w_.append_raw(std::to_string(lists_.back().next++));
        w_.append_raw(". ");
      } else {
        w_.append_raw("- ");
      }
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '0' && name[1] <= '9') {
      // Markdown has six heading levels, so h0 becomes level 1 and h7 to h9 become level 6.
      const int level = std::clamp(name[1] - '0', 1, 6);
      w_.blank_line();
      quote_prefix();
      w_.append_raw(std::string(static_cast<std::size_t>(level), '#'));
      w_.append_raw(" ");
    } else if (name == "pre") {
      w_.blank_line();
      w_.write_text("```");
      w_.line_break();
      in_pre_ = true;
    } else if (name == "img") {
      w_.write_text("![" + escape_markdown_text(token.attribute("alt")) + "](" +
                    std::string(token.attribute("src")) + ")");
    } else if (name == "blockquote") {
      w_.blank_line();
      // Only the depth changes here; the "> " is written later, when a text, list item or heading
      // starts a line.
      ++quote_;
    } else if (is_block_element(name)) {
      w_.block_break(name);
    }
  }

  void close(std::string_view name) {
    if (is_dropped_content_element(name)) {
      skip_ = std::max(0, skip_ - 1);
    } else if (name == "a") {
      if (links_.empty()) return;
      Link link = std::move(links_.back());
      links_.pop_back();
      // A link needs both an address and a label. Otherwise the "[" is taken out again and the
      // address is written as text: a label without an address stays plain, and an address without
      // a label stands alone.
      if (!link.href.empty() && w_.output().size() > link.after_bracket) {
        w_.append_raw("](");
        w_.append_raw(link.href);
        w_.append_raw(")");
      } else {
        std::string& out = w_.mutable_output();
        if (link.after_bracket <= out.size() && out[link.after_bracket - 1] == '[') {
          out.erase(link.after_bracket - 1, 1);
        }
        w_.write_text(link.href);
      }
    } else if (name == "b" || name == "strong") {
      w_.write_text("**");
    } else if (name == "i" || name == "em") {
      w_.write_text("_");
    } else if (name == "s" || name == "strike" || name == "del") {
      w_.write_text("~~");
    } else if (name == "code") {
      if (!in_pre_) w_.write_text("`");
    } else if (name == "ul" || name == "ol") {
      if (lists_.empty()) {
        w_.blank_line();
        return;
      }
      // Either closing tag ends the innermost list, whichever kind that is.
      lists_.pop_back();
      if (lists_.empty()) {
        w_.blank_line();
      } else if (!w_.ends_with_line_feed()) {
        w_.line_break();
        w_.set_just_broken(true);
      }
    } else if (name == "pre") {
      // The closing fence must start a line of its own, or it would be read as code.
      if (!w_.output().empty() && !w_.ends_with_line_feed()) w_.line_break();
      w_.set_just_broken(false);
      w_.append_raw("```");
      w_.blank_line();
      in_pre_ = false;
    } else if (name == "blockquote") {
      w_.blank_line();
      quote_ = std::max(0, quote_ - 1);
    } else if (is_block_element(name)) {
      w_.block_break(name);
    }
  }

  TextWriter w_;
  int skip_ = 0;
  bool in_pre_ = false;
  std::vector<List> lists_;
  int quote_ = 0;
  std::vector<Link> links_;
};

}  // namespace

std::string html_to_markdown(std::string_view html) { return MarkdownWalker().run(html); }

}  // namespace tidewing
