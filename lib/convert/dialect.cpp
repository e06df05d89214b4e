#include "convert/dialect.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "convert/chars.hpp"
#include "convert/cmark_support.hpp"
#include "convert/escape.hpp"
#include "convert/markdown_inlines.hpp"
#include "convert/markdown_reader.hpp"

namespace tidewing {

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
  return "[" + std::string(label) + "](" + backslash_escape(address, ")\\") + ")";
}

std::string escape_angle_entities(std::string_view text) { return escape_html_basic(text); }
std::string copy_text(std::string_view text) { return std::string(text); }
std::string escape_telegram(std::string_view text) { return backslash_escape(text, "`*_["); }
std::string escape_markdown_v2(std::string_view text) {
  return backslash_escape(text, "_*[]()~`>#+-=|{}.!\\");
}
std::string escape_markdown_v2_code(std::string_view text) {
  return backslash_escape(text, "`\\");
}
std::string escape_signal(std::string_view text) { return backslash_escape(text, "*`~|\\"); }

// clang-format off
const Dialect kGoogleChatDialect{"*", "*", "_", "_", "~", "~", "`", "`", "```\n", "```", "    ",
                                 format_link_angle, escape_angle_entities, escape_angle_entities};
const Dialect kSlackDialect{"*", "*", "_", "_", "~", "~", "`", "`", "```\n", "```", "  ",
                            format_link_angle, escape_angle_entities, escape_angle_entities};
const Dialect kTelegramDialect{"*", "*", "_", "_", "", "", "`", "`", "```\n", "```", "  ",
                               format_link_markdown, escape_telegram, copy_text};
const Dialect kTelegramV2Dialect{"*", "*", "_", "_", "~", "~", "`", "`", "```\n", "```", "  ",
                                 format_link_markdown_v2, escape_markdown_v2,
                                 escape_markdown_v2_code};
const Dialect kEvolutionDialect{"*", "*", "_", "_", "~", "~", "```", "```", "```\n", "```", "  ",
                                format_link_parenthesized, copy_text, copy_text};
const Dialect kSignalDialect{"**", "**", "*", "*", "~", "~", "`", "`", "`", "`", "  ",
                             format_link_parenthesized, escape_signal, copy_text};
const Dialect kMastodonDialect{"", "", "", "", "", "", "", "", "", "", "  ",
                               format_link_parenthesized, copy_text, copy_text};
// clang-format on

void start_dialect_line(std::string& out, int quote_depth) {
  const bool was_empty = out.empty();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!was_empty && (out.empty() || out.back() != '\n')) out.push_back('\n');
  for (int i = 0; i < quote_depth; ++i) out += "> ";
}

namespace {

// Appends `text` escaped: in place for the escapers that only replace characters, through the
// escaper otherwise.
void append_escaped(std::string& out, std::string_view text, TextEscaper escape) {
  using markdown_reader::detail::put;
  if (escape == copy_text) {
    put(out, text);
  } else if (escape == escape_angle_entities) {
    static constexpr auto kEscaped = [] {
      std::array<bool, 256> t{};
      t['&'] = t['<'] = t['>'] = true;
      return t;
    }();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (!kEscaped[static_cast<unsigned char>(c)]) continue;
      put(out, text.substr(start, i - start));
      put(out, c == '&' ? std::string_view("&amp;") : c == '<' ? std::string_view("&lt;") : std::string_view("&gt;"));
      start = i + 1;
    }
    put(out, text.substr(start));
  } else {
    out += escape(text);
  }
}

// Writes the dialect from the events of either reader: the quick reader's, or a walk over the
// document cmark-gfm built.
class DialectRenderer final : public markdown_reader::Events {
 public:
  explicit DialectRenderer(const Dialect& d) : d_(d) {}

  std::optional<std::string> run_quick(std::string_view markdown) {
    if (markdown.empty()) return std::string();
    out_.reserve(markdown.size() + markdown.size() / 8);
    if (!markdown_reader::read(markdown, *this)) return std::nullopt;
    return finish();
  }

  std::string run_cmark(std::string_view markdown) {
    if (markdown.empty()) return {};
    out_.reserve(markdown.size() + markdown.size() / 8);
    {
      // The parser, the document, the iterator and the literals they hand out all live in the
      // arena: the document is not freed node by node, closing the scope returns it all.
      const cmark_support::ArenaScope arena;
      auto document =
          cmark_support::parse(CMARK_OPT_DEFAULT, true, markdown, cmark_support::arena_mem());
      cmark_iter* iter = cmark_iter_new(document.get());
      for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (ev == CMARK_EVENT_ENTER) {
          enter(node);
        } else {
          exit(node);
        }
      }
      static_cast<void>(document.release());
    }
    return finish();
  }

  // The events both readers send.
  void paragraph() override {
    if (lists_.empty()) blank_line_rule();
    if (!out_.ends_with(' ') && !out_.ends_with("- ") && !out_.ends_with(". ")) {
      quote_prefix(out_);
    }
  }
  void heading_open(int level) override {
    blank_line_rule();
    if (d_.heading_marks) {
      out_.append(static_cast<std::size_t>(level), '#');
      out_ += ' ';
    } else {
      out_ += d_.bold_open;
    }
  }
  void heading_close() override {
    if (!d_.heading_marks) out_ += d_.bold_close;
  }
  void code_block(std::string_view info, std::string_view literal) override {
    code_block(true, info, literal);
  }
  void thematic_break() override {
    blank_line_rule();
    out_ += "---";
  }
  void list_open(bool ordered, int start) override {
    if (lists_.empty()) blank_line_rule();
    lists_.push_back({ordered, start});
  }
  void list_close() override {
    if (!lists_.empty()) lists_.pop_back();
  }
  void item_open() override {
    start_dialect_line(out_, quote_);
    for (std::size_t i = 1; i < lists_.size(); ++i) out_ += d_.list_indent;
    if (!lists_.empty() && lists_.back().ordered) {
      out_ += std::to_string(lists_.back().next++);
      out_ += ". ";
    } else {
      out_ += "- ";
    }
  }
  bool inlines(std::string_view text) override {
    return markdown_reader::read_inlines(text, *this, out_);
  }

  // The inline events, written into `to`: from the quick reader (`to` is its own buffer), and
  // from the walk for cmark-gfm (the versions without it, into the current target).
  void text(std::string& to, std::string_view text) { append_escaped(to, text, d_.escape_text); }
  // The escapers that touch only '&', '<' and '>' leave such a text as it is.
  bool plain_verbatim() const {
    return d_.escape_text == escape_angle_entities || d_.escape_text == copy_text;
  }
  void plain_text(std::string& to, std::string_view text) {
    if (plain_verbatim()) {
      markdown_reader::detail::put(to, text);
    } else {
      append_escaped(to, text, d_.escape_text);
    }
  }
  void code(std::string& to, std::string_view code) {
    markdown_reader::detail::put(to, d_.code_open);
    append_escaped(to, code, d_.escape_code);
    markdown_reader::detail::put(to, d_.code_close);
  }
  bool plain_line_breaks() const { return quote_ == 0; }
  bool code_verbatim() const {
    return d_.code_open == "`" && d_.code_close == "`" &&
           (d_.escape_code == escape_angle_entities || d_.escape_code == copy_text);
  }
  void line_break(std::string& to) const {
    to += '\n';
    quote_prefix(to);
  }
  std::string_view emphasis_marker(bool strong, bool open) const {
    return strong ? (open ? d_.bold_open : d_.bold_close) : (open ? d_.italic_open : d_.italic_close);
  }
  void link(std::string& to, std::string_view label, std::string_view url) const {
    to += d_.link(label, url);
  }

  void text(std::string_view text) { this->text(target(), text); }
  void code(std::string_view code) { this->code(target(), code); }
  void line_break() { line_break(target()); }
  void emphasis_open(bool strong) { target() += emphasis_marker(strong, true); }
  void emphasis_close(bool strong) { target() += emphasis_marker(strong, false); }
  void link_open(std::string_view url) { collect_.push_back({{}, std::string(url)}); }
  void link_close() {
    if (collect_.empty()) return;
    Collect c = std::move(collect_.back());
    collect_.pop_back();
    link(target(), c.label, c.address);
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

  std::string finish() {
    out_.resize(trim_end_white_space(out_).size());
    return std::move(out_);
  }

  std::string& target() { return collect_.empty() ? out_ : collect_.back().label; }

  void quote_prefix(std::string& s) const {
    for (int i = 0; i < quote_; ++i) s += "> ";
  }

  void blank_line_rule() {
    if (out_.empty() || out_.ends_with("\n\n")) return;
    out_ += out_.back() == '\n' ? "\n" : "\n\n";
  }

  static const char* literal(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s ? s : "";
  }

  // "strikethrough", "table", "table_row", "table_header", "table_cell" or "" for core nodes.
  static std::string_view extension_type(cmark_node* node) {
    if (!cmark_node_get_syntax_extension(node)) return {};
    const char* s = cmark_node_get_type_string(node);
    return s ? s : "";
  }

  void code_block(bool fenced, std::string_view info, std::string_view literal) {
    blank_line_rule();
    const std::string_view open = d_.block_open;
    if (fenced && !info.empty() && open.ends_with('\n')) {
      out_ += open.substr(0, open.size() - 1);
      out_ += info;
      out_ += '\n';
    } else {
      out_ += open;
    }
    const std::string code = d_.escape_code(literal);
    if (quote_ > 0) {
      for (const char c : code) {
        out_.push_back(c);
        if (c == '\n') quote_prefix(out_);
      }
    } else {
      out_ += code;
    }
    if ((out_.empty() || out_.back() != '\n') && !d_.block_close.empty() &&
        d_.block_close.front() == '`') {
      out_.push_back('\n');
    }
    out_ += d_.block_close;
  }

  void code_block(cmark_node* node) {
    const char* info = cmark_node_get_fence_info(node);
    int fence_length = 0, fence_offset = 0;
    char fence_char = 0;
    const bool fenced = cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char);
    code_block(fenced, info ? std::string_view(info) : std::string_view(), literal(node));
  }

  void enter(cmark_node* node) {
    if (const std::string_view ext = extension_type(node); !ext.empty()) {
      if (ext == "strikethrough") {
        target() += d_.strike_open;
      } else if (ext == "table") {
        blank_line_rule();
      } else if (ext == "table_row" || ext == "table_header") {
        start_dialect_line(out_, quote_);
      } else if (ext == "table_cell") {
        if (!out_.empty() && out_.back() != '\n' && !out_.ends_with("> ")) out_ += " | ";
      }
      return;
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH: paragraph(); break;
      case CMARK_NODE_HEADING: heading_open(cmark_node_get_heading_level(node)); break;
      case CMARK_NODE_BLOCK_QUOTE:
        blank_line_rule();
        ++quote_;
        break;
      case CMARK_NODE_CODE_BLOCK: code_block(node); break;
      case CMARK_NODE_LIST:
        list_open(cmark_node_get_list_type(node) == CMARK_ORDERED_LIST,
                  cmark_node_get_list_start(node));
        break;
      case CMARK_NODE_ITEM: item_open(); break;
      case CMARK_NODE_THEMATIC_BREAK: thematic_break(); break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE: text(literal(node)); break;
      case CMARK_NODE_CODE: code(literal(node)); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: line_break(); break;
      case CMARK_NODE_EMPH: emphasis_open(false); break;
      case CMARK_NODE_STRONG: emphasis_open(true); break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        link_open(url ? url : "");
        break;
      }
      default: break;
    }
  }

  void exit(cmark_node* node) {
    if (const std::string_view ext = extension_type(node); !ext.empty()) {
      if (ext == "strikethrough") target() += d_.strike_close;
      return;
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING: heading_close(); break;
      case CMARK_NODE_BLOCK_QUOTE:
        if (quote_ > 0) --quote_;
        break;
      case CMARK_NODE_LIST: list_close(); break;
      case CMARK_NODE_EMPH: emphasis_close(false); break;
      case CMARK_NODE_STRONG: emphasis_close(true); break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: link_close(); break;
      default: break;
    }
  }

  const Dialect& d_;
  std::string out_;
  int quote_ = 0;
  std::vector<List> lists_;
  std::vector<Collect> collect_;
};

}  // namespace

std::string dialect_render(std::string_view markdown, const Dialect& dialect) {
  if (auto quick = DialectRenderer(dialect).run_quick(markdown)) return std::move(*quick);
  return DialectRenderer(dialect).run_cmark(markdown);
}

std::optional<std::string> dialect_render_quick(std::string_view markdown, const Dialect& dialect) {
  return DialectRenderer(dialect).run_quick(markdown);
}

std::string dialect_render_cmark(std::string_view markdown, const Dialect& dialect) {
  return DialectRenderer(dialect).run_cmark(markdown);
}

}  // namespace tidewing
