#include "convert/dialect.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <vector>

#include "convert/chars.hpp"
#include "convert/cmark_support.hpp"
#include "convert/escape.hpp"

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

class DialectRenderer {
 public:
  explicit DialectRenderer(const Dialect& d) : d_(d) {}

  std::string run(std::string_view markdown) {
    if (markdown.empty()) return {};
    out_.reserve(markdown.size());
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
    out_.resize(trim_end_white_space(out_).size());
    return std::move(out_);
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

  void code_block(cmark_node* node) {
    blank_line_rule();
    std::string_view open = d_.block_open;
    const char* info = cmark_node_get_fence_info(node);
    int fence_length = 0, fence_offset = 0;
    char fence_char = 0;
    if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) && info && *info &&
        open.ends_with('\n')) {
      out_ += open.substr(0, open.size() - 1);
      out_ += info;
      out_ += '\n';
    } else {
      out_ += open;
    }
    const std::string code = d_.escape_code(literal(node));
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
      case CMARK_NODE_PARAGRAPH:
        if (lists_.empty()) blank_line_rule();
        if (!out_.ends_with(' ') && !out_.ends_with("- ") && !out_.ends_with(". ")) {
          quote_prefix(out_);
        }
        break;
      case CMARK_NODE_HEADING:
        blank_line_rule();
        if (d_.heading_marks) {
          out_.append(static_cast<std::size_t>(cmark_node_get_heading_level(node)), '#');
          out_ += ' ';
        } else {
          out_ += d_.bold_open;
        }
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        blank_line_rule();
        ++quote_;
        break;
      case CMARK_NODE_CODE_BLOCK: code_block(node); break;
      case CMARK_NODE_LIST:
        if (lists_.empty()) blank_line_rule();
        lists_.push_back({cmark_node_get_list_type(node) == CMARK_ORDERED_LIST,
                          cmark_node_get_list_start(node)});
        break;
      case CMARK_NODE_ITEM:
        start_dialect_line(out_, quote_);
        for (std::size_t i = 1; i < lists_.size(); ++i) out_ += d_.list_indent;
        if (!lists_.empty() && lists_.back().ordered) {
          out_ += std::to_string(lists_.back().next++);
          out_ += ". ";
        } else {
          out_ += "- ";
        }
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        blank_line_rule();
        out_ += "---";
        break;
      case CMARK_NODE_TEXT: target() += d_.escape_text(literal(node)); break;
      case CMARK_NODE_CODE: {
        std::string& t = target();
        t += d_.code_open;
        t += d_.escape_code(literal(node));
        t += d_.code_close;
        break;
      }
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE: target() += d_.escape_text(literal(node)); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: {
        std::string& t = target();
        t += '\n';
        quote_prefix(t);
        break;
      }
      case CMARK_NODE_EMPH: target() += d_.italic_open; break;
      case CMARK_NODE_STRONG: target() += d_.bold_open; break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        collect_.push_back({{}, url ? url : ""});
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
      case CMARK_NODE_HEADING:
        if (!d_.heading_marks) out_ += d_.bold_close;
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        if (quote_ > 0) --quote_;
        break;
      case CMARK_NODE_LIST:
        if (!lists_.empty()) lists_.pop_back();
        break;
      case CMARK_NODE_EMPH: target() += d_.italic_close; break;
      case CMARK_NODE_STRONG: target() += d_.bold_close; break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        if (collect_.empty()) break;
        Collect c = std::move(collect_.back());
        collect_.pop_back();
        target() += d_.link(c.label, c.address);
        break;
      }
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
  return DialectRenderer(dialect).run(markdown);
}

}  // namespace tidewing
