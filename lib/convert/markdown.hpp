// Markdown to HTML: md4c reads the text (CommonMark; tables and strikethrough as extensions)
// and the writer here writes its events as HTML.
#pragma once

#include <string>
#include <string_view>

namespace tidewing {

// `soft_breaks_as_hard`: a single line feed inside a paragraph becomes "<br />" and a line
// feed. `extensions`: tables and strikethrough; otherwise plain CommonMark. Raw HTML passes.
// The result never ends with a line feed.
std::string markdown_to_html(std::string_view text, bool soft_breaks_as_hard, bool extensions);

}  // namespace tidewing
