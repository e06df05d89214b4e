#include <gtest/gtest.h>

#include "convert/markdown.hpp"
#include "tool.hpp"

namespace markdown_test {

namespace tw = tidewing;
using namespace std::string_literals;

namespace {

TEST(MarkdownToHtml, Switches) {
  EXPECT_EQ(tw::markdown_to_html("a\nb", true, false), "<p>a<br />\nb</p>");
  EXPECT_EQ(tw::markdown_to_html("a\nb", false, false), "<p>a\nb</p>");
  const std::string table = "| h |\n|---|\n| c |";
  EXPECT_NE(tw::markdown_to_html(table, false, true).find("<table>"), std::string::npos);
  EXPECT_EQ(tw::markdown_to_html(table, false, false), "<p>| h |\n|---|\n| c |</p>");
  EXPECT_EQ(tw::markdown_to_html("~~x~~", false, true), "<p><del>x</del></p>");
  EXPECT_EQ(tw::markdown_to_html("~~x~~", false, false), "<p>~~x~~</p>");
  EXPECT_EQ(tw::markdown_to_html("", true, true), "");
  EXPECT_EQ(tw::markdown_to_html("```\ncode\n\n\n```", false, false),
            "<pre><code>code\n\n\n</code></pre>");
  EXPECT_EQ(tw::markdown_to_html("<div>raw</div>\n\n<b>x</b>", false, false),
            "<div>raw</div>\n<p><b>x</b></p>");
}

// Documents that exercise the extensions, nested lists and raw HTML.
const std::vector<std::string> kExtendedCorpus = {
    "# Title\n\nSome *em* and **strong** text\nwith a soft break.",
    "| a | b |\n|:--|--:|\n| 1 | 2 |\n| x | ~~y~~ |",
    "- one\n  - nested\n    1. deep\n    2. deeper\n- two\n\n3. three\n4. four",
    "<div class=\"x\">\n*not parsed*\n</div>\n\ninline <span>html</span> and <br> tag",
    "> quote\n> > nested\n\n```rust\nfn main() {}\n```\n\n---\n\n[l](http://127.0.0.1/ \"t\") "
    "![i](p.png) <http://127.0.0.1> `code`",
    "Text with ~~strike~~ and ~single~ tildes\nline two  \nhard break\\\nend",
    "&amp; &copy; &#35; \\* escaped\n\n    indented code\n\n* a\n\n* b",
    // Addresses escaped for an attribute, titles, autolinks of mail addresses, images inside
    // an image's description.
    "[a](http://u/\"<>[]`{}|^%20\u00e9&amp;'\\\\) [b](<u v> 'ti\"t&amp;le') "
    "![x *y* [z](q) ![w](v)](i.png \"t\")",
    "<mailto:x@y.z> <a@b.c> [x](javascript:alert(1)) <http://a.b/c?d=1&e=2>",
    // Aligned columns, a row short of cells, a table without body rows; fences with an info
    // string of two words and without their closing fence.
    "| a | b | c |\n|:--|:-:|--:|\n| 1 |\n\n| x |\n|---|",
    "```rust x\na\n```\n\n```\nunclosed",
    // A byte order mark is dropped; a NUL byte reads as U+FFFD.
    "\xEF\xBB\xBF**bom** a\0b `c\0` [l\0](u\0)"s,
};

TEST(MarkdownToHtml, MatchesTheCmarkGfmCommand) {
  for (const bool hard : {false, true}) {
    const std::string command =
        std::string("cmark-gfm -e table -e strikethrough --unsafe") + (hard ? " --hardbreaks" : "");
    for (const std::string& doc : kExtendedCorpus) {
      auto expected = tw::test::run_tool(command, doc);
      ASSERT_TRUE(expected.has_value()) << "cmark-gfm command not available";
      while (!expected->empty() && expected->back() == '\n') expected->pop_back();
      EXPECT_EQ(tw::markdown_to_html(doc, hard, true), *expected) << doc;
    }
  }
}

// An independent CommonMark implementation; its writer's whitespace differs from ours, so both
// sides are compared with whitespace runs between and around tags removed.
constexpr std::string_view kMarkdownIt = R"(
import sys
from markdown_it import MarkdownIt
sys.stdout.write(MarkdownIt("commonmark").render(sys.stdin.read()))
)";

std::string squeeze(std::string_view html) {
  std::string out;
  bool space = false;
  for (const char c : html) {
    if (c == ' ' || c == '\n' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != '>' && c != '<') out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

TEST(MarkdownToHtml, PlainCommonMarkMatchesAnIndependentImplementation) {
  const std::vector<std::string> corpus = {
      "# Title\n\nSome *em* and **strong** text\nwith a soft break.",
      "- one\n  - nested\n    1. deep\n    2. deeper\n- two\n\n3. three\n4. four",
      "<div class=\"x\">\n*not parsed*\n</div>\n\ninline <span>html</span> and <br> tag",
      "> quote\n> > nested\n\n```rust\nfn main() {}\n```\n\n---",
      "[l](http://127.0.0.1/ \"t\") ![i](p.png) <http://127.0.0.1> `code`",
      "line two  \nhard break\\\nend\n\nSetext\n======\n\n***bold em*** _u_",
      "&amp; &copy; &#35; \\* escaped\n\n    indented code\n\n* a\n\n* b",
      "1) paren\n2) list\n\n[ref]\n\n[ref]: http://127.0.0.1/r",
  };
  for (const std::string& doc : corpus) {
    const auto expected = tw::test::run_python(kMarkdownIt, doc);
    ASSERT_TRUE(expected.has_value()) << "python3-markdown-it not available";
    EXPECT_EQ(squeeze(tw::markdown_to_html(doc, false, false)), squeeze(*expected)) << doc;
  }
}

}  // namespace

}  // namespace markdown_test
