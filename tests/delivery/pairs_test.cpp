/*
 * Checks that setting a key again replaces its value in place without adding a pair, and that
 * decoding resolves percent escapes but leaves a plus sign alone.
 */
#include "core/pairs.hpp"

#include <gtest/gtest.h>

namespace pairs_test {

namespace tw = tidewing;

namespace {

TEST(Pairs, SetAndDecode) {
  tw::PairList pairs;
  tw::set_pair(pairs, "a", "1");
  tw::set_pair(pairs, "b", "2");
  tw::set_pair(pairs, "a", "3");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second, "3");
  tw::WidePairList wide;
  tw::set_pair_wide(wide, "k", std::nullopt);
  tw::set_pair_wide(wide, "k", "v");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].second, "v");
  EXPECT_EQ(tw::decode_pairs({{"a%20b", "c%2Fd+e"}}), (tw::QueryPairs{{"a b", "c/d+e"}}));
}

}  // namespace

}  // namespace pairs_test
