// Markdown sections and headings, and emoji shortcodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewing {

struct MarkdownSection {
  std::string title;  // at most 256 characters
  std::string body;   // at most 1014 characters
};

struct MarkdownSections {
  std::string lead;  // the text before the first heading
  std::vector<MarkdownSection> sections;
};

// Cuts a Markdown text at its ATX headings.
MarkdownSections split_markdown_sections(std::string_view markdown);

// ATX headings outside fenced code blocks become "**text**" lines.
std::string headings_to_bold(std::string_view markdown);

// Replaces :name: shortcodes of the emoji table (matched by lower-case ASCII name).
std::string expand_emoji_shortcodes(std::string_view text);

// The emoji of a shortcode, `name` in lower case and without colons.
std::optional<std::string_view> emoji_for_shortcode(std::string_view name);

}  // namespace tidewing
