// Plain and tagged scalars resolved by our YAML loader against python3-yaml's safe_load. Where
// our reading deliberately differs (timestamps stay text, integers beyond 128 bits and a plain
// "=" are text, tags we have no constructor for are refused) the row says so, and both sides
// are checked for exactly that difference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/yaml/load.hpp"
#include "support/paths.hpp"

namespace yaml_scalar_differential_test {

namespace cfg = tidewing::config;

namespace {

enum class Diff {
  Same,           // both agree on kind and value (or both refuse)
  TimestampText,  // python gives a date/datetime, we keep the text
  BigIntText,     // python gives an arbitrary-precision int, we keep the digits as text
  ValueText,      // python refuses the "=" value tag, we keep the text
  Refused,        // python builds a value (bytes, set, ...), we refuse the tag
  StricterTag,    // python reads the tagged text leniently, we refuse it
};

struct Row {
  const char* source;  // what follows "v: " in the document
  Diff diff = Diff::Same;
};

const Row kRows[] = {
    // null
    {""},
    {"~"},
    {"null"},
    {"Null"},
    {"NULL"},
    {"nULL"},
    {"none"},
    {"None"},
    {"nil"},
    {"!!null x"},
    {"!!null ''"},
    {"'null'"},
    {"\"~\""},
    // booleans
    {"true"},
    {"True"},
    {"TRUE"},
    {"tRue"},
    {"yes"},
    {"Yes"},
    {"YES"},
    {"yEs"},
    {"on"},
    {"On"},
    {"ON"},
    {"oN"},
    {"false"},
    {"False"},
    {"FALSE"},
    {"fAlse"},
    {"no"},
    {"No"},
    {"NO"},
    {"nO"},
    {"off"},
    {"Off"},
    {"OFF"},
    {"oFF"},
    {"y"},
    {"Y"},
    {"n"},
    {"N"},
    {"'yes'"},
    {"\"no\""},
    {"!!bool yes"},
    {"!!bool TRUE"},
    {"!!bool 'off'"},
    {"!!bool oN"},
    {"!!bool maybe"},
    {"!!bool 1"},
    {"!!bool ''"},
    // integers
    {"0"},
    {"-0"},
    {"+0"},
    {"00"},
    {"1"},
    {"-1"},
    {"+1"},
    {"12"},
    {"+12"},
    {"1_000"},
    {"1__0"},
    {"1_"},
    {"_1"},
    {"017"},
    {"-017"},
    {"0o17"},
    {"08"},
    {"0_7"},
    {"007"},
    {"0x1F"},
    {"0x1f"},
    {"-0x1f"},
    {"0x_1f"},
    {"0X1F"},
    {"0xG"},
    {"0b101"},
    {"-0b101"},
    {"+0b1_0"},
    {"0b2"},
    {"0b"},
    {"1:30"},
    {"-1:30"},
    {"1:0"},
    {"1:5"},
    {"1:60"},
    {"190:20:30"},
    {"1:00:00"},
    {"0:30"},
    {"1,000"},
    {"12e3"},
    {"1 000"},
    {"123456789012345678901234567890"},
    {"9223372036854775807"},
    {"9223372036854775808"},
    {"-9223372036854775809"},
    {"170141183460469231731687303715884105727"},
    {"-170141183460469231731687303715884105728"},
    {"170141183460469231731687303715884105728", Diff::BigIntText},
    {"-170141183460469231731687303715884105729", Diff::BigIntText},
    {"999999999999999999999999999999999999999999", Diff::BigIntText},
    {"0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", Diff::BigIntText},
    {"0b11111111111111111111111111111111111111111111111111111111111111111111111111111111111111"
     "111111111111111111111111111111111111111111",
     Diff::BigIntText},
    {"\"12\""},
    {"'12'"},
    {"!!str 12"},
    {"!!int 12"},
    {"!!int '0x10'"},
    {"!!int \"-7\""},
    {"!!int abc"},
    {"!!int 1.5"},
    {"!!int ''"},
    {"!!int 1:30"},
    {"!!int 017"},
    // floats
    {"1.5"},
    {".5"},
    {"-.5"},
    {"+.5"},
    {"1."},
    {"1.0"},
    {"-1.0"},
    {"+1.0"},
    {"0.0"},
    {"-0.0"},
    {"1.0e+5"},
    {"1.0E-5"},
    {"1.0e5"},
    {"1e5"},
    {"1e+5"},
    {"6.8523015e+5"},
    {"685.230_15e+03"},
    {"685_230.15"},
    {"190:20:30.15"},
    {"-1:00:00.5"},
    {"1:30."},
    {".inf"},
    {"-.inf"},
    {"+.inf"},
    {".Inf"},
    {".INF"},
    {"-.INF"},
    {".iNf"},
    {".NaN"},
    {".nan"},
    {".NAN"},
    {"-.nan"},
    {".nAn"},
    {"inf"},
    {"nan"},
    {"0.1"},
    {"3.14159"},
    {"1_0.5"},
    {"1.2.3"},
    {"1.5e-3"},
    {"1.0e+500"},
    {"1.0e-500"},
    {"0.30000000000000004"},
    {"123456789.123456789"},
    {"1.7976931348623157e+308"},
    {"5e-324"},
    {"._5"},
    {"1._5"},
    {"!!float 1"},
    {"!!float 1e5"},
    {"!!float .5"},
    {"!!float -2"},
    {"!!float abc"},
    {"!!float .inf"},
    {"!!float 1:30", Diff::StricterTag},
    {"!!float '1_0'", Diff::StricterTag},
    {"!!int 0o17", Diff::StricterTag},
    {"!!float '2.5'"},
    {"!!float ''"},
    // text
    {"abc"},
    {"a b"},
    {"'quoted'"},
    {"\"double\""},
    {"\"tab\\there\""},
    {"'it''s'"},
    {"json://host"},
    {"http://a/b?c=d&e=f"},
    {"mailto://user:pass@example.com"},
    {"héllo"},
    {"日本"},
    {"-a"},
    {"+"},
    {"-"},
    {"."},
    {"..."},
    {"0x"},
    {"1-2"},
    {"12:30:"},
    {"@@"},
    {"'='"},
    {"!!str ="},
    {"\"<<\""},
    {"!!str 1.5"},
    {"!!str true"},
    {"!!str ~"},
    {"|\n  12\n  13\n"},
    {">\n  folded\n  text\n"},
    {"|-\n  yes\n"},
    {"'multi\n  line'"},
    // the value tag
    {"=", Diff::ValueText},
    // timestamps stay text
    {"2001-12-14", Diff::TimestampText},
    {"2002-12-14", Diff::TimestampText},
    {"2001-12-14t21:59:43.10-05:00", Diff::TimestampText},
    {"2001-12-14 21:59:43.10 -5", Diff::TimestampText},
    {"2001-12-15T02:59:43.1Z", Diff::TimestampText},
    {"2001-12-15 2:59:43.10", Diff::TimestampText},
    {"2001-1-1"},
    {"'2001-12-14'"},
    // tags we have no constructor for
    {"!!binary aGVsbG8=", Diff::Refused},
    {"!!set {a: null, b: null}", Diff::Refused},
    {"!!omap [{a: 1}]", Diff::Refused},
    {"!!pairs [{a: 1}]", Diff::Refused},
    {"!!timestamp 2001-12-14", Diff::Refused},
    {"!foo bar"},
    {"!!python/str x"},
    {"!<tag:example.com,2000:x> y"},
    {"!!seq abc"},
    {"!!map abc"},
    {"!!str [a]"},
    {"!!int {a: 1}"},
    {"!!map [a]"},
    {"!!seq {a: 1}"},
};

std::string doc_of(const Row& row) { return std::string("v: ") + row.source + "\n"; }

// Python's view of every row: {"t": kind, "v": text}.
nlohmann::json python_results() {
  std::string dir = testing::TempDir();
  std::string input = dir + "/yaml_rows.json";
  std::string script = dir + "/yaml_rows.py";
  nlohmann::json docs = nlohmann::json::array();
  for (const auto& row : kRows) docs.push_back(doc_of(row));
  std::ofstream(input) << docs.dump();
  std::ofstream(script) << R"PY(
import json, sys, yaml
out = []
for doc in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        v = yaml.safe_load(doc)["v"]
        if v is None: r = {"t": "null"}
        elif isinstance(v, bool): r = {"t": "bool", "v": "true" if v else "false"}
        elif isinstance(v, int): r = {"t": "int", "v": str(v)}
        elif isinstance(v, float): r = {"t": "float", "v": repr(v)}
        elif isinstance(v, str): r = {"t": "str", "v": v}
        else: r = {"t": type(v).__name__}
    except Exception as e:
        r = {"t": "error"}
    out.append(r)
sys.stdout.write(json.dumps(out))
)PY";
  std::string command =
      std::string(tidewing::test::kPython) + " " + script + " " + input + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return nullptr;
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  if (pclose(pipe) != 0) return nullptr;
  return nlohmann::json::parse(output, nullptr, false);
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Our result in python's terms.
void expect_same(const cfg::YamlValue& ours, const nlohmann::json& py, const std::string& doc) {
  const std::string t = py["t"];
  switch (ours.kind()) {
    case cfg::YamlValue::Kind::Null:
      EXPECT_EQ(t, "null") << doc;
      break;
    case cfg::YamlValue::Kind::Bool:
      EXPECT_EQ(t, "bool") << doc;
      if (t == "bool") {
        EXPECT_EQ(py["v"], ours.as_bool() ? "true" : "false") << doc;
      }
      break;
    case cfg::YamlValue::Kind::Int:
      EXPECT_EQ(t, "int") << doc;
      if (t == "int") {
        EXPECT_EQ(py["v"], cfg::int128_text(ours.as_int())) << doc;
      }
      break;
    case cfg::YamlValue::Kind::Float:
      EXPECT_EQ(t, "float") << doc;
      if (t == "float") {
        double theirs = std::strtod(py["v"].get<std::string>().c_str(), nullptr);
        EXPECT_TRUE(same_double(ours.as_float(), theirs))
            << doc << " ours " << cfg::yaml_scalar_text(ours) << " python " << py["v"];
      }
      break;
    case cfg::YamlValue::Kind::Str:
      EXPECT_EQ(t, "str") << doc;
      if (t == "str") {
        EXPECT_EQ(py["v"], ours.as_str()) << doc;
      }
      break;
    default:
      ADD_FAILURE() << doc << " gave a collection: " << cfg::yaml_debug(ours);
  }
}

TEST(YamlScalarDifferential, AgreesWithSafeLoadExceptWherePrescribed) {
  auto py = python_results();
  if (py.is_null() || !py.is_array()) {
    if (tidewing::test::under_ci()) FAIL() << "python3-yaml is not available";
    GTEST_SKIP() << "python3-yaml is not available";
  }
  ASSERT_EQ(py.size(), std::size(kRows));
  std::size_t i = 0;
  for (const auto& row : kRows) {
    const auto& theirs = py[i++];
    std::string doc = doc_of(row);
    auto loaded = cfg::load_yaml_single(doc);
    const cfg::YamlValue* ours = loaded ? cfg::yaml_map_get(*loaded, "v") : nullptr;
    const std::string t = theirs["t"];
    switch (row.diff) {
      case Diff::Same:
        if (t == "error") {
          EXPECT_FALSE(loaded.has_value()) << doc << " we gave " << cfg::yaml_debug(*loaded);
        } else {
          ASSERT_TRUE(loaded.has_value()) << doc << loaded.error().display();
          ASSERT_NE(ours, nullptr) << doc;
          expect_same(*ours, theirs, doc);
        }
        break;
      case Diff::TimestampText:
        EXPECT_TRUE(t == "date" || t == "datetime") << doc << " python " << t;
        ASSERT_TRUE(ours && ours->is_str()) << doc;
        EXPECT_EQ(ours->as_str(), std::string(row.source)) << doc;
        break;
      case Diff::BigIntText:
        EXPECT_EQ(t, "int") << doc;
        ASSERT_TRUE(ours && ours->is_str()) << doc;
        EXPECT_EQ(ours->as_str(), std::string(row.source)) << doc;
        break;
      case Diff::ValueText:
        EXPECT_EQ(t, "error") << doc;
        ASSERT_TRUE(ours && ours->is_str()) << doc;
        EXPECT_EQ(ours->as_str(), std::string(row.source)) << doc;
        break;
      case Diff::Refused:
        EXPECT_NE(t, "error") << doc;
        ASSERT_FALSE(loaded.has_value()) << doc;
        EXPECT_TRUE(loaded.error().message.starts_with("could not determine a constructor"))
            << doc << loaded.error().display();
        break;
      case Diff::StricterTag:
        EXPECT_NE(t, "error") << doc;
        EXPECT_FALSE(loaded.has_value()) << doc;
        break;
    }
  }
}

}  // namespace

}  // namespace yaml_scalar_differential_test
