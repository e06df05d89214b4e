/*
 * Checks the decoding of HTML character references against two sources. Named references, mixed
 * texts and the numbers 0x80 to 0x9F are decoded by Python as well and the results compared one by
 * one; the other numeric edge cases have their expected bytes written out. Inputs go to Python as
 * one JSON array and come back in the same order, so an index links input and expectation.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "convert/entities.hpp"
#include "convert/generated/html_entities.hpp"
#include "tool.hpp"

namespace entities_test {

namespace tw = tidewing;

namespace {

// Python's html.unescape is the oracle for named references and for 0x80..0x9F; it drops
// some other numeric references, which HTML keeps, so those are checked against the rules.
constexpr std::string_view kUnescapeEach = R"(
import html, json, sys
print(json.dumps([html.unescape(s) for s in json.load(sys.stdin)]))
)";

// Decodes all inputs in a single Python process, which matters with thousands of them. JSON in
// both directions carries quotes and non-ASCII characters intact. An empty result means that
// Python gave no output, which callers detect by comparing sizes.
std::vector<std::string> python_unescape(const std::vector<std::string>& inputs) {
  const auto out = tw::test::run_python(kUnescapeEach, nlohmann::json(inputs).dump());
  if (!out) return {};
  return nlohmann::json::parse(*out).get<std::vector<std::string>>();
}

TEST(HtmlEntities, EveryNamedReferenceDecodesAsPythonDoes) {
  // The loop only visits what the table holds, so a table with entries missing would pass
  // unnoticed without this count.
  ASSERT_EQ(tw::generated::kNamedReferenceCount, 2231u);
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < tw::generated::kNamedReferenceCount; ++i) {
    const std::string name(tw::generated::kNamedReferences[i].name());
    inputs.push_back("&" + name);
    inputs.push_back("x&" + name + "y z");  // legacy forms match as prefixes of longer runs
  }
  const auto expected = python_unescape(inputs);
  // An ASSERT, not an EXPECT: it leaves the test before the loop indexes an empty vector.
  ASSERT_EQ(expected.size(), inputs.size()) << "python3 html module not available";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(tw::decode_html_entities(inputs[i]), expected[i]) << inputs[i];
  }
}

TEST(HtmlEntities, MixedTextsDecodeAsPythonDoes) {
  // The longest known name wins: "&notin;" is one reference, while "&notit;" decodes only "&not"
  // and keeps "it;".
  std::vector<std::string> inputs = {"a &lt;b&gt; &amp;&amp;",
                                     "&ampx;",
                                     "&notit;",
                                     "&notin;",
                                     "&amp",
                                     "&AMP;",
                                     "&#65;&#x42;&#X43",
                                     "&#65x",
                                     "&#;",
                                     "&#x;",
                                     "&;",
                                     "&",
                                     "& amp;",
                                     "&unknown;",
                                     "&&amp;",
                                     "&Amp;",
                                     "&am",
                                     "&CounterClockwiseContourIntegral;",
                                     "&#0000000000065;",
                                     "caf&eacute; &copy 2024",
                                     "&lt&gt",
                                     "&#x1F600;"};
  // Adds "&#128;" to "&#159;", 32 inputs.
  for (int c = 0x80; c <= 0x9F; ++c) inputs.push_back("&#" + std::to_string(c) + ";");
  const auto expected = python_unescape(inputs);
  ASSERT_EQ(expected.size(), inputs.size()) << "python3 html module not available";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(tw::decode_html_entities(inputs[i]), expected[i]) << inputs[i];
  }
}

TEST(HtmlEntities, NumericReferencesFollowTheHtmlRules) {
  // Stands for zero, surrogates and values above 0x10FFFF, including a number too long for any
  // built-in integer type.
  const std::string fffd = tw::utf8::encode(0xFFFD);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&#0;", fffd},
      {"&#xD800;", fffd},
      {"&#xDFFF;", fffd},
      {"&#x110000;", fffd},
      {"&#99999999999999999999999;", fffd},
      {"&#x80;", "\xe2\x82\xac"},    // euro sign
      {"&#x9F;", "\xc5\xb8"},        // Y with diaeresis
      {"&#x81;", "\xc2\x81"},        // unmapped C1 value kept
      {"&#1;", "\x01"},              // control character kept
      {"&#xFFFE;", "\xef\xbf\xbe"},  // noncharacter kept
      {"&#13;", "\r"},
      {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tw::decode_html_entities(in), out) << in;
}

}  // namespace

}  // namespace entities_test
