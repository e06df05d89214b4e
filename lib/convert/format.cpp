/*
 * Recognises body formats by name and converts text between them. convert_body hands each
 * supported pair of formats to one converter and copies the text for any other pair, so there is a
 * result for every combination. Turning plain text into Markdown is done here, byte by byte, while
 * the other conversions are calls to the HTML and Markdown converters.
 */
#include "convert/format.hpp"

#include "base/utf8.hpp"
#include "convert/escape.hpp"
#include "convert/html.hpp"
#include "convert/markdown.hpp"

namespace tidewing {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// '&', an optional '#', 1 to 32 ASCII letters or digits, ';'.
bool begins_entity(std::string_view text, std::size_t amp) {
  std::size_t i = amp + 1;
  if (i < text.size() && text[i] == '#') ++i;
  const std::size_t start = i;
  while (i < text.size() && i - start < 32 && is_ascii_alnum(text[i])) ++i;
  return i > start && i < text.size() && text[i] == ';';
}
}  // namespace

BodyFormat format_from_name(std::string_view name) {
  const std::string lower = utf8::to_ascii_lower(utf8::trim_ascii(name));
  if (lower == "text") return BodyFormat::Text;
  if (lower == "html") return BodyFormat::Html;
  if (lower == "markdown") return BodyFormat::Markdown;
  return BodyFormat::Unset;
}

std::string_view format_name(BodyFormat format) {
  switch (format) {
    case BodyFormat::Text:
      return "text";
    case BodyFormat::Html:
      return "html";
    case BodyFormat::Markdown:
      return "markdown";
    case BodyFormat::Unset:
      return "";
  }
  // Reached only by a value outside the enumerators, such as one cast from another integer.
  return "";
}

std::string text_to_markdown(std::string_view text) {
  constexpr std::string_view kSpecial = "!#()*+-.=>[\\]_{|}~`";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // '&' is escaped only where it has the shape of a reference, which Markdown would decode:
    // "&lt;" becomes "\&lt;" while "a&b" stays. No table is consulted, so unknown names are
    // escaped too.
    if (kSpecial.find(c) != std::string_view::npos || (c == '&' && begins_entity(text, i))) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

std::string convert_body(BodyFormat from, BodyFormat to, std::string_view text) {
  using F = BodyFormat;
  if (from == F::Text && to == F::Html) return escape_html(text, true, true);
  if (from == F::Text && to == F::Markdown) return text_to_markdown(text);
  if (from == F::Html && to == F::Text) return html_to_text(text);
  if (from == F::Html && to == F::Markdown) return html_to_markdown(text);
  if (from == F::Markdown && to == F::Html) return markdown_to_html(text, true, true);
  return std::string(text);
}

}  // namespace tidewing
