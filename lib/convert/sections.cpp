/*
 * Finds the line structure of Markdown and the :name: emoji codes. Both heading functions walk the
 * text through for_each_line and share one heading pattern: split_markdown_sections gathers lines
 * under the latest heading, while headings_to_bold rewrites heading lines and carries its fence
 * state from line to line. expand_emoji_shortcodes looks for colon pairs and has
 * emoji_for_shortcode search the generated table.
 */
#include "convert/sections.hpp"

#include <algorithm>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/chars.hpp"
#include "convert/generated/emoji_shortcodes.hpp"

namespace tidewing {

namespace {

// Group 1, the title, is lazy so that a closing run of # falls to the optional part, but only
// after a blank: "## Setup ##" gives "Setup", while "# C#" keeps "C#".
constexpr std::string_view kHeadingPattern = "^ {0,3}#{1,6}[ \\t]+(.*?)(?:[ \\t]+#+)?[ \\t]*$";
constexpr std::size_t kTitleChars = 256;
constexpr std::size_t kBodyChars = 1014;

// Calls `f` with every line of `text` cut at line feeds; a final part counts as a line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Empty text still gives one call with an empty line, and a text ending in a line feed gives a
  // last empty line.
  std::size_t pos = 0;
  while (true) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      f(text.substr(pos));
      return;
    }
    f(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
}

// Only a line with at most three blanks before a "#" can be a heading: the others skip the
// pattern.
bool may_be_heading(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  return i < line.size() && line[i] == '#';
}

}  // namespace

MarkdownSections split_markdown_sections(std::string_view markdown) {
  static const Regex heading = Regex::fixed(kHeadingPattern);
  MarkdownSections result;
  const auto add_line = [](std::string& body, std::string_view line) {
    if (!body.empty()) body.push_back('\n');
    body.append(line);
  };
  // The cut is at line feeds only, so CRLF text leaves a carriage return at the line's end; it
  // must go before it reaches a title or body.
  for_each_line(markdown, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto m = may_be_heading(line) ? heading.match_at(line) : std::nullopt) {
      result.sections.push_back({std::string(utf8::prefix(m->group(1), kTitleChars)), {}});
    } else if (result.sections.empty()) {
      add_line(result.lead, line);
    } else {
      add_line(result.sections.back().body, line);
    }
  });
  result.lead = std::string(trim_white_space(result.lead));
  for (MarkdownSection& s : result.sections) {
    // Trimming comes first so that outer white space does not use up the 1014 characters.
    s.body = std::string(utf8::prefix(trim_white_space(s.body), kBodyChars));
  }
  return result;
}

std::string headings_to_bold(std::string_view markdown) {
  static const Regex heading = Regex::fixed(kHeadingPattern);
  std::string out;
  out.reserve(markdown.size());
  bool in_fence = false, first = true;
  for_each_line(markdown, [&](std::string_view line) {
    // A flag is needed because out is still empty after an empty first line, whose line feed would
    // then be lost.
    if (!first) out.push_back('\n');
    first = false;
    if (trim_start_white_space(line).starts_with("```")) {
      in_fence = !in_fence;
      out.append(line);
      return;
    }
    if (!in_fence) {
      if (const auto m = heading.match_at(line)) {
        out += "**";
        out += m->group(1);
        out += "**";
        return;
      }
    }
    out.append(line);
  });
  return out;
}

std::optional<std::string_view> emoji_for_shortcode(std::string_view name) {
  const auto* begin = generated::kEmojiShortcodes;
  const auto* end = begin + generated::kEmojiShortcodeCount;
  // Needs the table sorted by name in byte order. The result is the first entry not less than
  // name, which may be another name or the end.
  const auto* it = std::lower_bound(
      begin, end, name,
      [](const generated::EmojiShortcode& e, std::string_view n) { return e.name() < n; });
  if (it == end || it->name() != name) return std::nullopt;
  return it->emoji();
}

std::string expand_emoji_shortcodes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(':', pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find(':', open + 1);
    if (close == std::string_view::npos) {
      pos = open;
      break;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::optional<std::string_view> emoji;
    if (!name.empty() && ascii) emoji = emoji_for_shortcode(utf8::to_ascii_lower(name));
    if (emoji) {
      out.append(*emoji);
      pos = close + 1;
    } else {
      // Only the opening colon is passed, since the closing one may open the next code: in
      // "a:b:smile:", with "b" not in the table, the second colon starts ":smile:".
      out.push_back(':');
      pos = open + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tidewing
