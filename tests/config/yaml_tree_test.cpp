// The YAML value tree: documents, anchors, merge keys, nesting limit, tags and text forms.
#include <gtest/gtest.h>

#include <cmath>

#include "config/yaml/load.hpp"

namespace yaml_tree_test {

namespace cfg = tidewing::config;
using cfg::YamlValue;

namespace {

std::string debug_of(std::string_view text) {
  auto v = cfg::load_yaml_single(text);
  return v ? cfg::yaml_debug(*v) : "error: " + v.error().display();
}

struct TreeCase {
  const char* text;
  const char* expected;  // yaml_debug of the tree, or "error: line N: message"
};

class YamlTree : public testing::TestWithParam<TreeCase> {};

TEST_P(YamlTree, Loads) { EXPECT_EQ(debug_of(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Documents, YamlTree,
    testing::Values(
        TreeCase{"", "Null"}, TreeCase{"# only a comment\n", "Null"},
        TreeCase{"a: 1\n---\nb: 2\n", "error: line 2: expected a single document in the stream"},
        TreeCase{"--- x\n...\n", "Str(\"x\")"},
        TreeCase{"[1, 2",
                 "error: line 2: while parsing a flow sequence: did not find expected ',' or ']'"},
        TreeCase{"a: [x, 1]", "Map({Str(\"a\"): Seq([Str(\"x\"), Int(1)])})"},
        TreeCase{"a: 1\na: 2\n", "Map({Str(\"a\"): Int(2)})"}));

INSTANTIATE_TEST_SUITE_P(
    AnchorsAndMerges, YamlTree,
    testing::Values(
        // own keys win, merged keys keep the position of their first appearance
        TreeCase{"b: &b {x: 1, y: 2}\nc:\n  <<: *b\n  y: 3\n",
                 "Map({Str(\"b\"): Map({Str(\"x\"): Int(1), Str(\"y\"): Int(2)}), "
                 "Str(\"c\"): Map({Str(\"x\"): Int(1), Str(\"y\"): Int(3)})})"},
        // earlier maps of a merge list win over later ones
        TreeCase{
            "a: &a {k: 1}\nb: &b {k: 2, m: 2}\nc: {<<: [*a, *b]}\n",
            "Map({Str(\"a\"): Map({Str(\"k\"): Int(1)}), Str(\"b\"): Map({Str(\"k\"): Int(2), "
            "Str(\"m\"): Int(2)}), Str(\"c\"): Map({Str(\"k\"): Int(1), Str(\"m\"): Int(2)})})"},
        TreeCase{"a: {y: 0, <<: {y: 9, z: 9}}",
                 "Map({Str(\"a\"): Map({Str(\"y\"): Int(0), Str(\"z\"): Int(9)})})"},
        TreeCase{"a: {'<<': {z: 1}}", "Map({Str(\"a\"): Map({Str(\"z\"): Int(1)})})"},
        TreeCase{"a: {<<: 5}", "error: line 1: expected a mapping or list of mappings for merging"},
        TreeCase{"a: {<<: [{x: 1}, 2]}", "error: line 1: expected a mapping for merging"},
        TreeCase{"a: &s [1, *s]", "error: line 1: found undefined alias"},
        TreeCase{"a: *nothing", "error: line 1: found undefined alias"},
        TreeCase{"a: &x 1\nb: *x\na2: &x 2\nb2: *x\n",
                 "Map({Str(\"a\"): Int(1), Str(\"b\"): Int(1), Str(\"a2\"): Int(2), Str(\"b2\"): "
                 "Int(2)})"},
        TreeCase{"{[1, 2]: x}", "error: line 1: collection keys are not supported"},
        TreeCase{"? {a: 1}\n: x\n", "error: line 1: collection keys are not supported"},
        TreeCase{"{1: a, 1.5: b, true: c, ~: d}",
                 "Map({Int(1): Str(\"a\"), Float(1.5): Str(\"b\"), Bool(true): Str(\"c\"), Null: "
                 "Str(\"d\")})"}));

INSTANTIATE_TEST_SUITE_P(
    CollectionTags, YamlTree,
    testing::Values(TreeCase{"!!seq [a]", "Seq([Str(\"a\")])"},
                    TreeCase{"!!map {a: b}", "Map({Str(\"a\"): Str(\"b\")})"},
                    TreeCase{"!!map [a]", "error: line 1: expected a mapping node"},
                    TreeCase{"!!seq {a: b}", "error: line 1: expected a sequence node"},
                    TreeCase{"!!str [a]", "error: line 1: expected a scalar node"},
                    TreeCase{"!!float {a: b}", "error: line 1: expected a scalar node"},
                    TreeCase{"!!seq x", "error: line 1: expected a sequence node"},
                    TreeCase{"!!map x", "error: line 1: expected a mapping node"},
                    TreeCase{"!x [a]",
                             "error: line 1: could not determine a constructor for the tag '!x'"},
                    TreeCase{"a: !!bool maybe", "error: line 1: invalid boolean"},
                    TreeCase{"a: !!int x", "error: line 1: invalid integer"},
                    TreeCase{"a: !!float x", "error: line 1: invalid float"}));

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlTree, NestingLimit) {
  auto ok = cfg::load_yaml_single(nested(200));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  auto deep = cfg::load_yaml_single(nested(201));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "line 1: nesting too deep");
  // mappings count like sequences
  std::string maps;
  for (int i = 0; i < 201; ++i) maps += "{a: ";
  maps += "1" + std::string(201, '}');
  auto map_deep = cfg::load_yaml_single(maps);
  ASSERT_FALSE(map_deep.has_value());
  EXPECT_EQ(map_deep.error().message, "nesting too deep");
}

TEST(YamlTree, AliasExpansionIsBounded) {
  // Nine levels of nine aliases would be 387 million values.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 9; ++j) text += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  auto v = cfg::load_yaml_single(text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "too many nodes after alias expansion");
  // a few levels are fine
  auto small = cfg::load_yaml_single("a: &a [1, 2]\nb: &b [*a, *a]\nc: [*b, *b]\n");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(cfg::yaml_display(*cfg::yaml_map_get(*small, "c")),
            "[[[1, 2], [1, 2]], [[1, 2], [1, 2]]]");
}

// A copy nests as deep as its anchor, counted from where the alias stands: chains of aliases
// inside nested sequences cannot build a value deeper than the limit.
TEST(YamlTree, AliasCopiesCountTowardsTheNestingLimit) {
  // In the top mapping: an anchor 99 levels high, copied inside 100 (or 101) more levels.
  const std::string anchor = "a: &a " + nested(99) + "\n";
  const auto wrap = [](int depth) {
    return "b: " + std::string(depth, '[') + "*a" + std::string(depth, ']') + "\n";
  };
  auto fits = cfg::load_yaml_single(anchor + wrap(100));
  ASSERT_TRUE(fits.has_value()) << fits.error().display();
  auto deep = cfg::load_yaml_single(anchor + wrap(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "line 2: nesting too deep");
  // 140 such steps would nest some 28,000 levels deep within the node limit.
  std::string chain = "a0: &a0 " + nested(199) + "\n";
  for (int i = 1; i < 140; ++i)
    chain += fmt::format("a{}: &a{} {}*a{}{}\n", i, i, std::string(198, '['), i - 1,
                         std::string(198, ']'));
  auto long_chain = cfg::load_yaml_single(chain);
  ASSERT_FALSE(long_chain.has_value());
  EXPECT_EQ(long_chain.error().display(), "line 2: nesting too deep");
}

TEST(YamlTree, ScalarEdgeCases) {
  struct Case {
    const char* text;
    const char* debug;
  } cases[] = {
      {"0o17", "Str(\"0o17\")"},
      {"017", "Int(15)"},
      {"0x1F", "Int(31)"},
      {"1_000", "Int(1000)"},
      {"1:30", "Int(90)"},
      {"190:20:30", "Int(685230)"},
      {"1.5", "Float(1.5)"},
      {".5", "Float(0.5)"},
      {"1e5", "Str(\"1e5\")"},
      {"1.0e+5", "Float(100000)"},
      {"Yes", "Bool(true)"},
      {"y", "Str(\"y\")"},
      {"'yes'", "Str(\"yes\")"},
      {"!!str 12", "Str(\"12\")"},
      {"~", "Null"},
      {"170141183460469231731687303715884105727", "Int(170141183460469231731687303715884105727)"},
      {"170141183460469231731687303715884105728",
       "Str(\"170141183460469231731687303715884105728\")"},
      {"-170141183460469231731687303715884105728", "Int(-170141183460469231731687303715884105728)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_of(c.text), c.debug) << c.text;
  auto inf = cfg::load_yaml_single("-.INF");
  ASSERT_TRUE(inf && inf->is_float());
  EXPECT_TRUE(std::isinf(inf->as_float()) && inf->as_float() < 0);
  auto nan = cfg::load_yaml_single(".NaN");
  ASSERT_TRUE(nan && nan->is_float());
  EXPECT_TRUE(std::isnan(nan->as_float()));
}

TEST(YamlTree, TextForms) {
  struct Case {
    YamlValue value;
    const char* scalar;
    const char* display;
    bool truthy;
  } cases[] = {
      {YamlValue::null(), "", "null", false},
      {YamlValue::boolean(true), "true", "true", true},
      {YamlValue::boolean(false), "false", "false", false},
      {YamlValue::integer(-42), "-42", "-42", true},
      {YamlValue::integer(0), "0", "0", false},
      {YamlValue::real(1.0), "1", "1", true},
      {YamlValue::real(0.5), "0.5", "0.5", true},
      {YamlValue::real(0.0), "0", "0", false},
      {YamlValue::real(1e21), "1000000000000000000000", "1000000000000000000000", true},
      {YamlValue::real(1.25e-7), "0.000000125", "0.000000125", true},
      {YamlValue::real(INFINITY), "inf", "inf", true},
      {YamlValue::real(-INFINITY), "-inf", "-inf", true},
      {YamlValue::real(NAN), "NaN", "NaN", true},
      {YamlValue::str("x"), "x", "'x'", true},
      {YamlValue::str(""), "", "''", false},
      {YamlValue::seq({}), "[]", "[]", false},
      {YamlValue::map(
           {{YamlValue::str("a"), YamlValue::seq({YamlValue::str("x"), YamlValue::integer(1)})}}),
       "{'a': ['x', 1]}", "{'a': ['x', 1]}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfg::yaml_scalar_text(c.value), c.scalar);
    EXPECT_EQ(cfg::yaml_display(c.value), c.display);
    EXPECT_EQ(cfg::yaml_truthy(c.value), c.truthy) << c.display;
  }
}

TEST(YamlTree, MapGet) {
  auto v = cfg::load_yaml_single("1: one\nKey: a\nkey: b\nkey: c\n");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(cfg::yaml_map_get(*v, "key"), nullptr);
  EXPECT_EQ(cfg::yaml_map_get(*v, "key")->as_str(), "c");
  EXPECT_EQ(cfg::yaml_map_get(*v, "Key")->as_str(), "a");
  EXPECT_EQ(cfg::yaml_map_get(*v, "1"), nullptr);  // an Int key is not the text "1"
  EXPECT_EQ(cfg::yaml_map_get(YamlValue::str("key"), "key"), nullptr);
}

}  // namespace

}  // namespace yaml_tree_test
