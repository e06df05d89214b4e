#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

namespace json_read_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

// `depth` arrays, one inside the other, around `inner`.
std::string arrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects, each the member "a" of the one around it.
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

TEST(ReadJson, NestingUpToTheBoundReadsAndDeeperIsRefused) {
  constexpr std::size_t kMax = tw::kJsonMaxDepth;
  static_assert(kMax >= 128);
  const struct {
    std::string text;
    bool read;
  } rows[] = {
      {arrays(kMax), true},
      {objects(kMax), true},
      // The depth counts open containers, not all containers seen.
      {"[" + arrays(kMax - 1) + "," + objects(kMax - 1) + "]", true},
      {arrays(kMax + 1), false},
      {objects(kMax + 1), false},
      {"[" + objects(kMax) + "]", false},
      {arrays(1'000'000), false},
      {std::string(1'000'000, '['), false},
  };
  for (const auto& row : rows) {
    const json value = tw::read_json(row.text);
    EXPECT_EQ(!value.is_discarded(), row.read) << row.text.size();
    if (row.read) {
      EXPECT_EQ(value, json::parse(row.text)) << row.text.size();
    }
  }
}

// Within the bound the reader gives what the JSON library's parser gives, errors included.
TEST(ReadJson, ReadsAsTheLibraryParserReads) {
  for (const std::string text :
       {R"({"a": [1, -2, 1.5e3, {"b": null}], "c": "x\u0041", "d": true})", " 7 ", "\"s\"", "[]",
        "{}", "", "{", "[1] x", "{\"a\" 1}", "[1,]", "\"\xFF\"", "{} {}"}) {
    const json expected = json::parse(text, nullptr, false);
    const json value = tw::read_json(text);
    EXPECT_EQ(value.is_discarded(), expected.is_discarded()) << text;
    if (!expected.is_discarded()) {
      EXPECT_EQ(value, expected) << text;
    }
  }
}

}  // namespace

}  // namespace json_read_test
