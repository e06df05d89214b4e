// Putting text into HTML, and rewriting HTML into the small tag set a service accepts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tidewing {

// '"', '&', '\'', '<' and '>' as entities; with `line_breaks` every line feed as "<br/>", with
// `spaces` every tab as "&emsp;" and every space as "&nbsp;".
std::string escape_html(std::string_view text, bool line_breaks, bool spaces);
void escape_html_into(std::string& out, std::string_view text, bool line_breaks, bool spaces);
// Only '&', '<' and '>'.
std::string escape_html_basic(std::string_view text);

struct HtmlTagPair {
  std::string_view input;   // element name as written in the body
  std::string_view output;  // the service's name for it
};
struct HtmlAttributePair {
  std::string_view element;  // an output element name
  std::string_view attribute;
};

struct HtmlWhitelist {
  std::span<const HtmlTagPair> tags;  // searched in order
  std::span<const HtmlAttributePair> attributes;
  std::string_view break_text;  // what a line break is written as
  bool newline = false;         // line feeds inside text become the break text
};

// Telegram's HTML parse mode.
extern const HtmlWhitelist kTelegramWhitelist;
// Pushover's HTML messages.
extern const HtmlWhitelist kPushoverWhitelist;

std::string sanitize_html(std::string_view html, const HtmlWhitelist& whitelist);

}  // namespace tidewing
