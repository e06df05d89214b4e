/*
 * Checks dialect rendering from three sides: the shared table of written-out cases, very long
 * texts compared with the joined renderings of their parts, and the small link, escape and line
 * helpers called directly. The table pins exact output, while the long texts need no written
 * output, because the renderer's own result for one part serves as the expectation.
 */
#include <gtest/gtest.h>

#include "convert/dialect.hpp"
#include "dialect_cases.hpp"

namespace dialect_test {

namespace tw = tidewing;

namespace {

TEST(DialectRender, Cases) {
  for (const auto& c : tw::test::all_dialect_cases()) {
    EXPECT_EQ(tw::dialect_render(c.markdown, *c.dialect), c.rendered) << c.markdown;
  }
}

// A long text renders as its parts do, joined, and a small text after it as before it.
TEST(DialectRender, LongDocumentsRenderAsTheirParts) {
  std::string part;
  for (int i = 0; i < 40; ++i)
    part += "**Disk** on `db-1` at _91%_ ~~ok~~ see [the runbook](https://r.invalid/a?b&c) <x>\n";
  for (int i = 0; i < 400; ++i) part += "[l](http://x.y/a?b&c) ";
  // The blank lines end the paragraph, so the table, the quote and the fenced code inside it each
  // start as a block of their own.
  part += "\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n> ```\n";
  for (int i = 0; i < 40; ++i) part += "> code line\n";
  part += "> ```\n\n- a\n  - b\n";
  const std::string small = "a < b & **c**";
  const std::string small_before = tw::dialect_render(small, tw::kSlackDialect);
  const std::string part_rendered = tw::dialect_render(part, tw::kSlackDialect);
  // One part is about 12,600 bytes, so 300 of them make a text of nearly 4 million.
  for (const std::size_t count : {10u, 300u}) {
    std::string text, expected;
    for (std::size_t i = 0; i < count; ++i) {
      // The part ends in a list, so without this blank line the next "**Disk**" would continue the
      // last item as a paragraph line.
      if (i) {
        text += "\n\n";
        expected += "\n\n";
      }
      text += part;
      expected += part_rendered;
    }
    EXPECT_EQ(tw::dialect_render(text, tw::kSlackDialect), expected) << count;
    // Rendered again after each long text, so anything left over from it would show.
    EXPECT_EQ(tw::dialect_render(small, tw::kSlackDialect), small_before) << count;
  }
}

TEST(DialectHelpers, LinksAndEscapes) {
  EXPECT_EQ(tw::format_link_angle("", "u"), "<u>");
  EXPECT_EQ(tw::format_link_angle("u", "u"), "<u>");
  EXPECT_EQ(tw::format_link_angle("l", "u"), "<u|l>");
  EXPECT_EQ(tw::format_link_parenthesized("l", "u"), "l (u)");
  EXPECT_EQ(tw::format_link_parenthesized("u", "u"), "u");
  EXPECT_EQ(tw::format_link_markdown("", "u"), "u");
  // In the address only ")" and "\" need a backslash here.
  EXPECT_EQ(tw::format_link_markdown_v2("", "a)\\"), "[](a\\)\\\\)");
  EXPECT_EQ(tw::escape_markdown_v2("_*[]()~`>#+-=|{}.!\\x"),
            "\\_\\*\\[\\]\\(\\)\\~\\`\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!\\\\x");
  EXPECT_EQ(tw::escape_telegram("`*_[]"), "\\`\\*\\_\\[]");
  EXPECT_EQ(tw::escape_signal("*`~|\\_"), "\\*\\`\\~\\|\\\\_");
  EXPECT_EQ(tw::backslash_escape("abc", "b"), "a\\bc");
  // Trailing spaces go before the line break is added.
  std::string out = "x  ";
  tw::start_dialect_line(out, 2);
  EXPECT_EQ(out, "x\n> > ");
  std::string empty;
  tw::start_dialect_line(empty, 0);
  EXPECT_EQ(empty, "");
}

}  // namespace

}  // namespace dialect_test
