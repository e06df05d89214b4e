/*
 * Checks the HTML tokenizer, the plain text made from HTML, and the two pieces of whitespace
 * handling on their own: the writer that decides where lines break, and the collapsing of
 * whitespace runs. Token lists are first turned into one string, so that a whole sequence can be
 * compared, and read in a failure, at once.
 */
#include <gtest/gtest.h>

#include "convert/html.hpp"

namespace html_test {

namespace tw = tidewing;
using Kind = tw::HtmlToken::Kind;

namespace {

// Writes tokens as T(text), O(name attributes) and C(name), split by spaces: "a<B>b</B >" gives
// "T(a) O(b) T(b) C(b)".
std::string describe(const std::vector<tw::HtmlToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case Kind::Text:
        out += "T(" + t.text + ")";
        break;
      case Kind::Close:
        out += "C(" + t.text + ")";
        break;
      case Kind::Open:
        out += "O(" + t.text;
        // An attribute without a value still gets its "=", as in "disabled=".
        for (const auto& a : t.attributes) out += " " + a.name + "=" + a.value;
        out += t.self_closed ? "/)" : ")";
        break;
    }
  }
  return out;
}

TEST(HtmlTokenizer, Cases) {
  // A "<" that starts no complete tag stays text, as in "3<4" or "a <b c". Script and style
  // contents yield no token, and an unclosed comment swallows the rest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<B>b</B >", "T(a) O(b) T(b) C(b)"},
      {"<A HREF=\"x&amp;y\" Target=_blank>t</a>", "O(a href=x&y target=_blank) T(t) C(a)"},
      {"<img src='a>b' alt=x/>", "O(img src=a>b alt=x/)"},
      {"<br/>", "O(br/)"},
      {"<input disabled value = v>", "O(input disabled= value=v)"},
      {"1 < 2 and 3<4", "T(1 < 2 and 3<4)"},
      {"a <b c", "T(a <b c)"},
      {"x<a <b>y", "T(x<a ) O(b) T(y)"},
      {"a<!-- c -->b", "T(ab)"},
      {"a<!-- never closed <b>x</b>", "T(a)"},
      {"<!DOCTYPE html><?xml x?>t", "T(t)"},
      {"<script>if (a<b) x='</p>';</SCRIPT>z", "O(script) C(script) T(z)"},
      {"<style>p{}", "O(style)"},
      {"<p title=it's>ok</p>", "O(p title=it s=) T(ok) C(p)"},
      {"&lt;p&gt;", "T(<p>)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(describe(tw::tokenize_html(in)), out) << in;
}

TEST(HtmlToText, Cases) {
  // Block boundaries and breaks never add up to more than one blank line in these cases: three
  // empty paragraphs between "a" and "b" still give "a\n\nb".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"<ul><li>x</li><li>y</li></ul>", "- x\n- y"},
      {"a<br>b", "a\nb"},
      {"a&nbsp;b", "a b"},
      {"a<!-- comment b", "a"},
      {"1 <2 and 3< 4", "1 <2 and 3< 4"},
      {"<head><title>T</title></head><script>x<y</script><style>s</style>"
       "<template>t</template>body",
       "body"},
      {"<pre>  a  b\n   c   \n</pre>", "  a  b\n   c"},
      {"a<p></p><p></p><p></p>b", "a\n\nb"},
      {"<div>one\n   two</div><div>three</div>", "one two\nthree"},
      {"x<hr>y", "x\n\n---\n\ny"},
      {"<p>a</p><br><br>b", "a\n\nb"},
      {"<h1>T</h1>text", "T\n\ntext"},
      {"<script/>shown", "shown"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tw::html_to_text(in), out) << in;
}

TEST(TextWriter, BreaksAfterABlockAreNotDoubled) {
  tw::TextWriter w;
  w.write_text("  a  ");
  w.block_break("div");
  EXPECT_EQ(w.output(), "a\n");
  w.line_break();  // swallowed: the block boundary broke the line already
  EXPECT_EQ(w.output(), "a\n");
  // Only the first break after a block is swallowed; this one counts and makes the blank line.
  w.line_break();
  EXPECT_EQ(w.output(), "a\n\n");
  w.blank_line();
  // A blank line is there already, so asking again adds nothing.
  w.blank_line();
  EXPECT_EQ(w.output(), "a\n\n");
  // At the start of a line leading whitespace is dropped; the trailing space goes when the text is
  // finished.
  w.write_text("   b \t");
  EXPECT_EQ(w.finish_text(), "a\n\nb");
}

TEST(CollapseWhitespace, RunsBecomeOneSpace) {
  // The last three bytes are U+3000, an ideographic space, which joins the run before it.
  EXPECT_EQ(tw::collapse_whitespace(" \t a\n\n b \xe3\x80\x80"), " a b ");
  // The literal is split because "b" is a hex digit and would otherwise become part of the escape.
  EXPECT_EQ(tw::collapse_whitespace("a\xc2\xa0\xc2\xa0"
                                    "b"),
            "a b");
  EXPECT_EQ(tw::collapse_whitespace("plain"), "plain");
}

}  // namespace

}  // namespace html_test
