/*
 * Checks backslash removal, which leaves a backslash before a letter or at the end alone, and HTML
 * escaping, which gives no result for text with line breaks.
 */
#include "core/text_filters.hpp"

#include <gtest/gtest.h>

namespace text_filters_test {

namespace tw = tidewing;

namespace {

TEST(TextFilters, Texts) {
  EXPECT_EQ(tw::unescape_punctuation("\\*bold\\*"), "*bold*");
  EXPECT_EQ(tw::unescape_punctuation("\\a"), "\\a");
  EXPECT_EQ(tw::unescape_punctuation("\\\\*"), "\\*");
  EXPECT_EQ(tw::unescape_punctuation("end\\"), "end\\");
  EXPECT_EQ(tw::escape_html_newlines("a<b&c>"), "a&lt;b&amp;c&gt;");
  EXPECT_EQ(tw::escape_html_newlines("x\r*\ny"), std::nullopt);
}

}  // namespace

}  // namespace text_filters_test
