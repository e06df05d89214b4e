#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "convert/dialect.hpp"

namespace markdown_reader_test {

namespace tw = tidewing;

namespace {

// A dialect writing plain text as it is with markers of two characters for strong emphasis,
// which the reader puts in place of the runs as it does those of one.
const tw::Dialect kDoubleMarkersDialect{"**", "**", "_", "_", "~~", "~~", "`", "`", "```\n", "```", "  ",
                                        tw::format_link_markdown, tw::copy_text, tw::copy_text};

// Every dialect the quick reader serves: the ones writing plain text as it is and the ones
// escaping it, with markers of one, two and no characters.
const tw::Dialect* const kDialects[] = {
    &tw::kSlackDialect,     &tw::kGoogleChatDialect, &tw::kTelegramDialect, &tw::kTelegramV2Dialect,
    &tw::kEvolutionDialect, &tw::kSignalDialect,     &tw::kMastodonDialect, &kDoubleMarkersDialect};

// Whether the quick reader, where it takes the text, renders it as cmark-gfm does, in every
// dialect; counts the texts it takes.
void expect_same(const std::string& markdown, int& taken) {
  bool took = false;
  for (const tw::Dialect* dialect : kDialects) {
    const auto quick = tw::dialect_render_quick(markdown, *dialect);
    if (!quick) continue;
    took = true;
    EXPECT_EQ(*quick, tw::dialect_render_cmark(markdown, *dialect)) << '[' << markdown << ']';
  }
  taken += took ? 1 : 0;
}

TEST(MarkdownReader, HandPickedTextsRenderAsCmark) {
  // Texts the reader takes.
  const std::vector<std::string> taken_texts = {
      "Disk **usage** on `db-1` reached _91%_, see the runbook.\nDisk **usa",
      "# Title\ntext\n\n## Sub ##\n### trailing \\#\n####### seven\n#5 #\n#",
      "a  \nb\\\nc \\\nd\ne   ",
      "```rust\nfn x() {}\n```\nafter\n  ```\n  indented\n    more\n  ```",
      "~~~ info words\n`` ` ``\n~~~~\n\n```\nunclosed",
      "``` a`b\ncode?\n```",
      "`` a `` `  ` ` b ` `a\nb` ``x` unmatched ``` ``",
      "*a **b** c* **a *b* c** ***x*** **x* *x** _a_b_ a_b_c __a__b *a*b* a*b*c",
      "*(a)* _(a)_ (*a*) a**(b)** **a**. __a__, \"*a*\" *a\\* \\*a* *a `*` b*",
      "[docs](http://u/a_(b)) [a *b*](u) ![alt *x*](p.png) [a [b](c) d](e) [](x) [x]()",
      "a [a]: x [a] [a][b] [a][] ]x[ [a] b [*a](u) b* ![a [b](c)](d) [a ![b](c)](d)",
      "x <http://a.b/c?d> <1 a< < [<http://x.y>](z) *<http://a*b>*",
      "a & b &x a&b=2 [l](http://u/?a=1&b=2) &; &#; & #",
      "---\n***\n* * *\n_ _ _\n\npara\n***\nmore",
      "   # indented heading\n\ntext\n    continued",
      "line\n=== not underline",
      "caf\xC3\xA9 na\xC3\xAFve *a* \xC3\xA9",
      "\\# not heading \\- \\* \\_ \\` \\[ \\] \\\\ \\a",
      "**a\nb** _c\nd_ `e\nf`",
      "x\n\n\n\ny\n\n",
      "- a\n- **b** `c`\n\n- d\n\ntext\n* e\n\n+ f\n\n1. one\n\n2) two\n\n007. seven\n8. eight",
      "para\n- item\n-   four\n\n\n- after two blanks\n\n---\n1. x\n\n# h",
      // Code spans written as they stand, and those that are not.
      "`a&b` `<x>` `a  b` ` a ` `  ` `` `x` `` `a\nb` `\\` `a``b` ```c``` `*a*` `_b_`",
      "`a long span of code, longer than a quick look goes, *not* emphasis, and more words` x",
      // A single backtick before a run of two, which a later run of two closes.
      "`a`` b ``c `d`` e",
      // Emphasis in text with markup characters, runs that neither open nor close, runs left
      // open before emphasis that closes.
      "a & **b & c** d < *e* > f &x _g&h_ **&** *<*",
      "a * b ** c _ d snake_case_name 2 * 3 *4 ** e **f**",
      "*a **b** c __d__ e_ *f* **g _h_ i",
      // Line breaks inside and around emphasis and code.
      "a\nb *c\nd* e  \nf\\\ng **h**\n`i`\n_j_ \n*k*",
      // Emphasis and brackets.
      "[*a*](u) *[b*](u) [**a**] **[a]** [a *b](c) d* ![*i*](p) [x] *y*",
      "a^b *c^d* e=f **g=h** ^ =",
      // Lines going on with a paragraph, and lines that start something else.
      "para\nline two\n(paren) *x*\n\"quoted\" line\n!bang\n[br] x\n\\# esc\n\xC3\xA9t\xC3\xA9",
      "para\n2 apples\n:colon\nnext",
  };
  // Texts it may leave to cmark-gfm.
  const std::vector<std::string> other_texts = {
      "***a** b* *a **b*** ****a**** *a _b* c_ **a _b** c_ *foo**bar**baz*",
      "[a](b \"t\") [a] (b) [a](<b>) [*a*](u \\) [a](b c)", "<mailto:x@y.z> <a@b.c> <b> <b <1",
      "&amp; &#35; &x; [l](u&amp;v) &#x41;", "    code", "==", "*\xC3\xA9* \xC3\xA9*a* x_\xC3\xA9_",
      "- a\n  b", "- a\nb", "- a\n\n  b", "- - a", "- # h", "-      code", "para\n2. x",
      "- a\n* b", "1. a\n1) b", "- a\n---", "- a\n# h", " - a", "- a\n - b", "- [x](u)", "> q", "a\n---", "a\n===", "<div>x</div>", "| a | b |\n|---|---|",
      "para\nwith | pipe", "para\n:-:", "para\n- item", "para\n> q", "para\n```\nx\n```",
      "~~s~~", "a\tb", "a\r\nb", "[ref]: http://x\n\n[ref]", "[a\n\\]b]: x\n[a\\]b]", "[a]:", "[a]\n[b]: x", "\xEF\xBB\xBF" "bom", "bad \xC3",
  };
  for (const auto& text : taken_texts) {
    int taken = 0;
    expect_same(text, taken);
    EXPECT_EQ(taken, 1) << '[' << text << ']';
  }
  int taken = 0;
  for (const auto& text : other_texts) expect_same(text, taken);
}

// Random texts from the pieces Markdown is made of: wherever the quick reader takes one, it
// renders as cmark-gfm does. The second set is dense in delimiter runs and brackets, where the
// rules of emphasis and links meet.
TEST(MarkdownReader, RandomTextsRenderAsCmark) {
  static const std::vector<std::string> kPieces[] = {
      {"*", "**", "***", "_", "__", "`", "``", " ", "  ", "\n", "\n\n", "\n  ", "a", "foo", "b c",
       "[", "]", "](http://u/x)", "](y)", "(", ")", "!", "![", "\\", "\\*", "\\_", "\\`", "\\\n",
       "# ", "## ", "#", "```", "```x\n", "~~~", "\n```\n", "-", "- ", "+", "1.", "1) ", "---",
       "\n***\n", "\n- ", "\n* ", "\n1. ", "\n2) ", "    ", "<", ">", "&", "<http://x.y/z>", "<b>", "\xC3\xA9", ".", ",", "x_y", "'",
       "\"", ":", "=", "|", "~", "~~", "[l](u)", "&amp;", "\n# h\n", "  \n", "?a=1&b=2", "&x;",
       "&#", ";"},
      {"*", "**", "***", "****", "_", "__", "___", "a", "b", " ", "\n", ".", "(", ")", "[", "]",
       "](u)", "![", "`", "\\*", "<http://h.i>", "*a*", "_b_"},
      // Emphasis next to markup characters, code spans and line breaks, the text the reader
      // writes as it reads.
      {"*", "**", "_", "__", "a", "bc", " ", "  ", "\n", "\n\n", "  \n", "\\\n", "&", "<", ">",
       "`", "``", "`a`", "`&`", "` a `", "`a b`", "^", "=", "x_y", "**a**", "_a_", "[", "](u)",
       ".", "\\*", "\n- ", "\n# ", "\n(", "\n2 "},
  };
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> length(1, 40);
  constexpr int kTexts = 6000;
  for (const auto& pieces : kPieces) {
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    int taken = 0;
    for (int t = 0; t < kTexts; ++t) {
      std::string text;
      for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
      expect_same(text, taken);
      if (HasFailure()) return;
    }
    // The reader takes a good share of the texts: the comparison is not empty.
    EXPECT_GT(taken, kTexts / 8);
  }
}

// The reader looks at the text in words and blocks of bytes: each construct is read alike
// wherever it stands against their edges, after a text of any length before it. The pieces
// after the prefix reach the quick paths: emphasis whose markers go out with the text before
// and inside them (copied in pieces of every length), code spans standing as they are with
// special bytes inside, spans that do not stand as they are, and escapes, brackets and
// autolinks around them.
TEST(MarkdownReader, ConstructsRenderAsCmarkAtEveryOffset) {
  const std::vector<std::string> tails = {
      "**bold** `a_b*c[d]!e\\f^g=h` _it_ end",
      "*x* `a&b` `c<d>` `e\nf` ` g ` `h``i` `j",
      "__u__ **v** [l *m*](u) ![i](p) <http://h.i> \\* a_b_c",
      "`",
      "x **",
      "*",
      "`" + std::string(70, 'c') + "*_[!^=` after",
      "**" + std::string(40, 'w') + "** `" + std::string(20, 'c') + "` _" + std::string(33, 'i') + "_",
  };
  int taken = 0;
  for (std::size_t prefix = 0; prefix <= 140; ++prefix) {
    const std::string before = std::string(prefix, 'a');
    for (const auto& tail : tails) {
      expect_same(before + tail, taken);
      expect_same(before + " " + tail + "\n" + before, taken);
    }
    // Emphasis around texts of every length.
    expect_same("p **" + before + "** q _" + before + "_ r", taken);
    if (HasFailure()) return;
  }
  EXPECT_GT(taken, 1000);
}

// A paragraph's lines that go on with it are taken at once; the line that ends them is found
// wherever its line break stands, and lines with leading spaces are joined.
TEST(MarkdownReader, ParagraphLinesRenderAsCmarkAtEveryOffset) {
  const std::vector<std::string> enders = {"# h", "- item", "1. one", "  indented *x*", "",
                                           "---", "```\ncode\n```", "2 goes on", "*a* on"};
  int taken = 0;
  for (std::size_t length = 1; length <= 40; ++length) {
    const std::string line(length, 'l');
    for (const auto& ender : enders) {
      std::string text = "first **a**\n";
      for (int k = 0; k < 3; ++k) text += line + " `c`\n";
      expect_same(text + ender + "\nafter\nmore", taken);
      expect_same(text + ender, taken);
      expect_same(text + line + "\n" + ender + "\n", taken);
    }
    expect_same("a\n  " + line + "\nb\n" + line + "\n   c", taken);
    if (HasFailure()) return;
  }
  EXPECT_GT(taken, 500);
}

// Every class of character on either side of a run of '*' or '_', alone and against another
// run: the rules of flanking in full.
TEST(MarkdownReader, RunsBetweenEveryClassOfCharacterRenderAsCmark) {
  const std::vector<std::string> sides = {"", " ", "\n", ".", "(", "a", "5", "\xC3\xA9", "\\*"};
  const std::vector<std::string> runs = {"*", "**", "_", "__"};
  int taken = 0;
  for (const auto& run : runs)
    for (const auto& before : sides)
      for (const auto& after : sides) {
        expect_same(before + run + after, taken);
        expect_same("x" + before + run + after + "y", taken);
        // The run between them against others that may open or close it.
        for (const auto& other : {std::string(" "), std::string("a"), std::string(".")}) {
          expect_same("x" + before + run + after + "m" + other + run + "y", taken);
          expect_same("x" + before + run + after + "m" + run + other, taken);
          expect_same("x" + other + run + "m" + before + run + after, taken);
          expect_same(other + run + "m" + before + run + after + "m" + run + other, taken);
        }
      }
  EXPECT_GT(taken, 500);
}

// Control characters other than the line break are left to cmark-gfm wherever they stand, and
// so is a byte sequence that is not UTF-8; UTF-8 beyond ASCII is read anywhere.
TEST(MarkdownReader, ControlsAndBadUtf8AreRefusedAnywhere) {
  // 83 bytes: blocks of 32 and 16 and a few bytes after them.
  for (std::size_t at = 0; at < 83; ++at) {
    std::string text(83, 'a');
    for (char control = 0; control < 0x20; ++control) {
      if (control == '\n') continue;
      text[at] = control;
      EXPECT_FALSE(tw::dialect_render_quick(text, tw::kSlackDialect)) << at << ' ' << int(control);
    }
    text[at] = '\n';
    EXPECT_TRUE(tw::dialect_render_quick(text, tw::kSlackDialect)) << at;
    text = std::string(83, 'a');
    text[at] = '\xC3';
    EXPECT_FALSE(tw::dialect_render_quick(text, tw::kSlackDialect)) << at;
    text.insert(at + 1, 1, '\xA9');
    int taken = 0;
    expect_same(text, taken);
    EXPECT_EQ(taken, 1) << at;
  }
}

TEST(MarkdownReader, TakesTheUsualNotification) {
  std::string body;
  while (body.size() < 4000) body += "Disk **usage** on `db-1` reached _91%_, see the runbook.\n";
  body += "\n# Next\n\n```\nlog line\n```\nSee [the page](https://example.invalid/p?a=1&b=2).";
  const auto quick = tw::dialect_render_quick(body, tw::kSlackDialect);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, tw::dialect_render_cmark(body, tw::kSlackDialect));
  EXPECT_EQ(tw::dialect_render(body, tw::kSlackDialect), *quick);
  // Refused texts still render, through cmark-gfm.
  EXPECT_FALSE(tw::dialect_render_quick("> q\n- a ~~s~~", tw::kSlackDialect));
  EXPECT_EQ(tw::dialect_render("> q\n- a ~~s~~", tw::kSlackDialect), "> q\n\n- a ~s~");
  EXPECT_EQ(tw::dialect_render_quick("1. a\n2. b", tw::kSlackDialect), "1. a\n2. b");
}

}  // namespace

}  // namespace markdown_reader_test
