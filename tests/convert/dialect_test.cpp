#include <gtest/gtest.h>

#include "convert/dialect.hpp"

namespace dialect_test {

namespace tw = tidewing;

namespace {

struct Case {
  const tw::Dialect* dialect;
  std::string markdown, rendered;
};

TEST(DialectRender, Cases) {
  const std::vector<Case> cases = {
      {&tw::kSlackDialect, "[docs](u) and <http://u>", "<u|docs> and <http://u>"},
      {&tw::kSlackDialect, "a < b & c", "a &lt; b &amp; c"},
      {&tw::kSlackDialect, "**b** _i_ ~~s~~ `c`", "*b* _i_ ~s~ `c`"},
      {&tw::kTelegramDialect, "~~gone~~ a*b `x` [l", "gone a\\*b `x` \\[l"},
      {&tw::kTelegramDialect, "[l](u) [](v)", "[l](u) v"},
      {&tw::kTelegramV2Dialect, "End. [l](http://u/a_(b))", "End\\. [l](http://u/a_(b\\))"},
      {&tw::kTelegramV2Dialect, "`a\\b`", "`a\\\\b`"},
      {&tw::kSlackDialect, "# Title", "*Title*"},
      {&tw::kSlackDialect, "para\n\n# Title\ntext", "para\n\n*Title*\n\ntext"},
      {&tw::kGoogleChatDialect, "- a\n  - b\n- c", "- a\n    - b\n- c"},
      {&tw::kSlackDialect, "- a\n  - b", "- a\n  - b"},
      {&tw::kSlackDialect, "```rust\nfn x() {}\n```", "```rust\nfn x() {}\n```"},
      {&tw::kSlackDialect, "```\nplain\n```", "```\nplain\n```"},
      {&tw::kSignalDialect, "```rust\nfn x() {}\n```", "`fn x() {}\n`"},
      {&tw::kSignalDialect, "**b** *i* a|b", "**b** *i* a\\|b"},
      {&tw::kSlackDialect, "> q\n>\n> ```\n> c1\n> c2\n> ```", "> q\n\n```\nc1\n> c2\n> \n```"},
      {&tw::kSlackDialect, "7. a\n8. b", "7. a\n8. b"},
      {&tw::kSlackDialect, "1) x", "1. x"},
      {&tw::kMastodonDialect, "**b** _i_ [label](http://u) [http://v](http://v)",
       "b i label (http://u) http://v"},
      {&tw::kEvolutionDialect, "`c` [x](u)", "```c``` x (u)"},
      {&tw::kSlackDialect, "| a | b |\n|---|---|\n| 1 | 2 |", "a | b\n1 | 2"},
      {&tw::kSlackDialect, "one\ntwo  \nthree", "one\ntwo\nthree"},
      {&tw::kSlackDialect, "> a\nb", "> a\n> b"},
      {&tw::kSlackDialect, "x\n\n---\n\ny", "x\n\n---\n\ny"},
      {&tw::kSlackDialect, "<div>x</div>", "&lt;div&gt;x&lt;/div&gt;"},
      {&tw::kSlackDialect, "![alt](p.png)", "<p.png|alt>"},
      {&tw::kSlackDialect, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::dialect_render(c.markdown, *c.dialect), c.rendered) << c.markdown;
  }
}

// Large documents take their parse memory in many pieces, and each render reuses what the one
// before kept: a long text renders as its parts do, joined, and the small text after it as
// before it.
TEST(DialectRender, LongDocumentsRenderAsTheirParts) {
  std::string part;
  for (int i = 0; i < 40; ++i)
    part += "**Disk** on `db-1` at _91%_ ~~ok~~ see [the runbook](https://r.invalid/a?b&c) <x>\n";
  for (int i = 0; i < 400; ++i) part += "[l](http://x.y/a?b&c) ";
  part += "\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n> ```\n";
  for (int i = 0; i < 40; ++i) part += "> code line\n";
  part += "> ```\n\n- a\n  - b\n";
  const std::string small = "a < b & **c**";
  const std::string small_before = tw::dialect_render(small, tw::kSlackDialect);
  const std::string part_rendered = tw::dialect_render(part, tw::kSlackDialect);
  for (const std::size_t count : {10u, 300u}) {
    std::string text, expected;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) {
        text += "\n\n";
        expected += "\n\n";
      }
      text += part;
      expected += part_rendered;
    }
    EXPECT_EQ(tw::dialect_render(text, tw::kSlackDialect), expected) << count;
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
  EXPECT_EQ(tw::format_link_markdown_v2("", "a)\\"), "[](a\\)\\\\)");
  EXPECT_EQ(tw::escape_markdown_v2("_*[]()~`>#+-=|{}.!\\x"),
            "\\_\\*\\[\\]\\(\\)\\~\\`\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!\\\\x");
  EXPECT_EQ(tw::escape_telegram("`*_[]"), "\\`\\*\\_\\[]");
  EXPECT_EQ(tw::escape_signal("*`~|\\_"), "\\*\\`\\~\\|\\\\_");
  EXPECT_EQ(tw::backslash_escape("abc", "b"), "a\\bc");
  std::string out = "x  ";
  tw::start_dialect_line(out, 2);
  EXPECT_EQ(out, "x\n> > ");
  std::string empty;
  tw::start_dialect_line(empty, 0);
  EXPECT_EQ(empty, "");
}

}  // namespace

}  // namespace dialect_test
