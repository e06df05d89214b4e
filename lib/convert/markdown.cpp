/*
 * Turns Markdown into HTML by writing each parser event as it arrives, with no tree built in
 * between. markdown_to_html owns the output string and lends it to an HtmlWriter;
 * markdown_events::parse then calls the writer's enter, leave and text functions in document
 * order, and they append to that one string. While an image is open its alt attribute is open too,
 * and only plain text may go into it, so the span and text functions write differently until it
 * ends.
 */
#include "convert/markdown.hpp"

#include <fmt/format.h>

#include <array>

#include "convert/markdown_events.hpp"

namespace tidewing {

namespace {

// '&', '<', '>' and '"' as entities: text and attribute values.
void append_escaped(std::string& out, std::string_view text) {
  // The first byte not yet copied. Plain bytes are copied in runs, when an entity interrupts them:
  // a<b appends "a", then "&lt;", and the tail "b" after the loop.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      default:
        continue;
    }
    out.append(text.substr(start, i - start));
    out += entity;
    start = i + 1;
  }
  out.append(text.substr(start));
}

// A link address in an attribute: the characters a URL holds as they are (reserved ones
// included), '&' and '\'' as entities, every other byte percent-encoded.
void append_address(std::string& out, std::string_view address) {
  static constexpr auto kKept = [] {
    std::array<bool, 256> kept{};
    for (int c = '0'; c <= '9'; ++c) kept[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) kept[c] = kept[c - 'a' + 'A'] = true;
    // '%' is kept so that an address already percent-encoded is not encoded twice: %20 stays %20.
    // The double quote is left out and becomes %22, so it cannot end the attribute.
    for (const char c : std::string_view("-_.+!*(),%#@?=;:/$~"))
      kept[static_cast<unsigned char>(c)] = true;
    return kept;
  }();
  for (const char c : address) {
    // char may be signed; without the cast a byte above 0x7F could index before the table.
    const auto byte = static_cast<unsigned char>(c);
    if (kKept[byte]) {
      out += c;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      // Works byte by byte, so é in UTF-8 (C3 A9) becomes %C3%A9.
      fmt::format_to(std::back_inserter(out), "%{:02X}", byte);
    }
  }
}

class HtmlWriter {
 public:
  HtmlWriter(std::string& out, bool soft_breaks_as_hard) : out_(out), hard_(soft_breaks_as_hard) {}

  // The detail pointer is cast by the type passed with it, as md4c pairs each type with its own
  // detail struct.
  void enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        line("<blockquote>\n");
        break;
      case MD_BLOCK_UL:
        line("<ul>\n");
        break;
      case MD_BLOCK_OL: {
        const unsigned start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
        // HTML lists start at 1 by default, so the attribute appears only for another start.
        line(start == 1 ? std::string("<ol>\n") : fmt::format("<ol start=\"{}\">\n", start));
        break;
      }
      case MD_BLOCK_LI:
        line("<li>");
        break;
      case MD_BLOCK_HR:
        line("<hr />\n");
        break;
      case MD_BLOCK_H:
        line(fmt::format("<h{}>", static_cast<MD_BLOCK_H_DETAIL*>(detail)->level));
        break;
      case MD_BLOCK_CODE: {
        const auto& code = *static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        line("<pre><code");
        if (code.lang.size > 0) {
          out_ += " class=\"language-";
          append_escaped(out_, markdown_events::attribute_text(code.lang));
          out_ += '"';
        }
        // A line feed after the tag would show up as part of the code, so none is written.
        out_ += '>';
        break;
      }
      case MD_BLOCK_HTML:
        // Only ends an unfinished line; the raw HTML itself arrives as text events.
        line("");
        break;
      case MD_BLOCK_P:
        line("<p>");
        break;
      case MD_BLOCK_TABLE:
        line("<table>\n");
        break;
      case MD_BLOCK_THEAD:
        // Table parts follow a tag that ends in a line feed, so they need no check by line().
        out_ += "<thead>\n";
        break;
      case MD_BLOCK_TBODY:
        out_ += "<tbody>\n";
        break;
      case MD_BLOCK_TR:
        out_ += "<tr>\n";
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        out_ += type == MD_BLOCK_TH ? "<th" : "<td";
        switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
          case MD_ALIGN_LEFT:
            out_ += " align=\"left\"";
            break;
          case MD_ALIGN_CENTER:
            out_ += " align=\"center\"";
            break;
          case MD_ALIGN_RIGHT:
            out_ += " align=\"right\"";
            break;
          default:
            break;
        }
        out_ += '>';
        break;
      }
      default:
        break;
    }
  }

  void leave_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        line("</blockquote>\n");
        break;
      case MD_BLOCK_UL:
        out_ += "</ul>\n";
        break;
      case MD_BLOCK_OL:
        out_ += "</ol>\n";
        break;
      case MD_BLOCK_LI:
        out_ += "</li>\n";
        break;
      case MD_BLOCK_H:
        fmt::format_to(std::back_inserter(out_), "</h{}>\n",
                       static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_CODE:
        out_ += "</code></pre>\n";
        break;
      case MD_BLOCK_HTML:
        line("");
        break;
      case MD_BLOCK_P:
        out_ += "</p>\n";
        break;
      case MD_BLOCK_TABLE:
        out_ += "</table>\n";
        break;
      case MD_BLOCK_THEAD:
        out_ += "</thead>\n";
        break;
      case MD_BLOCK_TBODY:
        out_ += "</tbody>\n";
        break;
      case MD_BLOCK_TR:
        out_ += "</tr>\n";
        break;
      case MD_BLOCK_TH:
        out_ += "</th>\n";
        break;
      case MD_BLOCK_TD:
        out_ += "</td>\n";
        break;
      default:
        break;
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    // An image's description is written as its plain text into the alt attribute.
    if (image_depth_ > 0) {
      // Counts nested images, so that the end of an inner one does not close the outer alt: ![a
      // ![b](c)](d) takes the depth through 1, 2, 1 and 0 and gives the alt text "a b".
      if (type == MD_SPAN_IMG) ++image_depth_;
      return;
    }
    switch (type) {
      case MD_SPAN_EM:
        out_ += "<em>";
        break;
      case MD_SPAN_STRONG:
        out_ += "<strong>";
        break;
      case MD_SPAN_DEL:
        out_ += "<del>";
        break;
      case MD_SPAN_CODE:
        out_ += "<code>";
        break;
      case MD_SPAN_A: {
        const auto& a = *static_cast<MD_SPAN_A_DETAIL*>(detail);
        out_ += "<a href=\"";
        append_address(out_, markdown_events::attribute_text(a.href));
        out_ += '"';
        title(a.title);
        out_ += '>';
        break;
      }
      case MD_SPAN_IMG:
        out_ += "<img src=\"";
        append_address(
            out_, markdown_events::attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src));
        // The attribute stays open here: text() fills it, and leave_span writes the closing quote,
        // the title and the end of the tag.
        out_ += "\" alt=\"";
        image_depth_ = 1;
        break;
      default:
        break;
    }
  }

  void leave_span(MD_SPANTYPE type, void* detail) {
    if (image_depth_ > 0) {
      // The depth drops only for an image, as the second test runs only then; other spans inside
      // the alt write nothing.
      if (type != MD_SPAN_IMG || --image_depth_ > 0) return;
      out_ += '"';
      title(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->title);
      out_ += " />";
      return;
    }
    switch (type) {
      case MD_SPAN_EM:
        out_ += "</em>";
        break;
      case MD_SPAN_STRONG:
        out_ += "</strong>";
        break;
      case MD_SPAN_DEL:
        out_ += "</del>";
        break;
      case MD_SPAN_CODE:
        out_ += "</code>";
        break;
      case MD_SPAN_A:
        out_ += "</a>";
        break;
      default:
        break;
    }
  }

  void text(MD_TEXTTYPE type, std::string_view text) {
    switch (type) {
      case MD_TEXT_BR:
        out_ += image_depth_ > 0 ? " " : "<br />\n";
        break;
      case MD_TEXT_SOFTBR:
        out_ += image_depth_ > 0 ? " " : hard_ ? "<br />\n" : "\n";
        break;
      case MD_TEXT_ENTITY: {
        // Decoding before escaping leaves only the characters HTML reserves as entities: &copy;
        // becomes ©, while &lt; becomes < and then &lt; again.
        std::string decoded;
        markdown_events::append_entity(decoded, text);
        append_escaped(out_, decoded);
        break;
      }
      case MD_TEXT_HTML:
        if (image_depth_ > 0) {
          // A tag's own quotes would end the alt attribute, so raw HTML is written there as
          // visible characters.
          append_escaped(out_, text);
        } else {
          out_ += text;
        }
        break;
      default:
        append_escaped(out_, text);
        break;
    }
  }

 private:
  // Starts a block on a line of its own.
  void line(std::string_view tag) {
    // Adds a line feed only where one is missing, so the output does not start with an empty line
    // and a block after a finished line gets no second break.
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    out_ += tag;
  }

  void title(const MD_ATTRIBUTE& title) {
    if (title.size == 0) return;
    out_ += " title=\"";
    append_escaped(out_, markdown_events::attribute_text(title));
    out_ += '"';
  }

  std::string& out_;
  const bool hard_;
  int image_depth_ = 0;
};

}  // namespace

std::string markdown_to_html(std::string_view text, bool soft_breaks_as_hard, bool extensions) {
  std::string out;
  // Half as much again leaves room for the tags: 1000 bytes of Markdown reserve 1500. Longer
  // output still fits, at the cost of a reallocation.
  out.reserve(text.size() + text.size() / 2);
  HtmlWriter writer(out, soft_breaks_as_hard);
  markdown_events::parse(text, markdown_events::flags(extensions), writer);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tidewing
