// Markdown texts with their renderings in a dialect, written out: the cases of the dialect
// tests, which the concurrency test also converts on several threads at once.
#pragma once

#include <string_view>
#include <vector>

#include "convert/dialect.hpp"

namespace tidewing::test {

// One row of the tables below: a dialect, a Markdown text and the exact text its rendering must
// give, line breaks included. It is an aggregate, so rows are brace lists in the order of the
// fields. The same text may stand in several rows with different dialects: "a * b ** c _ d" keeps
// its lone markers as they are for Slack, while Telegram V2 gets a backslash before each of them.
// A row owns nothing: copying one copies a pointer and two views, and whatever they refer to must
// outlive every copy.
struct DialectCase {
  // Must not be null, since the test loop dereferences it without a check. The rows take the
  // address of a named dialect object, which must live as long as the rows do. Filling the tables
  // therefore reads nothing from the dialect itself; its markers and functions are first used when
  // a case is rendered, so this field does not depend on the order in which globals are
  // initialised. As a pointer rather than a reference it also leaves the struct assignable, as
  // elements of a vector often need to be.
  const Dialect* dialect;
  // Both have the same type, so a row with the two texts swapped still compiles: the input comes
  // first, the expected output second. The views point at string literals, which live for the
  // whole program. A plain literal is measured up to its first NUL, so a text holding NUL bytes
  // needs the sv suffix, or "a\000b" would shrink to "a". Bytes beyond ASCII are written in octal
  // because an octal escape ends after three digits, while a hexadecimal one takes in every hex
  // digit that follows: "\xBFbom" would swallow the b.
  std::string_view markdown, rendered;
};

namespace dialect_cases_detail {
namespace tw = tidewing;
using namespace std::string_view_literals;

// The pieces of every dialect table: links, escapes, markers, headings, lists, code, quotes,
// tables and rules.
inline const std::vector<DialectCase> kPieces = {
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

// Texts of many constructs at once, and texts where the rules of CommonMark meet: emphasis
// runs and their flanking, code spans, brackets and links, escapes, entities, lists and the
// lines that go on with a paragraph or end it.
inline const std::vector<DialectCase> kMixed = {
    {&tw::kSlackDialect, "Disk **usage** on `db-1` reached _91%_, see the runbook.\nDisk **usa",
     "Disk *usage* on `db-1` reached _91%_, see the runbook.\nDisk **usa"},
    {&tw::kSlackDialect, "# Title\ntext\n\n## Sub ##\n### trailing \\#\n####### seven\n#5 #\n#",
     "*Title*\n\ntext\n\n*Sub*\n\n*trailing #*\n\n####### seven\n#5 #\n\n**"},
    {&tw::kSlackDialect, "a  \nb\\\nc \\\nd\ne   ", "a\nb\nc \nd\ne"},
    {&tw::kSlackDialect, "```rust\nfn x() {}\n```\nafter\n  ```\n  indented\n    more\n  ```",
     "```rust\nfn x() {}\n```\n\nafter\n\n```\nindented\n  more\n```"},
    {&tw::kSlackDialect, "~~~ info words\n`` ` ``\n~~~~\n\n```\nunclosed",
     "```info words\n`` ` ``\n```\n\n```\nunclosed\n```"},
    {&tw::kSlackDialect, "``` a`b\ncode?\n```", "``` a`b\ncode?\n\n```\n```"},
    {&tw::kSlackDialect, "`` a `` `  ` ` b ` `a\nb` ``x` unmatched ``` ``",
     "`a` `  ` `b` `a b` `x` unmatched ``` `"},
    {&tw::kSlackDialect, "*a **b** c* **a *b* c** ***x*** **x* *x** _a_b_ a_b_c __a__b *a*b* a*b*c",
     "_a *b* c_ *a _b_ c* _*x*_ __x_ _x__ _a_b_ a_b_c __a__b _a_b* a_b_c"},
    {&tw::kSlackDialect, "*(a)* _(a)_ (*a*) a**(b)** **a**. __a__, \"*a*\" *a\\* \\*a* *a `*` b*",
     "_(a)_ _(a)_ (_a_) a**(b)** *a*. *a*, \"_a_\" _a* *a_ _a `*` b_"},
    {&tw::kSlackDialect,
     "[docs](http://u/a_(b)) [a *b*](u) ![alt *x*](p.png) [a [b](c) d](e) [](x) [x]()",
     "<http://u/a_(b)|docs> <u|a _b_> <p.png|alt _x_> [a <c|b> d](e) <x> <|x>"},
    {&tw::kSlackDialect,
     "a [a]: x [a] [a][b] [a][] ]x[ [a] b [*a](u) b* ![a [b](c)](d) [a ![b](c)](d)",
     "a [a]: x [a] [a][b] [a][] ]x[ [a] b <u|*a> b* <d|a <c|b>> <d|a <c|b>>"},
    {&tw::kSlackDialect, "x <http://a.b/c?d> <1 a< < [<http://x.y>](z) *<http://a*b>*",
     "x <http://a.b/c?d> &lt;1 a&lt; &lt; <z|<http://x.y>> _<http://a*b>_"},
    {&tw::kSlackDialect, "a & b &x a&b=2 [l](http://u/?a=1&b=2) &; &#; & #",
     "a &amp; b &amp;x a&amp;b=2 <http://u/?a=1&b=2|l> &amp;; &amp;#; &amp; #"},
    {&tw::kSlackDialect, "---\n***\n* * *\n_ _ _\n\npara\n***\nmore",
     "---\n\n---\n\n---\n\n---\n\npara\n\n---\n\nmore"},
    {&tw::kSlackDialect, "   # indented heading\n\ntext\n    continued",
     "*indented heading*\n\ntext\ncontinued"},
    {&tw::kSlackDialect, "line\n=== not underline", "line\n=== not underline"},
    {&tw::kSlackDialect, "caf\303\251 na\303\257ve *a* \303\251",
     "caf\303\251 na\303\257ve _a_ \303\251"},
    {&tw::kSlackDialect, "\\# not heading \\- \\* \\_ \\` \\[ \\] \\\\ \\a",
     "# not heading - * _ ` [ ] \\ \\a"},
    {&tw::kSlackDialect, "**a\nb** _c\nd_ `e\nf`", "*a\nb* _c\nd_ `e f`"},
    {&tw::kSlackDialect, "x\n\n\n\ny\n\n", "x\n\ny"},
    {&tw::kSlackDialect,
     "- a\n- **b** `c`\n\n- d\n\ntext\n* e\n\n+ f\n\n1. one\n\n2) two\n\n007. seven\n8. eight",
     "- a\n- *b* `c`\n- d\n\ntext\n\n- e\n\n- f\n\n1. one\n\n2. two\n\n7. seven\n8. eight"},
    {&tw::kSlackDialect, "para\n- item\n-   four\n\n\n- after two blanks\n\n---\n1. x\n\n# h",
     "para\n\n- item\n- four\n- after two blanks\n\n---\n\n1. x\n\n*h*"},
    {&tw::kSlackDialect,
     "`a&b` `<x>` `a  b` ` a ` `  ` `` `x` `` `a\nb` `\\` `a``b` ```c``` `*a*` `_b_`",
     "`a&amp;b` `&lt;x&gt;` `a  b` `a` `  ` ``x`` `a b` `\\` `a``b` `c` `*a*` `_b_`"},
    {&tw::kSlackDialect,
     "`a long span of code, longer than a quick look goes, *not* emphasis, and more words` x",
     "`a long span of code, longer than a quick look goes, *not* emphasis, and more words` x"},
    {&tw::kSlackDialect, "`a`` b ``c `d`` e", "`a`` b ``c `d`` e"},
    {&tw::kSlackDialect, "a & **b & c** d < *e* > f &x _g&h_ **&** *<*",
     "a &amp; *b &amp; c* d &lt; _e_ &gt; f &amp;x _g&amp;h_ *&amp;* _&lt;_"},
    {&tw::kSlackDialect, "a * b ** c _ d snake_case_name 2 * 3 *4 ** e **f**",
     "a * b ** c _ d snake_case_name 2 * 3 *4 ** e *f*"},
    {&tw::kSlackDialect, "*a **b** c __d__ e_ *f* **g _h_ i", "*a *b* c *d* e_ _f_ **g _h_ i"},
    {&tw::kSlackDialect, "a\nb *c\nd* e  \nf\\\ng **h**\n`i`\n_j_ \n*k*",
     "a\nb _c\nd_ e\nf\ng *h*\n`i`\n_j_\n_k_"},
    {&tw::kSlackDialect, "[*a*](u) *[b*](u) [**a**] **[a]** [a *b](c) d* ![*i*](p) [x] *y*",
     "<u|_a_> _<u|b*> [*a*] *[a]* <c|a *b> d_ <p|_i_> [x] _y_"},
    {&tw::kSlackDialect, "a^b *c^d* e=f **g=h** ^ =", "a^b _c^d_ e=f *g=h* ^ ="},
    {&tw::kSlackDialect,
     "para\nline two\n(paren) *x*\n\"quoted\" line\n!bang\n[br] x\n\\# esc\n\303\251t\303\251",
     "para\nline two\n(paren) _x_\n\"quoted\" line\n!bang\n[br] x\n# esc\n\303\251t\303\251"},
    {&tw::kSlackDialect, "para\n2 apples\n:colon\nnext", "para\n2 apples\n:colon\nnext"},
    {&tw::kSlackDialect, "***a** b* *a **b*** ****a**** *a _b* c_ **a _b** c_ *foo**bar**baz*",
     "_*a* b_ _a *b*_ **a** _a _b_ c_ *a _b* c_ _foo*bar*baz_"},
    {&tw::kSlackDialect, "[a](b \"t\") [a] (b) [a](<b>) [*a*](u \\) [a](b c)",
     "<b|a> [a] (b) <b|a> [_a_](u ) [a](b c)"},
    {&tw::kSlackDialect, "<mailto:x@y.z> <a@b.c> <b> <b <1",
     "<mailto:x@y.z> <mailto:a@b.c|a@b.c> &lt;b&gt; &lt;b &lt;1"},
    {&tw::kSlackDialect, "&amp; &#35; &x; [l](u&amp;v) &#x41;", "&amp; # &amp;x; <u&v|l> A"},
    {&tw::kSlackDialect, "    code", "```\ncode\n```"},
    {&tw::kSlackDialect, "==", "=="},
    {&tw::kSlackDialect, "*\303\251* \303\251*a* x_\303\251_",
     "_\303\251_ \303\251_a_ x_\303\251_"},
    {&tw::kSlackDialect, "- a\n  b", "- a\nb"},
    {&tw::kSlackDialect, "- a\nb", "- a\nb"},
    {&tw::kSlackDialect, "- a\n\n  b", "- ab"},
    {&tw::kSlackDialect, "- - a", "-\n  - a"},
    {&tw::kSlackDialect, "- # h", "- \n\n*h*"},
    {&tw::kSlackDialect, "-      code", "- \n\n```\n code\n```"},
    {&tw::kSlackDialect, "para\n2. x", "para\n2. x"},
    {&tw::kSlackDialect, "- a\n* b", "- a\n\n- b"},
    {&tw::kSlackDialect, "1. a\n1) b", "1. a\n\n1. b"},
    {&tw::kSlackDialect, "- a\n---", "- a\n\n---"},
    {&tw::kSlackDialect, "- a\n# h", "- a\n\n*h*"},
    {&tw::kSlackDialect, " - a", "- a"},
    {&tw::kSlackDialect, "- a\n - b", "- a\n- b"},
    {&tw::kSlackDialect, "- [x](u)", "- <u|x>"},
    {&tw::kSlackDialect, "> q", "> q"},
    {&tw::kSlackDialect, "a\n---", "*a*"},
    {&tw::kSlackDialect, "a\n===", "*a*"},
    {&tw::kSlackDialect, "<div>x</div>", "&lt;div&gt;x&lt;/div&gt;"},
    {&tw::kSlackDialect, "| a | b |\n|---|---|", "a | b"},
    {&tw::kSlackDialect, "para\nwith | pipe", "para\nwith | pipe"},
    {&tw::kSlackDialect, "para\n:-:", "para\n:-:"},
    {&tw::kSlackDialect, "para\n- item", "para\n\n- item"},
    {&tw::kSlackDialect, "para\n> q", "para\n\n> q"},
    {&tw::kSlackDialect, "para\n```\nx\n```", "para\n\n```\nx\n```"},
    {&tw::kSlackDialect, "~~s~~", "~s~"},
    {&tw::kSlackDialect, "a\tb", "a\tb"},
    {&tw::kSlackDialect, "a\r\nb", "a\nb"},
    {&tw::kSlackDialect, "[ref]: http://x\n\n[ref]", "<http://x|ref>"},
    {&tw::kSlackDialect, "[a\n\\]b]: x\n[a\\]b]", "[a]b]"},
    {&tw::kSlackDialect, "[a]:", "[a]:"},
    {&tw::kSlackDialect, "[a]\n[b]: x", "[a]\n[b]: x"},
    {&tw::kSlackDialect, "\357\273\277bom", "bom"},
    {&tw::kSlackDialect, "bad \303", "bad \303"},
    {&tw::kTelegramV2Dialect,
     "Disk **usage** on `db-1` reached _91%_, see the runbook.\nDisk **usa",
     "Disk *usage* on `db-1` reached _91%_, see the runbook\\.\nDisk \\*\\*usa"},
    {&tw::kTelegramV2Dialect,
     "*a **b** c* **a *b* c** ***x*** **x* *x** _a_b_ a_b_c __a__b *a*b* a*b*c",
     "_a *b* c_ *a _b_ c* _*x*_ __x_ _x__ _a\\_b_ a\\_b\\_c \\_\\_a\\_\\_b _a_b\\* a_b_c"},
    {&tw::kTelegramV2Dialect,
     "*(a)* _(a)_ (*a*) a**(b)** **a**. __a__, \"*a*\" *a\\* \\*a* *a `*` b*",
     "_\\(a\\)_ _\\(a\\)_ \\(_a_\\) a\\*\\*\\(b\\)\\*\\* *a*\\. *a*, \"_a_\" _a\\* \\*a_ _a `*` "
     "b_"},
    {&tw::kTelegramV2Dialect,
     "[docs](http://u/a_(b)) [a *b*](u) ![alt *x*](p.png) [a [b](c) d](e) [](x) [x]()",
     "[docs](http://u/a_(b\\)) [a _b_](u) [alt _x_](p.png) \\[a [b](c) d\\]\\(e\\) [](x) [x]()"},
    {&tw::kTelegramV2Dialect,
     "a [a]: x [a] [a][b] [a][] ]x[ [a] b [*a](u) b* ![a [b](c)](d) [a ![b](c)](d)",
     "a \\[a\\]: x \\[a\\] \\[a\\]\\[b\\] \\[a\\]\\[\\] \\]x\\[ \\[a\\] b [\\*a](u) b\\* [a "
     "[b](c)](d) [a [b](c)](d)"},
    {&tw::kTelegramV2Dialect,
     "`a&b` `<x>` `a  b` ` a ` `  ` `` `x` `` `a\nb` `\\` `a``b` ```c``` `*a*` `_b_`",
     "`a&b` `<x>` `a  b` `a` `  ` `\\`x\\`` `a b` `\\\\` `a\\`\\`b` `c` `*a*` `_b_`"},
    {&tw::kTelegramV2Dialect,
     "`a long span of code, longer than a quick look goes, *not* emphasis, and more words` x",
     "`a long span of code, longer than a quick look goes, *not* emphasis, and more words` x"},
    {&tw::kTelegramV2Dialect, "a * b ** c _ d snake_case_name 2 * 3 *4 ** e **f**",
     "a \\* b \\*\\* c \\_ d snake\\_case\\_name 2 \\* 3 \\*4 \\*\\* e *f*"},
    // A byte order mark before the text is dropped; NUL bytes read as U+FFFD, in code and
    // link addresses too.
    {&tw::kSlackDialect, "\357\273\277**bom**", "*bom*"},
    {&tw::kSlackDialect, "a\000b `c\000` [l\000](u\000)\n\n```\000\nx\000\n```"sv,
     "a\357\277\275b `c\357\277\275` "
     "<u\357\277\275|l\357\277\275>\n\n```\357\277\275\nx\357\277\275\n```"},
    // The paragraph after a code block in an item of a tight list, inside a quote, starts
    // with the quote prefix (written straight after the code block's close marker).
    {&tw::kSlackDialect, "> - a\n>   ```\n>   c\n>   ```\n>   t", "> - a\n\n```\nc\n> \n```> t"},
    {&tw::kSlackDialect, "1. a\n   > q\n2. b", "1. a\n\n> q\n2. b"},
    // Paragraphs of a loose list item follow each other without a break.
    {&tw::kSlackDialect, "- a\n- b\n\n  c\n- d", "- a\n- bc\n- d"},
    // References: named, numeric (0 as U+FFFD), unknown names and a missing ';' as written.
    {&tw::kSlackDialect, "&copy; &#0; &#x41; &nosuch; &amp",
     "\302\251 \357\277\275 A &amp;nosuch; &amp;amp"},
    // Carriage returns before line feeds.
    {&tw::kSlackDialect, "a\r\nb\r\n\r\n> c\r\n", "a\nb\n\n> c"},
};

}  // namespace dialect_cases_detail

// Every case above, in one list.
inline std::vector<DialectCase> all_dialect_cases() {
  // Starts from a copy because kPieces is const and, being inline, is one object shared by every
  // file that includes this header. The copy repeats the pointers and views, not the characters
  // behind them. Both tables are vectors filled while globals are initialised, so call this from
  // test bodies, which run after main has started; the initialiser of a global in another file has
  // no promise that it runs after the tables are filled.
  std::vector<DialectCase> all = dialect_cases_detail::kPieces;
  // The order is kept: first the rows of kPieces, then those of kMixed, each as written, so a new
  // row shows up at the matching place in the run. Equal rows are not merged: the Slack case
  // "<div>x</div>" stands in both tables and is therefore rendered twice. The inserted range
  // belongs to another vector, as insert requires; when the growing list moves to a larger buffer,
  // the iterators it reads from stay valid.
  all.insert(all.end(), dialect_cases_detail::kMixed.begin(), dialect_cases_detail::kMixed.end());
  // Returned by value, so the caller owns the list and may reorder or trim it without touching the
  // tables. A range-based for may loop over the call directly, since the temporary vector lives
  // until the loop ends. Each call builds the list anew, so code that goes through the cases many
  // times does better to keep one. Threads may each call this, or read one list together, as long
  // as none of them changes it.
  return all;
}

}  // namespace tidewing::test
