#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/parse.hpp"
#include "base/utf8.hpp"

namespace trim_test {

namespace tw = tidewing;
namespace u8 = tidewing::utf8;

namespace {

// U+00A0, U+3000, U+0085 and U+2028 in UTF-8.
constexpr std::string_view kNbsp = "\xc2\xa0";
constexpr std::string_view kIdeographic = "\xe3\x80\x80";
constexpr std::string_view kNextLine = "\xc2\x85";
constexpr std::string_view kLineSeparator = "\xe2\x80\xa8";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

TEST(Trim, AsciiBlanksAndUnicodeWhiteSpace) {
  struct Row {
    std::string in, ascii, unicode;
  };
  const Row rows[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b\t", "a b", "a b"},
      {"a\tb", "a\tb", "a\tb"},
      // Non-ASCII white space is Unicode's only.
      {cat({kNbsp, "x", kNbsp}), cat({kNbsp, "x", kNbsp}), "x"},
      {cat({kIdeographic, " x ", kIdeographic}), cat({kIdeographic, " x ", kIdeographic}), "x"},
      {cat({" ", kNbsp, " x"}), cat({kNbsp, " x"}), "x"},
      {cat({kNextLine, "x", kLineSeparator}), cat({kNextLine, "x", kLineSeparator}), "x"},
      {cat({kNbsp, kIdeographic}), cat({kNbsp, kIdeographic}), ""},
      // U+001C..U+001F are white space to the Unicode trim (as to Python's str.strip).
      {"\x1fx\x1c", "\x1fx\x1c", "x"},
      // U+200B (zero width space) is not white space.
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      // Lone bytes are not the characters they would end: 0x85 and 0xA0 alone stay, and a
      // lead byte before a space stays with it.
      {"\x85x\xa0", "\x85x\xa0", "\x85x\xa0"},
      {"\xc2 x \xa0", "\xc2 x \xa0", "\xc2 x \xa0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    EXPECT_EQ(u8::trim_ascii(row.in), row.ascii);
    EXPECT_EQ(tw::trim_text(row.in), row.unicode);
  }
}

// HTTP's optional white space is space and tab only: other ASCII blanks are part of the value.
TEST(Trim, HttpOptionalWhiteSpace) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {" \t ", ""},
      {" \tchunked\t ", "chunked"},
      {"a b", "a b"},
      {"\fchunked", "\fchunked"},
      {"chunked\r", "chunked\r"},
      {cat({kNbsp, "x"}), cat({kNbsp, "x"})},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(u8::trim_ows(in), out);
  }
}

TEST(Trim, UnicodeStartAndEndTrimOneSide) {
  const std::string text = cat({" ", kIdeographic, "a b", kNbsp, "\n"});
  EXPECT_EQ(tw::trim_start(text), cat({"a b", kNbsp, "\n"}));
  EXPECT_EQ(tw::trim_end(text), cat({" ", kIdeographic, "a b"}));
  EXPECT_EQ(tw::trim_start(cat({kNbsp, " "})), "");
  EXPECT_EQ(tw::trim_end(cat({kNbsp, " "})), "");
  EXPECT_EQ(tw::trim_start(""), "");
  EXPECT_EQ(tw::trim_end(""), "");
}

TEST(Trim, BytesOfAGivenSet) {
  struct Row {
    std::string_view in, set, out;
  };
  const Row rows[] = {
      {"", " \t\r", ""},
      {" \t\r", " \t\r", ""},
      {"\r\t-----BEGIN X-----\r", " \t\r", "-----BEGIN X-----"},
      {"\f x \v", " \t\r", "\f x \v"},  // only the given bytes
      {"//a/b//", "/", "a/b"},
      {"abc", "", "abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    EXPECT_EQ(u8::trim_bytes(row.in, row.set), row.out);
  }
}

}  // namespace

}  // namespace trim_test
