/*
 * Checks the conversion of message bodies between text, HTML and Markdown, and the reading of a
 * format from its name. Two tests go through the directions with rules of their own, text to
 * Markdown and HTML to Markdown; the last covers each pair of the three formats except those two,
 * plus an unset source.
 */
#include <gtest/gtest.h>

#include "convert/format.hpp"

namespace format_test {

namespace tw = tidewing;
using tw::BodyFormat;

namespace {

TEST(BodyFormat, FromName) {
  // Names match whole, ignoring case and surrounding whitespace; "md" is no alias, and anything
  // unknown gives Unset.
  const std::vector<std::pair<std::string, BodyFormat>> cases = {
      {"text", BodyFormat::Text},
      {" HTML\t", BodyFormat::Html},
      {"  Markdown ", BodyFormat::Markdown},
      {"md", BodyFormat::Unset},
      {"", BodyFormat::Unset},
      {"texts", BodyFormat::Unset},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(tw::format_from_name(name), format) << name;
  // Pins the number itself, so reordering or adding enumerators cannot shift it.
  EXPECT_EQ(static_cast<int>(BodyFormat::Unset), 255);
}

TEST(TextToMarkdown, EscapesMarkupAndEntityAmpersandsOnly) {
  // An ampersand is escaped only where it could start a reference, that is, where a name and a ";"
  // follow. The last two rows mark the limit: a name of 32 characters still counts, one of 33 does
  // not, so its ampersand stays bare.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1. (a) *b* & &amp;", "1\\. \\(a\\) \\*b\\* & \\&amp;"},
      {"a<b; c&#35; d&x y&;", "a<b; c\\&\\#35; d&x y&;"},
      {"!#()*+-.=>[\\]_{|}~`", "\\!\\#\\(\\)\\*\\+\\-\\.\\=\\>\\[\\\\\\]\\_\\{\\|\\}\\~\\`"},
      {"&abcdefghijklmnopqrstuvwxyz0123456;", "&abcdefghijklmnopqrstuvwxyz0123456;"},  // 33
      {"&abcdefghijklmnopqrstuvwxyz012345;", "\\&abcdefghijklmnopqrstuvwxyz012345;"},  // 32
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(tw::convert_body(BodyFormat::Text, BodyFormat::Markdown, in), out) << in;
  }
}

TEST(HtmlToMarkdown, Cases) {
  // A list's start number may have spaces or a plus sign around it: " 3 " numbers the items 3 and
  // 4. A negative or overflowing start falls back to 1. Heading levels are clamped to 1 to 6, so
  // "h0" gives "#" and "h9" gives "######".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>Hello <b>world</b></p><ul><li>one</li><li>two</li></ul>",
       "Hello **world**\n\n- one\n- two"},
      {"<ol start=\" 3 \"><li>a<ul><li>b</li></ul></li><li>c</li></ol>", "3. a\n  - b\n4. c"},
      {"<ol start=\"-2\"><li>x</li></ol><ol start=\"+5\"><li>y</li></ol>", "1. x\n\n5. y"},
      {"<ol start=\"99999999999999999999999\"><li>z</li></ol>", "1. z"},
      {"<a href=\"u\"></a>", "u"},
      {"<a>text</a>", "text"},
      {"<a href=\"u\">x</a>", "[x](u)"},
      {"<p>a <a href=\"u\">", "a ["},
      {"<script>var x = '<b>';</script><style>p{}</style>shown", "shown"},
      {"<blockquote>a<br>b</blockquote>", "> a\n> b"},
      {"<blockquote>\n  <p>q</p>\n</blockquote>after", "> q\n\nafter"},
      {"<h2>Title</h2><p>x_y *z* [k]</p>", "## Title\n\nx\\_y \\*z\\* \\[k\\]"},
      {"<h0>a</h0><h9>b</h9>", "# a\n\n###### b"},
      {"<i>i</i> <em>e</em> <del>d</del> <code>c</code>", "_i_ _e_ ~~d~~ `c`"},
      {"<pre><code>x = 1\n  y</code></pre>tail", "```\nx = 1\n  y\n```\n\ntail"},
      {"<img src=\"p.png\" alt=\"a_b\">", "![a\\_b](p.png)"},
      {"a<hr>b", "a\n\n---\n\nb"},
      {"</b></ul>stray", "**\n\nstray"},
      {"x&amp;y &lt;z&gt;", "x&y \\<z\\>"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(tw::convert_body(BodyFormat::Html, BodyFormat::Markdown, in), out) << in;
  }
}

TEST(ConvertBody, EveryDirection) {
  struct Case {
    BodyFormat from, to;
    std::string in, out;
  };
  // Equal formats return the input untouched, so "<p>a" is not even closed. Markdown to text also
  // keeps the markup, and an unset source is passed through unescaped.
  const std::vector<Case> cases = {
      {BodyFormat::Text, BodyFormat::Text, "a <b>", "a <b>"},
      {BodyFormat::Text, BodyFormat::Html, "a <b>\n\tc", "a&nbsp;&lt;b&gt;<br/>&emsp;c"},
      {BodyFormat::Html, BodyFormat::Text, "<p>a</p><p>b</p>", "a\n\nb"},
      {BodyFormat::Html, BodyFormat::Html, "<p>a", "<p>a"},
      {BodyFormat::Markdown, BodyFormat::Text, "# *Title*\n", "# *Title*\n"},
      {BodyFormat::Markdown, BodyFormat::Html, "a\nb ~~c~~", "<p>a<br />\nb <del>c</del></p>"},
      {BodyFormat::Markdown, BodyFormat::Markdown, "*x*", "*x*"},
      {BodyFormat::Unset, BodyFormat::Html, "<x>", "<x>"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::convert_body(c.from, c.to, c.in), c.out) << c.in;
}

}  // namespace

}  // namespace format_test
