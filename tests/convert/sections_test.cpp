/*
 * Pins down on literal strings how Markdown is cut into a lead and titled sections, how headings
 * turn into bold lines, and how emoji shortcodes are expanded. The last test walks the whole
 * generated shortcode table instead of samples. Direct lookup takes lower-case names as they
 * stand, while expansion accepts either case. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>

#include "base/utf8.hpp"
#include "convert/generated/emoji_shortcodes.hpp"
#include "convert/sections.hpp"

namespace sections_test {

namespace tw = tidewing;

namespace {

// CRLF becomes LF, and the lead and each body lose whitespace at their outer ends only: "  line
// two" keeps its indent inside the first body, while the four spaces before "# not a heading" go
// because they open the second.
TEST(MarkdownSections, LeadAndSections) {
  const auto r = tw::split_markdown_sections(
      "  Lead text\r\nmore lead\n\n## First ##\r\nbody one\n\n  line two  \n## Second\n"
      "    # not a heading\n#nospace\n");
  EXPECT_EQ(r.lead, "Lead text\nmore lead");
  ASSERT_EQ(r.sections.size(), 2u);
  EXPECT_EQ(r.sections[0].title, "First");
  EXPECT_EQ(r.sections[0].body, "body one\n\n  line two");
  EXPECT_EQ(r.sections[1].title, "Second");
  EXPECT_EQ(r.sections[1].body, "# not a heading\n#nospace");
}

TEST(MarkdownSections, LimitsAreInCharacters) {
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "\xc3\xa9";  // é, two bytes each
  const std::string long_body(2000, 'b');
  const auto r = tw::split_markdown_sections("# " + long_title + "\n" + long_body);
  ASSERT_EQ(r.sections.size(), 1u);
  // The 300 letters take 600 bytes, so a cut at 256 bytes would leave only 128 of them. The body
  // is ASCII, where size() equals the character count.
  EXPECT_EQ(tw::utf8::count(r.sections[0].title), 256u);
  EXPECT_EQ(r.sections[0].body.size(), 1014u);
  const auto none = tw::split_markdown_sections("no headings at all");
  EXPECT_EQ(none.lead, "no headings at all");
  EXPECT_TRUE(none.sections.empty());
}

TEST(HeadingsToBold, FencesAreLeftAlone) {
  // Four spaces of indent or a seventh # keep a line from being a heading, and a closing run of #
  // is dropped with the space before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# One\ntext\n### Three ###", "**One**\ntext\n**Three**"},
      {"```\n# code\n```\n## After", "```\n# code\n```\n**After**"},
      {"  ```sh\n# c\n  ```\n# h", "  ```sh\n# c\n  ```\n**h**"},
      {"    # indented\n####### seven", "    # indented\n####### seven"},
      {"#\ttab", "**tab**"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tw::headings_to_bold(in), out) << in;
}

TEST(EmojiShortcodes, Expansion) {
  const std::string smile = std::string(tw::emoji_for_shortcode("smile").value());
  const std::string heart = std::string(tw::emoji_for_shortcode("heart").value());
  // A colon that ends an unknown name can still open the next one: in ":nope:smile:" the second
  // colon belongs to smile, which leaves ":nope" before the emoji.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":smile:", smile},
      {":SMILE: and :Heart:", smile + " and " + heart},
      {":no_such_name:", ":no_such_name:"},
      {":nope:smile:", ":nope" + smile},
      {"a::b", "a::b"},
      {":sm\xc3\xafle:", ":sm\xc3\xafle:"},
      {"time 10:30 :smile", "time 10:30 :smile"},
      {"::smile::", ":" + smile + ":"},
      {"no colons", "no colons"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tw::expand_emoji_shortcodes(in), out) << in;
  EXPECT_EQ(smile, "\xf0\x9f\x98\x84");
  EXPECT_EQ(tw::emoji_for_shortcode("thumbsup").value(), "\xf0\x9f\x91\x8d");
  EXPECT_FALSE(tw::emoji_for_shortcode("Smile").has_value());  // the table is lower case
  // The table is sorted, so that lookups by binary search find every name.
  for (std::size_t i = 1; i < tw::generated::kEmojiShortcodeCount; ++i) {
    ASSERT_LT(tw::generated::kEmojiShortcodes[i - 1].name(),
              tw::generated::kEmojiShortcodes[i].name());
  }
}

// Every entry is found by its name, in either case, and the table holds exactly gemoji 8.1.0's
// names and emoji: the digest is FNV-1a (64 bit) over each name, NUL, emoji, NUL in byte order of
// the names, computed from the package's own data.
TEST(EmojiShortcodes, EveryEntryIsFoundAndMatchesGemoji) {
  ASSERT_EQ(tw::generated::kEmojiShortcodeCount, 1913u);
  std::uint64_t digest = 0xcbf29ce484222325u;
  const auto feed = [&digest](std::string_view s) {
    for (const unsigned char c : s) digest = (digest ^ c) * 0x100000001b3u;
    // XOR with a zero byte changes nothing, so the multiplication alone is the whole step for NUL.
    digest *= 0x100000001b3u;  // the NUL after each field
  };
  for (std::size_t i = 0; i < tw::generated::kEmojiShortcodeCount; ++i) {
    const auto& entry = tw::generated::kEmojiShortcodes[i];
    const std::string name(entry.name());
    const std::string emoji(entry.emoji());
    ASSERT_FALSE(emoji.empty()) << name;
    ASSERT_EQ(tw::emoji_for_shortcode(name), emoji) << name;
    std::string upper = name;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(tw::expand_emoji_shortcodes("x:" + upper + ":y"), "x" + emoji + "y") << name;
    feed(name);
    feed(emoji);
  }
  EXPECT_EQ(digest, 0x0dfea22f43ca97d5u);
}

}  // namespace

}  // namespace sections_test
