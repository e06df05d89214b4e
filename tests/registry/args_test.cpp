/*
 * Checks how arguments are read from a parsed URL, how JSON values become truth values, texts and
 * integers, how an argument record is written as JSON, and how a URL is shortened for display. The
 * reader tests parse a text with url() and then ask for a key of kTokenKind, whose aliases and
 * defaults decide the answer when the URL does not. The record writer is held to the bytes of a
 * Python program that is generated from the same records and run as a child process. Redaction is
 * tried first on the small kTable and then on the program's built table.
 */
#include "core/args.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/digest.hpp"
#include "support/paths.hpp"
#include "test_services.hpp"

namespace tidewing {
namespace args_test {

using test::kTokenKind;

// Parses with lowercased keys. A text that does not parse is reported with its content, and an
// empty ParsedUrl is returned so that the test can carry on to its own checks.
ParsedUrl url(std::string_view text) {
  auto parsed = parse_url(text, ParseOptions{.lowercase_keys = true});
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(ParsedUrl{});
}

TEST(ArgReaders, RawLooksAtTheKeyThenTheAliasesOfParams) {
  // Both the key and its alias m are given; the key itself wins.
  EXPECT_EQ(arg_raw(kTokenKind, url("tokn://t?mode=x&m=y"), "mode"), "x");
  // style comes first in the query and m still wins, so the order of the aliases in the record
  // decides, not the order in the URL.
  EXPECT_EQ(arg_raw(kTokenKind, url("tokn://t?style=z&m=y"), "mode"), "y");  // alias order
  // A key with an empty value counts as present here: the result is an empty text, not nullopt.
  EXPECT_EQ(arg_raw(kTokenKind, url("tokn://t?mode="), "mode"), "");
  EXPECT_EQ(arg_raw(kTokenKind, url("tokn://t?x=1"), "mode"), std::nullopt);
  // A key the record does not describe is still found, without aliases.
  EXPECT_EQ(arg_raw(kTokenKind, url("tokn://t?free=%41"), "free"), "A");
  // m is an alias of mode only, so it does not answer for another key.
  EXPECT_EQ(arg_raw(kTokenKind, url("tokn://t?m=1"), "free"), std::nullopt);
}

TEST(ArgReaders, DefaultsSearchTokensBeforeParams) {
  // An unknown key gives the same empty text as a key whose default is empty, so the result alone
  // cannot tell the two apart.
  EXPECT_EQ(arg_default(kTokenKind, "count"), "7");
  EXPECT_EQ(arg_default(kTokenKind, "target"), "");  // the token's default, not the param's
  EXPECT_EQ(arg_default(kTokenKind, "absent"), "");
}

TEST(ArgReaders, DecodedAndText) {
  // The parser already decoded the query once; arg_decoded decodes what is left.
  ParsedUrl u = url("tokn://t");
  // Setting the pair directly bypasses the parser's own decoding. %zz is not valid hex and stays,
  // %41 becomes A, and the plus is kept instead of turning into a space.
  set_query_pair(u.query_pairs, "mode", "%zz%41+");
  EXPECT_EQ(arg_decoded(kTokenKind, u, "mode"), "%zzA+");
  // %FF decodes to a byte that is not valid UTF-8, so it comes out as U+FFFD, whose UTF-8 form is
  // the three bytes EF BF BD.
  set_query_pair(u.query_pairs, "mode", "%FF");
  EXPECT_EQ(arg_decoded(kTokenKind, u, "mode"), "\xEF\xBF\xBD");
  // An empty value counts as missing for arg_decoded, unlike for arg_raw, and arg_text then
  // returns the default "b".
  set_query_pair(u.query_pairs, "mode", "");
  EXPECT_EQ(arg_decoded(kTokenKind, u, "mode"), std::nullopt);
  EXPECT_EQ(arg_text(kTokenKind, u, "mode"), "b");
  EXPECT_EQ(arg_text(kTokenKind, url("tokn://t?m=a"), "mode"), "a");
}

// raw is what the URL alone yields through arg_int_raw, with nullopt for no usable number; value
// is what arg_int returns once its fallbacks have been applied.
struct IntCase {
  std::string query;
  std::string key;
  std::optional<std::int64_t> raw;
  std::int64_t value;
};
class ArgInt : public testing::TestWithParam<IntCase> {};
TEST_P(ArgInt, FallsBackToTheDefaultThenZero) {
  const auto& c = GetParam();
  const ParsedUrl u = url("tokn://t?" + c.query);
  EXPECT_EQ(arg_int_raw(kTokenKind, u, c.key), c.raw);
  EXPECT_EQ(arg_int(kTokenKind, u, c.key), c.value);
}
// count falls back to its default 7 when the value is empty, not a number or absent, while -3
// passes through without being clamped or refused. The 0 for badint and nodefault is the last
// fallback.
INSTANTIATE_TEST_SUITE_P(Cases, ArgInt,
                         testing::Values(IntCase{"count=12", "count", 12, 12},
                                         IntCase{"count=-3", "count", -3, -3},
                                         IntCase{"count=", "count", std::nullopt, 7},
                                         IntCase{"count=abc", "count", std::nullopt, 7},
                                         IntCase{"x=1", "count", std::nullopt, 7},
                                         IntCase{"badint=zz", "badint", std::nullopt, 0},
                                         IntCase{"x=1", "nodefault", std::nullopt, 0}));

// One query and key with the results expected from the two flag readers, which part ways on words
// they do not know.
struct FlagCase {
  std::string query;
  std::string key;
  bool or_false;
  bool flag;
};
class ArgFlag : public testing::TestWithParam<FlagCase> {};
TEST_P(ArgFlag, UnknownWordsDiffer) {
  const auto& c = GetParam();
  const ParsedUrl u = url("tokn://t?" + c.query);
  EXPECT_EQ(arg_flag_or_false(kTokenKind, u, c.key), c.or_false);
  EXPECT_EQ(arg_flag(kTokenKind, u, c.key), c.flag);
}
// An absent key takes the record's default in both readers: true for on, false for off. For
// "maybe" or an empty value arg_flag_or_false gives false, while arg_flag returns the default,
// hence true for on=maybe but false for off=maybe.
INSTANTIATE_TEST_SUITE_P(Cases, ArgFlag,
                         testing::Values(FlagCase{"x=1", "on", true, true},
                                         FlagCase{"on=no", "on", false, false},
                                         FlagCase{"on=maybe", "on", false, true},
                                         FlagCase{"on=", "on", false, true},
                                         FlagCase{"off=yes", "off", true, true},
                                         FlagCase{"off=maybe", "off", false, false},
                                         FlagCase{"x=1", "absent", false, false}));

TEST(JsonReaders, TruthinessTextsAndIntegers) {
  using nlohmann::json;
  // Emptiness and zero decide, not type: the text "0" is true because it is not empty, and an
  // array holding 0 is true because it has an element, while 0.0 and null are false.
  const std::vector<std::pair<json, bool>> truthy = {
      {json(), false},        {json(false), false},     {json(true), true},
      {json(0), false},       {json(0.0), false},       {json(-0.5), true},
      {json(3u), true},       {json(""), false},        {json("0"), true},
      {json::array(), false}, {json::array({0}), true}, {json::object(), false},
      {json{{"a", 1}}, true}};
  for (const auto& [value, expected] : truthy)
    EXPECT_EQ(json_truthy(value), expected) << value.dump();

  EXPECT_EQ(json_text_if_truthy(json("abc")), "abc");
  EXPECT_EQ(json_text_if_truthy(json(12)), "12");
  EXPECT_EQ(json_text_if_truthy(json(1.5)), "1.5");
  EXPECT_EQ(json_text_if_truthy(json(true)), "true");
  // No text comes back for a value that is not truthy, nor for an array or object, even a filled
  // one.
  EXPECT_EQ(json_text_if_truthy(json(0)), std::nullopt);
  EXPECT_EQ(json_text_if_truthy(json::array({1})), std::nullopt);
  EXPECT_EQ(json_text_if_truthy(json{{"a", 1}}), std::nullopt);

  // A text has to be a whole integer, so "42" converts and "4.2" does not. A floating-point number
  // is cut toward zero instead: 3.9 gives 3 and -3.9 gives -3.
  EXPECT_EQ(json_to_int(json("42")), 42);
  EXPECT_EQ(json_to_int(json(3.9)), 3);
  EXPECT_EQ(json_to_int(json(-3.9)), -3);
  EXPECT_EQ(json_to_int(json(-7)), -7);
  EXPECT_EQ(json_to_int(json(true)), std::nullopt);
  EXPECT_EQ(json_to_int(json("4.2")), std::nullopt);
  // Numbers too large for a signed 64-bit integer are refused rather than clamped or wrapped;
  // 18446744073709551615 is the largest unsigned 64-bit value.
  EXPECT_EQ(json_to_int(json(1e300)), std::nullopt);
  EXPECT_EQ(json_to_int(json(18446744073709551615ull)), std::nullopt);
  EXPECT_EQ(json_to_int(json()), std::nullopt);
}

// Texts on which JSON writers can differ: non-ASCII letters, a tab, a quote, a control byte, and
// in the aliases a backslash and a slash.
constexpr std::string_view kOddValues[] = {"caf\xC3\xA9", "tab\there", "q\"uote", "\x01"};
constexpr std::string_view kOddAliases[] = {"b\\s", "/slash"};
// The first row fills every field that python_record writes, with min above max because only the
// writing is tested. The others check that an empty name is dropped and that a min of 0 is kept.
constexpr ArgSpec kOddSpecs[] = {
    {.key = "k\xE2\x82\xAC",
     .name = "Name \xF0\x9F\x94\x94 <&>",
     .type = ArgType::Choice,
     .default_value = "d",
     .values = kOddValues,
     .min = 0,
     .max = -5,
     .required = true,
     .secret = true,
     .aliases = kOddAliases,
     .sets = kOddValues,
     .delim = ", ",
     .pattern = "^[A-Z0-9_-]+$",
     .prefix = ":",
     .group = kOddAliases,
     .note = "line\nbreak\x7f",
     .inferred = true,
     .ignored = true},
    {.key = "plain", .name = "", .type = ArgType::Email},
    {.key = "zero", .type = ArgType::Float, .min = 0},
};

// The record's fields as a Python dict literal, texts hex-encoded so that no escaping of ours
// takes part; Python applies the omission rule and writes the bytes.
std::string python_record(const ArgSpec& s) {
  // For example "k" becomes bytes.fromhex('6b').decode(). That decode reads UTF-8, so every text
  // in the records has to be valid UTF-8.
  const auto text = [](std::string_view v) {
    return "bytes.fromhex('" + hex_lower(v) + "').decode()";
  };
  // The trailing comma is legal in a Python list, and no values give [], which the omission rule
  // then drops.
  const auto list = [&](TextList values) {
    std::string out = "[";
    for (const auto v : values) out += text(v) + ",";
    return out + "]";
  };
  // None stands for an absent bound, which keeps it apart from a bound of 0.
  const auto num = [](const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("None");
  };
  const auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
  return "{'key':" + text(s.key) + ",'name':" + text(s.name) +
         ",'type':" + text(arg_type_name(s.type)) + ",'default':" + text(s.default_value) +
         ",'values':" + list(s.values) + ",'min':" + num(s.min) + ",'max':" + num(s.max) +
         ",'required':" + flag(s.required) + ",'secret':" + flag(s.secret) +
         ",'aliases':" + list(s.aliases) + ",'sets':" + list(s.sets) + ",'delim':" + text(s.delim) +
         ",'pattern':" + text(s.pattern) + ",'prefix':" + text(s.prefix) +
         ",'group':" + list(s.group) + ",'note':" + text(s.note) +
         ",'inferred':" + flag(s.inferred) + ",'ignored':" + flag(s.ignored) + "}";
}

// Runs a Python program and returns its standard output. The text goes through a temporary file,
// so it needs no shell quoting and is not bound by the length limit of a command line.
std::string run_python(const std::string& program) {
  // A writable array, since mkstemp replaces the X characters in place with the name it picked.
  char path[] = "/tmp/tidewing-argspec-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
  close(fd);
  FILE* pipe = popen((std::string(test::kPython) + " " + path).c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads until the child closes its output; appending by length keeps zero bytes. If popen
  // failed, the loop is skipped and the empty result makes the caller's comparison fail.
  while (pipe) {
    const std::size_t n = fread(buf, 1, sizeof buf, pipe);
    if (n == 0) break;
    out.append(buf, n);
  }
  // pclose waits for the child and returns its status, which is nonzero when Python ended with an
  // exception. The file may be removed only after that, because the child has to open it first.
  if (pipe) {
    EXPECT_EQ(pclose(pipe), 0);
  }
  unlink(path);
  return out;
}

TEST(ArgSpecJson, BytesEqualPythonsSortedCompactDump) {
  // The tables as the program reads them, and the odd rows.
  std::vector<ArgSpec> specs(COMMON_URL_PARAMS.begin(), COMMON_URL_PARAMS.end());
  specs.insert(specs.end(), std::begin(kOddSpecs), std::end(kOddSpecs));
  for (const ArgSpec& s : test::kTokenParams) specs.push_back(s);
  std::string program = "import json,sys\nrecords=[\n";
  for (const ArgSpec& s : specs) program += python_record(s) + ",\n";
  // "v is not False" tests identity on purpose: 0 equals False in Python, so a plain != would also
  // drop a min of 0. Writing encoded bytes to stdout.buffer keeps the locale's encoding out of the
  // result.
  program +=
      "]\nfor r in records:\n"
      "  r={k:v for k,v in r.items() if v is not None and v is not False and v!='' and v!=[]}\n"
      "  sys.stdout.buffer.write(json.dumps(r,sort_keys=True,separators=(',',':'),"
      "ensure_ascii=False).encode()+b'\\n')\n";
  // Both sides go through specs in the same order and end each record with a newline, so the
  // outputs can be compared as one text.
  std::string ours;
  for (const ArgSpec& s : specs) ours += arg_spec_json(s).dump() + "\n";
  EXPECT_EQ(ours, run_python(program));
}

TEST(ArgSpecJson, OmitsWhatDoesNotCount) {
  // min is present even though it is 0, and type is written even though the record does not set
  // it.
  const ArgSpec plain{.key = "k", .min = 0};
  EXPECT_EQ(arg_spec_json(plain).dump(), R"({"key":"k","min":0,"type":"string"})");
  // Index 12 is password in the order that KeysInOrder fixes, so a parameter added before it
  // shifts this row.
  EXPECT_EQ(
      arg_spec_json(COMMON_URL_PARAMS[12]).dump(),
      R"({"aliases":["pass"],"key":"password","name":"Password; replaces the one in the URL","secret":true,"type":"string"})");
}

TEST(CommonUrlParams, KeysInOrder) {
  // Joining the keys with spaces lets one comparison fix their names, order and number.
  std::string keys;
  for (const ArgSpec& s : COMMON_URL_PARAMS) keys += std::string(s.key) + " ";
  EXPECT_EQ(keys,
            "format overflow verify redirect cto rto retry wait store tag tz user password port "
            "optional emojis ");
  for (const ArgSpec& s : COMMON_URL_PARAMS) {
    EXPECT_FALSE(s.required) << s.key;
    EXPECT_FALSE(s.inferred) << s.key;
  }
}

// The order matters: the schema tokn is looked up in kHostKind first, so its host is shown, while
// tokns belongs to kTokenKind, where the same position holds a token.
const ServiceDetails* const kTable[] = {&test::kHostKind, &kTokenKind};

struct RedactCase {
  std::string url;
  std::string expected;
};
class Redact : public testing::TestWithParam<RedactCase> {};
TEST_P(Redact, ShowsOnlySchemaAndHost) {
  EXPECT_EQ(redact_url_in(kTable, GetParam().url), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Redact,
    testing::Values(RedactCase{"no scheme here", "<url>"}, RedactCase{"", "<url>"},
                    RedactCase{"zzz://", "zzz:///..."},
                    RedactCase{"zzz://user:pw@host:1/path?q=1", "zzz://host:1/..."},
                    RedactCase{"zzz://a@b@c@real.host/x", "zzz://real.host/..."},
                    RedactCase{"zzz://host?token=abc", "zzz://host/..."},
                    // tokn is hostkind's first (id order); its host position holds no secret.
                    RedactCase{"tokn://secret-token/abc", "tokn://secret-token/..."},
                    RedactCase{"TOKNS://secret-token/abc", "TOKNS://***/..."},
                    RedactCase{"tokns://u:p@secret-token?x", "tokns://***/..."},
                    RedactCase{"hostks://u:p@box.example:8443/tok",
                               "hostks://box.example:8443/..."},
                    RedactCase{"a://b://c", "a://b:/..."},
                    // Host names and IP addresses with a numeric port are shown ...
                    RedactCase{"zzz://127.0.0.1:65535/x", "zzz://127.0.0.1:65535/..."},
                    RedactCase{"zzz://[::1]:8080/x", "zzz://[::1]:8080/..."},
                    RedactCase{"zzz://[2001:db8::1]", "zzz://[2001:db8::1]/..."},
                    RedactCase{"zzz://my_box.xn--bcher-kva.example./",
                               "zzz://my_box.xn--bcher-kva.example./..."},
                    RedactCase{"zzz://${HOST}:${PORT}/x", "zzz://${HOST}:${PORT}/..."},
                    // ... anything else may be a secret where a host belongs.
                    RedactCase{"telegram://123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/12345",
                               "telegram://***/..."},
                    RedactCase{"mailtos://alerts:pa/ss@example.com", "mailtos://***/..."},
                    RedactCase{"zzz://host:65536/", "zzz://***/..."},
                    RedactCase{"zzz://host:1:2/", "zzz://***/..."},
                    RedactCase{"zzz://pa%2Fss/", "zzz://***/..."},
                    RedactCase{"zzz://a..b/", "zzz://***/..."},
                    RedactCase{"zzz://" + std::string(64, 'a') + ".example/", "zzz://***/..."},
                    RedactCase{"zzz://[::1]x/", "zzz://***/..."},
                    RedactCase{"zzz://[fe80::1%25eth0]/", "zzz://***/..."},
                    RedactCase{"zzz://[not:an:address]/", "zzz://***/..."},
                    RedactCase{"zzz://${HOST/", "zzz://***/..."}));

TEST(Redact, UsesTheBuiltTable) {
  EXPECT_EQ(redact_url("https://u:p@example.net/x"), "https://example.net/...");
  EXPECT_EQ(redact_url("bad"), "<url>");
  // A webhook written as the user part ("word/word@host") is not read as the host.
  EXPECT_EQ(redact_url("rocket://hookid/hooktoken@chat.example.com/@alice"),
            "rocket://chat.example.com/...");
  // An ordinary login before the host is dropped in the same way, with no slash inside the user
  // part.
  EXPECT_EQ(redact_url("rocket://bob:pw@chat.example.com/@alice"), "rocket://chat.example.com/...");
  EXPECT_EQ(redact_url("rocket://chat.example.com/room/@alice?webhook=a%2Fb"),
            "rocket://chat.example.com/...");
  EXPECT_EQ(redact_url("rocket://chat.example.com/@alice?webhook=a%2Fb"),
            "rocket://chat.example.com/...");
  // Cut at the first slash, this would leave bot:hookid as host and port; the result has to be the
  // host after the @.
  EXPECT_EQ(redact_url("rocket://bot:hookid/hooktoken@chat.example.com"),
            "rocket://chat.example.com/...");
  // Hosts with a dot or a numeric port stay what they are; so do kinds without a webhook user part.
  EXPECT_EQ(redact_url("rocket://localhost:3000/x@y"), "rocket://localhost:3000/...");
  EXPECT_EQ(redact_url("json://example.com/a@b"), "json://example.com/...");
}

}  // namespace args_test
}  // namespace tidewing
