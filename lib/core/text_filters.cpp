/*
 * Rewrites or rejects message texts by plain byte scans and base helpers; the functions share no
 * state and can be called in any order.
 */
#include "core/text_filters.hpp"

#include "base/parse.hpp"
#include "convert/escape.hpp"

namespace tidewing {

std::string unescape_punctuation(std::string_view text) {
  auto punctuation = [](char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text, or stands before a letter, digit, blank or non-ASCII byte,
    // is kept: "\*a\b" becomes "*a\b".
    if (text[i] == '\\' && i + 1 < text.size() && punctuation(text[i + 1])) {
      out.push_back(text[++i]);  // a backslash before a backslash keeps the second one
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> nonblank_text(std::optional<std::string> text) {
  if (!text || trim_text(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> escape_html_newlines(std::string_view text) {
  if (text.find("\r*\n") != std::string_view::npos) return std::nullopt;
  return escape_html_basic(text);
}

}  // namespace tidewing
