// Rendering Markdown into the chat services' own markup dialects, driven by one table per
// dialect.
#pragma once

#include <string>
#include <string_view>

namespace tidewing {

using LinkFormatter = std::string (*)(std::string_view label, std::string_view address);
using TextEscaper = std::string (*)(std::string_view text);

struct Dialect {
  std::string_view bold_open, bold_close;
  std::string_view italic_open, italic_close;
  std::string_view strike_open, strike_close;
  std::string_view code_open, code_close;
  std::string_view block_open, block_close;
  std::string_view list_indent;  // repeated once per nesting level below the first
  LinkFormatter link;
  TextEscaper escape_text;
  TextEscaper escape_code;
  bool heading_marks = false;  // headings as '#' marks; otherwise between the bold markers
};

extern const Dialect kGoogleChatDialect;
extern const Dialect kSlackDialect;
extern const Dialect kTelegramDialect;    // Telegram's legacy Markdown
extern const Dialect kTelegramV2Dialect;  // Telegram's MarkdownV2
extern const Dialect kEvolutionDialect;
extern const Dialect kSignalDialect;
extern const Dialect kMastodonDialect;

// Renders a Markdown text (tables and strikethrough understood) in the dialect. Never fails.
std::string dialect_render(std::string_view markdown, const Dialect& dialect);

// Ends the current line (trailing spaces removed) unless at the start of one, then writes the
// quote prefix.
void start_dialect_line(std::string& out, int quote_depth);

// Link formatters.
std::string format_link_angle(std::string_view label, std::string_view address);
std::string format_link_parenthesized(std::string_view label, std::string_view address);
std::string format_link_markdown(std::string_view label, std::string_view address);
std::string format_link_markdown_v2(std::string_view label, std::string_view address);

// Escapers.
std::string escape_angle_entities(std::string_view text);
std::string copy_text(std::string_view text);
std::string escape_telegram(std::string_view text);
std::string escape_markdown_v2(std::string_view text);
std::string escape_markdown_v2_code(std::string_view text);
std::string escape_signal(std::string_view text);

// A backslash before every character of `text` that occurs in `set`.
std::string backslash_escape(std::string_view text, std::string_view set);

}  // namespace tidewing
