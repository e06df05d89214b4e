/*
 * Checks HTML escaping of plain text, then the sanitizer that reduces arbitrary HTML to the tags a
 * whitelist allows. The same kind of input gives different output per whitelist: a line boundary
 * becomes "\r\n" for Telegram and "<br>" for Pushover.
 */
#include <gtest/gtest.h>

#include "convert/escape.hpp"

namespace escape_test {

namespace tw = tidewing;

namespace {

TEST(EscapeHtml, FlagCombinations) {
  struct Case {
    std::string in;
    bool breaks, spaces;
    std::string out;
  };
  // Markup characters and both kinds of quotes are escaped whatever the flags say; the flags only
  // decide about whitespace. A carriage return stays as it is even with both set.
  const std::vector<Case> cases = {
      {"\t\n \r", true, true, "&emsp;<br/>&nbsp;\r"},
      {"\t\n \r", false, false, "\t\n \r"},
      {"a b\nc", false, true, "a&nbsp;b\nc"},
      {"a b\nc", true, false, "a b<br/>c"},
      {"<a href=\"x\">Tom's & co</a>", false, false,
       "&lt;a href=&quot;x&quot;&gt;Tom&apos;s &amp; co&lt;/a&gt;"},
      {"caf\xc3\xa9", true, true, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::escape_html(c.in, c.breaks, c.spaces), c.out) << c.in;
  // The "into" form appends, so what the buffer already held must survive.
  std::string buffer = "x:";
  tw::escape_html_into(buffer, "<", false, false);
  EXPECT_EQ(buffer, "x:&lt;");
  // The basic form leaves quotes alone.
  EXPECT_EQ(tw::escape_html_basic("\"a\" & 'b' <c>"), "\"a\" &amp; 'b' &lt;c&gt;");
}

TEST(SanitizeHtml, Telegram) {
  // Output is balanced even where input is not: closing "b" first closes the "i" still open inside
  // it, a missing close is added at the end, and a stray one is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<strong>x</strong>", "<b>x</b>"},
      {"<h2>Head</h2><p>next</p>", "<b>Head</b>\r\nnext"},
      {"<a href=\"u?a=1&amp;b=&quot;2&quot;\" target=\"_blank\">l</a>",
       "<a href=\"u?a=1&amp;b=&quot;2&quot;\">l</a>"},
      {"<b>bold <i>both</b> after", "<b>bold <i>both</i></b> after"},
      {"<span class=c>kept</span>", "kept"},
      {"line one\n   line two", "line one\r\nline two"},
      {"<p>a</p><br><br>b", "a\r\n\r\nb"},
      {"a<br><br><br>", "a"},
      {"x &lt;y&gt; &amp; a&nbsp;b",
       "x &lt;y&gt; &amp; a\xc2\xa0"
       "b"},
      {"<pre>a\n  b</pre>", "<pre>a\n  b</pre>"},
      {"<ul><li>one</li><li>two</li></ul>", "- one\r\n- two"},
      {"<script>alert(1)</script><tg-emoji emoji-id=\"5\">e</tg-emoji>",
       "<tg-emoji emoji-id=\"5\">e</tg-emoji>"},
      {"<i>never closed", "<i>never closed</i>"},
      {"</b>stray", "stray"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(tw::sanitize_html(in, tw::kTelegramWhitelist), out) << in;
  }
}

TEST(SanitizeHtml, Pushover) {
  // Here "pre" is not kept, so its line break has to become a "<br>", while one in ordinary text
  // is just a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>a</p><p>b</p>", "a<br>b"},
      {"one\ntwo", "one two"},
      {"<font color=\"red\" size=\"3\">r</font>", "<font color=\"red\">r</font>"},
      {"<pre>a\nb</pre>", "a<br>b"},
      {"<h1>T</h1>body<br><br>", "<b>T</b><br>body"},
      {"<u>x</u><code>c</code>", "<u>x</u>c"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(tw::sanitize_html(in, tw::kPushoverWhitelist), out) << in;
  }
}

}  // namespace

}  // namespace escape_test
