/*
 * Tests the splitting of long text at three levels: cutting source text into ranges, fitting a
 * piece whose converted form must stay within a limit, and cutting finished HTML into pieces that
 * close and reopen their tags. Fixed cases show which cut wins; seeded generators then build
 * random text and markup, and loops check what must hold for each result, such as coverage and
 * length. Positions and limits count characters, not bytes, so inputs become UTF-32 where an index
 * is needed. Tag balance is judged by a Python HTML parser, which must be installed for the last
 * test to pass.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "base/utf8.hpp"
#include "convert/chars.hpp"
#include "convert/split.hpp"
#include "tool.hpp"

namespace split_test {

namespace tw = tidewing;
using tw::BodyFormat;

namespace {

// Ranges are half-open and count characters, so each is taken from the UTF-32 copy and turned back
// into UTF-8 for comparison with the literals.
std::vector<std::string> chunks_of(std::string_view text, std::size_t limit, BodyFormat format) {
  const std::u32string chars = tw::to_chars(text);
  std::vector<std::string> out;
  for (const auto& r : tw::chunk_source_text(chars, limit, format)) {
    out.push_back(tw::from_chars(std::u32string_view(chars).substr(r.start, r.end - r.start)));
  }
  return out;
}

using Chunks = std::vector<std::string>;

TEST(ChunkSourceText, Cases) {
  struct Case {
    std::string text;
    std::size_t limit;
    BodyFormat format;
    Chunks chunks;
  };
  // A newline beats a later space: with limit 9, "one\ntwo three" is cut after 4 characters
  // although the space would allow 8. A space in turn beats a later form feed, as "ab cd.\fefgh"
  // is cut after 3 and not 7. With no such place in reach, as in "abcdefghij", the cut falls at
  // the limit. A construct longer than the limit is still cut: the <a> tag has 19 characters
  // against a limit of 10.
  const std::vector<Case> cases = {
      {"abcd.\fefghijkl", 8, BodyFormat::Text, {"abcd.\f", "efghijkl"}},
      {"ab cd.\fefgh", 8, BodyFormat::Text, {"ab ", "cd.\fefgh"}},
      {"one\ntwo three", 9, BodyFormat::Text, {"one\n", "two three"}},
      {"a\rb c d e", 8, BodyFormat::Text, {"a\r", "b c d e"}},
      {"abcdefghij", 4, BodyFormat::Text, {"abcd", "efgh", "ij"}},
      {"h\xc3\xa9llo w\xc3\xb6rld", 6, BodyFormat::Text, {"h\xc3\xa9llo ", "w\xc3\xb6rld"}},
      // HTML: never inside a tag or an entity.
      {"hello <a href=\"http://x\">link</a>",
       10,
       BodyFormat::Html,
       {"hello ", "<a ", "href=\"http", "://x\">link", "</a>"}},
      {"abcdef&amp;xyz", 8, BodyFormat::Html, {"abcdef", "&amp;xyz"}},
      {"<b>abcdefgh</b>ij", 8, BodyFormat::Html, {"<b>abcde", "fgh</b>i", "j"}},
      // Markdown: never through a link, never after a lone backslash.
      {"ab[text](address)cd", 12, BodyFormat::Markdown, {"ab", "[text](addre", "ss)cd"}},
      {"ab[text](addr)cd", 13, BodyFormat::Markdown, {"ab", "[text](addr)c", "d"}},
      {"abcde![i](x)", 6, BodyFormat::Markdown, {"abcde", "!", "[i](x)"}},
      {"abcdefg\\*rest", 8, BodyFormat::Markdown, {"abcdefg", "\\*rest"}},
      {"abcdef\\\\*rest", 8, BodyFormat::Markdown, {"abcdef\\\\", "*rest"}},
      {"abcdef&amp;xyz", 8, BodyFormat::Markdown, {"abcdef", "&amp;xyz"}},
      {"ab<http://u|l>", 8, BodyFormat::Markdown, {"ab", "<http://", "u|l>"}},
  };
  // The two backslash cases differ in parity. At limit 8, a single backslash before the cut sends
  // it back to 7 so that "\*" stays whole, while two form a complete escape and the cut stays at
  // 8.
  for (const auto& c : cases) {
    EXPECT_EQ(chunks_of(c.text, c.limit, c.format), c.chunks) << c.text << " / " << c.limit;
  }
}

TEST(AvoidEntitySplitAndFindTagEnd, Cases) {
  // Index map for the expectations: the entity covers 2 to 6, the long tag opens at 10, and the
  // last "<" is at 33 of 35 characters.
  const std::u32string chars = tw::to_chars("x &amp; y <a title=\"a>b\" x='>'>z <b");
  const std::size_t n = chars.size();
  EXPECT_EQ(tw::avoid_entity_split(chars, n, 0, 4), 2u);  // inside "&amp;"
  // Moving back to 2 here would give an empty chunk, so the end stays inside the entity.
  EXPECT_EQ(tw::avoid_entity_split(chars, n, 2, 4), 4u);  // entity starts the chunk
  EXPECT_EQ(tw::avoid_entity_split(chars, n, 0, 7), 7u);  // right after it
  EXPECT_EQ(tw::avoid_entity_split(chars, n, 0, n + 1), n + 1);
  // The ">" at 21 and 28 stand inside quotes and are passed over; the one at 30 closes the tag.
  EXPECT_EQ(tw::find_tag_end(chars, n, 10, false, 0), std::optional<std::size_t>(30));
  // The flag makes the last argument count as a bound: nothing closes the tag before 20. The call
  // above passes 0 with the flag off and still reaches 30.
  EXPECT_EQ(tw::find_tag_end(chars, n, 10, true, 20), std::nullopt);
  EXPECT_EQ(tw::find_tag_end(chars, n, 33, false, 0), std::nullopt);
}

TEST(SplitBreakPositions, Formats) {
  const std::u32string text = tw::to_chars("a b");
  // Plain text may break at each position, both ends included.
  EXPECT_EQ(tw::split_break_positions(text, BodyFormat::Text),
            (std::vector<std::size_t>{0, 1, 2, 3}));
  // Markdown positions lie just after whitespace, with the no-break space counted as such; 0 is
  // not among them.
  EXPECT_EQ(tw::split_break_positions(tw::to_chars("a b\xc2\xa0"
                                                   "c "),
                                      BodyFormat::Markdown),
            (std::vector<std::size_t>{2, 4, 6}));
  // 0 x 1 <b> 5 &amp; 10 y 11 end
  EXPECT_EQ(tw::split_break_positions(tw::to_chars("x<b>&amp;y"), BodyFormat::Html),
            (std::vector<std::size_t>{0, 1, 4, 9, 10}));
  // The "&" before a space starts no entity, so 2 to 5 all stay open to a break. The "<" at 6 has
  // no closing ">", and position 7 behind it is left out while the end, 8, stays.
  EXPECT_EQ(tw::split_break_positions(tw::to_chars("a& b;c<x"), BodyFormat::Html),
            (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 8}));
}

// Each letter converts to two, so limit 10 leaves room for five: 26 letters give five pieces of
// five and a last one holding only z.
TEST(FitConvertedPiece, DoublingConverterTakesHalfTheLimit) {
  const std::string source = "abcdefghijklmnopqrstuvwxyz";
  const tw::IndexedText indexed(source);
  const auto breaks = tw::split_break_positions(tw::to_chars(source), BodyFormat::Text);
  const tw::PieceConverter doubling = [](std::string_view piece) {
    std::string out;
    for (const char c : piece) out += std::string(2, c);
    return std::optional<std::string>(out);
  };
  std::size_t start = 0;
  std::vector<std::string> pieces;
  while (start < indexed.size()) {
    const auto fitted = tw::fit_converted_piece(indexed, start, 10, doubling, breaks);
    pieces.push_back(fitted.text);
    // advance counts source characters, not converted ones; the minimum of 1 keeps the loop moving
    // even if a fit reports 0.
    start += std::max<std::size_t>(fitted.advance, 1);
  }
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[0], "aabbccddee");
  EXPECT_EQ(pieces[5], "zz");
}

TEST(FitConvertedPiece, FallsBackToCharacterPositions) {
  const std::string source = "aaaaaaaaaaaa bb";
  const tw::IndexedText indexed(source);
  const auto breaks = tw::split_break_positions(tw::to_chars(source), BodyFormat::Markdown);
  // No break position fits: the search is repeated over every character.
  const auto fitted = tw::fit_converted_piece(indexed, 0, 5, nullptr, breaks);
  // The first break is at 13, after twelve letters and a space, far beyond the limit of 5. With a
  // null converter the source text itself is measured.
  EXPECT_EQ(fitted.text, "aaaaa");
  EXPECT_EQ(fitted.advance, 5u);
  // A converter that answers nothing keeps the source text.
  const auto unchanged = tw::fit_converted_piece(
      indexed, 13, 5, [](std::string_view) { return std::optional<std::string>(); }, breaks);
  // Position 13 is just past the space, so only "bb" remains and fits whole.
  EXPECT_EQ(unchanged.text, "bb");
  EXPECT_EQ(unchanged.advance, 2u);
}

TEST(SplitMarkupHtml, Cases) {
  const std::string letters(30, 'x');
  struct Case {
    std::string markup;
    std::size_t limit, most;
    Chunks pieces;
  };
  // The largest size_t stands for no bound on the number of pieces.
  const std::size_t all = static_cast<std::size_t>(-1);
  // Tags closed and reopened at a cut count towards the limit: <b></b> takes 7 of 20, which leaves
  // 13 letters, so 30 split into 13, 13 and 4. With most set to 1 the rest is dropped. A <br> at
  // the cut disappears, markup without text gives one empty piece, and limit 0 returns the input
  // whole. A newline early in the piece is passed over: after 3 of 8 characters it is not used,
  // after 5 it is.
  const std::vector<Case> cases = {
      {"<b>" + letters + "</b>",
       20,
       all,
       {"<b>" + letters.substr(0, 13) + "</b>", "<b>" + letters.substr(0, 13) + "</b>",
        "<b>" + letters.substr(0, 4) + "</b>"}},
      {"<b>" + letters + "</b>", 20, 1, {"<b>" + letters.substr(0, 13) + "</b>"}},
      {"<b>aaaaaaaaaa<br>bbbbbbbbbb</b>", 21, all, {"<b>aaaaaaaaaa</b>", "<b>bbbbbbbbbb</b>"}},
      {"<div class=\"x\"><span></span></div>", 10, all, {""}},
      {"short", 10, all, {"short"}},
      {"anything", 0, all, {"anything"}},
      {"one two three four", 10, all, {"one two ", "three four"}},
      {"ab\ncd efgh", 8, all, {"ab\ncd ", "efgh"}},
      {"ab\ncdefgh", 8, all, {"ab\ncdefg", "h"}},
      {"abcd\nefghij", 8, all, {"abcd\n", "efghij"}},
      {"x &amp;&amp;&amp; y", 8, all, {"x &amp;", "&amp;", "&amp; y"}},
      {"<a href=\"u\">l</a> <i>it <b>bo</b></i>",
       20,
       all,
       {"<a href=\"u\">l</a> ", "<i>it <b>bo</b></i>"}},
      {"<p>ab</p><p>cd</p>", 9, all, {"<p>ab</p>", "<p>cd</p>"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::split_markup_html(c.markup, c.limit, c.most), c.pieces) << c.markup;
  }
}

TEST(StepBackOneChar, RemovesOneScalarValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab", "a"}, {"a\xc3\xa9", "a"}, {"\xf0\x9f\x98\x80", ""}, {"", ""}, {"a\xff", "a"}};
  // auto copies each pair, which drops the const of the vector so that the call can edit the
  // string in place. The lone byte \xff is not valid UTF-8 and still goes as one character.
  for (auto [in, out] : cases) {
    tw::step_back_one_char(in);
    EXPECT_EQ(in, out);
  }
}

// ---- Properties on generated inputs ----

std::string random_words(std::mt19937& rng, std::size_t words) {
  // The parts mix multi-byte characters, an entity, a link, an escape and tags, so that random
  // cuts land where a splitter has to move them.
  static const std::vector<std::string> kParts = {"alpha",
                                                  "be",
                                                  "c",
                                                  "d\xc3\xa9j\xc3\xa0",
                                                  "\xf0\x9f\x98\x80",
                                                  "x.",
                                                  "y!",
                                                  "&amp;",
                                                  "[l](u)",
                                                  "\\*",
                                                  "<b>",
                                                  "</b>",
                                                  "z"};
  // The repeated space makes it the likeliest gap, 3 in 8, and the empty one glues two parts
  // together.
  static const std::vector<std::string> kGaps = {" ", " ", " ", "\n", "\t", "  ", "\r\n", ""};
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    // mt19937 gives the same sequence with each standard library, and the plain remainder keeps it
    // so; the library distributions may differ.
    out += kParts[rng() % kParts.size()];
    out += kGaps[rng() % kGaps.size()];
  }
  return out;
}

TEST(SplitProperties, ChunksCoverTheTextAndFit) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::string text = random_words(rng, 5 + rng() % 80);
    const std::u32string chars = tw::to_chars(text);
    // Limits go down to 1, shorter than "&amp;" or a link, so the splitter must still advance when
    // it cannot keep a construct whole.
    const std::size_t limit = 1 + rng() % 40;
    for (const BodyFormat format : {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown}) {
      const auto chunks = tw::chunk_source_text(chars, limit, format);
      // Where the next range must begin. The checks in the loop rule out gaps, overlaps and empty
      // ranges, and the one after it rules out a lost tail.
      std::size_t at = 0;
      for (const auto& c : chunks) {
        ASSERT_EQ(c.start, at) << text;
        ASSERT_GT(c.end, c.start) << text;
        ASSERT_LE(c.end - c.start, limit) << text;
        at = c.end;
      }
      ASSERT_EQ(at, chars.size()) << text;
    }
  }
}

TEST(SplitProperties, FittedPiecesJoinBackAndFit) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::string text = random_words(rng, 5 + rng() % 80);
    const tw::IndexedText indexed(text);
    const std::size_t limit = 8 + rng() % 40;
    const auto breaks = tw::split_break_positions(tw::to_chars(text), BodyFormat::Markdown);
    std::string joined;
    for (std::size_t start = 0; start < indexed.size();) {
      const auto fitted = tw::fit_converted_piece(indexed, start, limit, nullptr, breaks);
      // A piece may only overflow when no character position fits, which cannot happen here.
      ASSERT_LE(tw::utf8::count(fitted.text), limit) << text;
      // ASSERT leaves the test at once; with a zero advance the loop would not end.
      ASSERT_GT(fitted.advance, 0u);
      joined += fitted.text;
      start += fitted.advance;
    }
    // Without a converter the pieces are source text, so joining them must restore it byte for
    // byte, whitespace included.
    EXPECT_EQ(joined, text);
  }
}

// Counts start and end tags per name in each piece with Python's HTML parser.
constexpr std::string_view kBalance = R"(
import json, sys
from html.parser import HTMLParser
VOID = {"area","base","br","col","embed","hr","img","input","link","meta","source","track","wbr"}
class Counter(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.depth = {}
        self.text = []
    def handle_starttag(self, tag, attrs):
        if tag not in VOID: self.depth[tag] = self.depth.get(tag, 0) + 1
    def handle_endtag(self, tag):
        if tag not in VOID: self.depth[tag] = self.depth.get(tag, 0) - 1
    def handle_data(self, data):
        self.text.append(data)
out = []
for piece in json.load(sys.stdin):
    c = Counter(); c.feed(piece); c.close()
    out.append({"balanced": all(v == 0 for v in c.depth.values()), "text": "".join(c.text)})
print(json.dumps(out))
)";

// The ampersand stays untouched, so the "&amp;" that random_words emits remains an entity.
std::string without_inner_tags(std::string text) {
  // random_words may emit literal "<b>"/"</b>"; keep the generated markup balanced by escaping.
  std::string out;
  for (const char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Writes a closing tag for each one it opens, so the result is balanced at each level. Each tag
// goes one call deeper; at depth 3 a pick of 0 falls through to the branch for plain words, which
// ends the recursion.
std::string random_markup(std::mt19937& rng, int depth = 0) {
  static const std::vector<std::string> kTags = {"b", "i", "a", "code", "span"};
  std::string out;
  const int items = 1 + static_cast<int>(rng() % 5);
  for (int i = 0; i < items; ++i) {
    const unsigned pick = rng() % 6;
    if (pick == 0 && depth < 3) {
      const std::string& tag = kTags[rng() % kTags.size()];
      out += "<" + tag + (tag == "a" ? " href=\"http://127.0.0.1/\">" : ">");
      out += random_markup(rng, depth + 1);
      out += "</" + tag + ">";
    } else if (pick == 1) {
      out += rng() % 2 ? "<br>" : "<br/>";
    } else if (pick == 2) {
      out += "x &lt; y ";
    } else {
      out += without_inner_tags(random_words(rng, 1 + rng() % 4));
    }
  }
  return out;
}

TEST(SplitProperties, MarkupPiecesAreBalancedAndFit) {
  std::mt19937 rng(5);
  std::vector<std::string> inputs;
  std::vector<std::string> all_pieces;
  std::vector<std::size_t> owner;  // input index of each piece
  for (int round = 0; round < 150; ++round) {
    std::string markup;
    // One call may return just a few characters, so results are added up to at least 400 bytes,
    // well over the largest limit of 163.
    while (markup.size() < 400) {
      markup += random_markup(rng);
    }
    inputs.push_back(markup);
    const std::size_t limit = 104 + rng() % 60;
    const auto pieces = tw::split_markup_html(markup, limit, static_cast<std::size_t>(-1));
    for (const auto& p : pieces) {
      // Nesting is at most three tags (96 characters to open and close), tokens are short:
      // a break candidate always exists before the limit.
      EXPECT_LE(tw::utf8::count(p), limit) << p << "\n----\n" << markup;
      all_pieces.push_back(p);
      // Pieces of all inputs lie in one flat list; this index later brings the text of each back
      // to its input.
      owner.push_back(inputs.size() - 1);
    }
  }
  ASSERT_GT(all_pieces.size(), 2 * inputs.size());  // the inputs really are split
  std::vector<std::string> with_inputs = all_pieces;
  // Inputs go after the pieces, so one Python run handles both and the result for input k is at
  // all_pieces.size() + k.
  with_inputs.insert(with_inputs.end(), inputs.begin(), inputs.end());
  // dump() throws on invalid UTF-8, so a character cut in half would stop the test here.
  const auto out = tw::test::run_python(kBalance, nlohmann::json(with_inputs).dump());
  ASSERT_TRUE(out.has_value()) << "python3 not available";
  const auto parsed = nlohmann::json::parse(*out);
  ASSERT_EQ(parsed.size(), with_inputs.size());
  std::vector<std::string> joined(inputs.size());
  for (std::size_t i = 0; i < all_pieces.size(); ++i) {
    EXPECT_TRUE(parsed[i]["balanced"].get<bool>()) << all_pieces[i];
    joined[owner[i]] += parsed[i]["text"].get<std::string>();
  }
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    // Pieces hold the text of the input in order; only whitespace at the cuts may differ.
    const auto squash = [](std::string s) {
      std::erase_if(s, [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
      return s;
    };
    // The parser decodes entities, so one cut in two shows up: "&am" and "p;" join to "&amp;",
    // where the whole input gives "&".
    EXPECT_EQ(squash(joined[k]), squash(parsed[all_pieces.size() + k]["text"].get<std::string>()))
        << inputs[k];
  }
}

}  // namespace

}  // namespace split_test
