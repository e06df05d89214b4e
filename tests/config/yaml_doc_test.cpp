// YAML configuration documents: entry-key forms, URL parts, options, tags, assets, versions.
#include <gtest/gtest.h>

#include <memory>

#include "base/log.hpp"
#include "config/yaml_doc.hpp"
#include "fake_platform.hpp"

namespace yaml_doc_test {

namespace cfg = tidewing::config;
namespace twlog = tidewing::log;

namespace {

// Returns fresh settings for each call, so a document cannot influence the next one through them.
cfg::LoaderSettings settings() {
  cfg::LoaderSettings s;
  s.custom_services = tidewing::test::test_services();
  return s;
}

// Writes each entry as "url [tags] position;", so one string comparison covers content, tag order
// and numbering.
std::string entries_of(const cfg::ConfigDocument& doc) {
  std::string out;
  for (const auto& e : doc.entries) {
    out += e.url + " [";
    for (std::size_t i = 0; i < e.tags.size(); ++i) out += (i ? "," : "") + e.tags[i];
    out += "] " + e.position + ";";
  }
  return out;
}

// The messages default to an empty list, which is compared too: a row without messages asserts
// that the reader reported nothing.
struct DocCase {
  const char* yaml;
  const char* entries;
  std::vector<std::string> messages = {};
};

// Options are folded into the URL as query parts. Headers get the prefix "+", params "-" and
// payload ":", so payload {k: [1, 2]} becomes ":k=1%2C2". A null option is left out, and false is
// written as "no". An option replaces what the URL already says: headers {A: 9} removes "+A=1" and
// appends "+A=9", and user and pass displace both the login and the user and password query parts.
TEST(YamlDocument, EntryKeyForms) {
  const DocCase cases[] = {
      // plain strings and the mapping forms of an entry's options
      {"urls: [json://a, 5]", "json://a [] YAML entry #1, item #1;", {"Unsupported YAML entry #2"}},
      {"urls:\n  - json://host:\n      +X-Token: abc\n",
       "json://host?+X-Token=abc [] YAML entry #1, item #1;"},
      {"urls:\n  - json://host:\n      headers: {X-Token: abc}\n",
       "json://host?+X-Token=abc [] YAML entry #1, item #1;"},
      {"urls:\n  - json://host:\n      params: {a b: c&d}\n      payload: {k: [1, 2]}\n",
       "json://host?-a%20b=c%26d&:k=1%2C2 [] YAML entry #1, item #1;"},
      {"urls:\n  - json://host:\n      retry: 3\n      verify: false\n      to: [a, b]\n      xx: "
       "~\n",
       "json://host?retry=3&verify=no&to=a%2Cb [] YAML entry #1, item #1;"},
      {"urls:\n  - json://:\n      host: h/x\n      user: a:b\n      password: p\n      port: "
       "8080\n"
       "      tag: x, y\n",
       "json://a%3Ab:p@hx:8080 [x,y] YAML entry #1, item #1;"},
      {"urls:\n  - json://u:old@h/p?user=z&keep=1&password=q:\n      user: v w\n      pass: s\n",
       "json://v%20w:s@h/p?keep=1 [] YAML entry #1, item #1;"},
      {"urls:\n  - json://h:\n      pass: x\n      password: y\n",
       "json://:y@h [] YAML entry #1, item #1;"},
      {"urls:\n  - json://h:\n      password: ~\n      pass: x\n",
       "json://:x@h [] YAML entry #1, item #1;"},
      {"urls:\n  - json://h?+A=1&-B=2&c=3:\n      headers: {A: 9}\n",
       "json://h?-B=2&c=3&+A=9 [] YAML entry #1, item #1;"},
      {"urls:\n  - json://h:\n      - to: a\n      - to: b\n        tag: t\n      - 7\n      - "
       "{}\n",
       "json://h?to=a [] YAML entry #1, item #1;json://h?to=b [t] YAML entry #1, item #2;"
       "json://h [] YAML entry #1, item #3;"},
      {"urls:\n  - json://h:\n    to: base\n    fmt: x\n  - xml://g:\n      schema: json\n      "
       "asset: {}\n",
       "json://h?to=base&fmt=x [] YAML entry #1, item #1;xml://g [] YAML entry #2, item #1;"},
      {"urls:\n  - json://h:\n      x: 1\n      nested: {a: 1}\n",
       "json://h [] YAML entry #1, item #1;",
       {"Ignoring invalid token (x) found in YAML configuration",
        "The json:// nested keyword can only be defined from within a URL; ignoring it."}},
      // entry problems
      {"urls: [not a url, 'foo://x', {nourl: 1}, {'foo://': {a: b}}]",
       "",
       {"Invalid URL, entry #1", "Unparseable URL, entry #2", "Unsupported URL, entry #3",
        "An invalid schema (foo) in YAML configuration entry #4, item #1"}},
      {"urls:\n  - json://a:\n      tag: 1:urgent:2\n  - json://b:\n      tag: urgent\n",
       "json://b [urgent] YAML entry #2, item #1;",
       {"You can not specify a retry count as part of a service tag (YAML entry #1, item #1)"}},
      // document tags and groups
      {"tags: team\nurls: [json://a, {json://b: {tag: x}}]",
       "json://a [team] YAML entry #1, item #1;json://b [x,team] YAML entry #2, item #1;"},
      {"groups: {g: [x]}\nurls: [{json://a: {tag: x}}, json://b]",
       "json://a [x,g] YAML entry #1, item #1;json://b [] YAML entry #2, item #1;"},
      // entry tags before document tags, each once
      {"tags: [c, a, b]\nurls: [{json://a: {tag: [b, d, b]}}]",
       "json://a [b,d,a,c] YAML entry #1, item #1;"},
      // not a configuration at all
      {"", ""},
      {"urls: []", ""},
      {"urls: json://a", ""},
      {"version: 1.0\nurls: [json://a]", "json://a [] YAML entry #1, item #1;"},
  };
  for (const auto& c : cases) {
    auto doc = cfg::read_yaml_document(c.yaml, settings());
    // Entries and messages are checked for every row, because a bad entry must not keep its
    // neighbours from loading.
    EXPECT_EQ(entries_of(doc), c.entries) << c.yaml;
    EXPECT_EQ(doc.messages, c.messages) << c.yaml;
  }
}

// The bounds on tag groups hold for YAML too: a key naming many groups, a chain whose last
// member tags many entries, and document tags given to many entries.
TEST(YamlDocument, GroupBounds) {
  // The 400 names in one key, each with the same 400 members, make 160000 memberships, more than
  // the 131072 allowed. One entry is enough for this case, since the groups alone exceed the
  // bound.
  std::string names;
  for (int i = 0; i < 400; ++i) names += fmt::format("{}n{}", i ? ", " : "", i);
  std::string members;
  for (int i = 0; i < 400; ++i) members += fmt::format("{}m{}", i ? ", " : "", i);
  std::string chain;
  // Group g0 holds g1, g1 holds g2, and so on up to g299, which holds g300. An entry tagged g300
  // thus belongs to all 300 groups. The groups hold at most 300 * 301 / 2 = 45150 members when
  // fully expanded, so the first bound is not reached.
  for (int i = 0; i < 300; ++i) chain += fmt::format("{}g{}: g{}", i ? ", " : "", i, i + 1);
  std::string doc_tags;
  for (int i = 0; i < 300; ++i) doc_tags += fmt::format("{}t{}", i ? ", " : "", i);
  // Each of the 300 entries carries g300. Through the chain, or through the 300 document tags,
  // this adds 300 * 300 = 90000 tags, over the limit of 65536.
  std::string entries;
  for (int i = 0; i < 300; ++i)
    entries += fmt::format("{}{{json://a/{}: {{tag: g300}}}}", i ? ", " : "", i);
  const struct {
    std::string yaml;
    std::string message;
  } cases[] = {
      // an explicit key: an implicit one is at most 1024 characters long
      {"groups:\n  ? '" + names + "'\n  : [" + members + "]\nurls: [{json://a: {tag: m1}}]",
       "The tag groups hold more than 131072 members; the configuration is not loaded"},
      {"groups: {" + chain + "}\nurls: [" + entries + "]",
       "The tag groups and document tags give the entries more than 65536 tags; the "
       "configuration is not loaded"},
      {"tags: [" + doc_tags + "]\nurls: [" + entries + "]",
       "The tag groups and document tags give the entries more than 65536 tags; the "
       "configuration is not loaded"},
  };
  for (const auto& c : cases) {
    auto doc = cfg::read_yaml_document(c.yaml, settings());
    // Exceeding a bound drops the whole document instead of cutting it off at the limit, and the
    // message is the only thing left.
    EXPECT_TRUE(doc.entries.empty());
    EXPECT_EQ(doc.messages, std::vector<std::string>{c.message});
  }
}

// These problems concern the document as a whole, so they go to the error log. The version must be
// a number: '1' in quotes is refused although it prints the same, while the earlier test accepts
// 1.0.
TEST(YamlDocument, WholeDocumentFailuresAreLogged) {
  struct Case {
    const char* yaml;
    const char* log;  // empty: no error line
  } cases[] = {
      {"", ""},
      {"version: 2\nurls: [json://a]", "Invalid YAML version specified 2."},
      {"version: '1'\nurls: [json://a]", "Invalid YAML version specified 1."},
      {"- json://a", "Invalid YAML based configuration specified."},
      {"urls: [json://a",
       "Invalid YAML data specified: line 2: while parsing a flow sequence: did not find expected "
       "',' or ']'"},
      {"template: plain\nurls: [json://a]",
       "Invalid YAML template section. The template section must be a list or a mapping."},
      {"template: {my-name: x}\nurls: [json://a]",
       "Invalid YAML template section. Invalid template variable name 'my-name'."},
      {"template: {Host: a, HOST: b}\nurls: [json://a]",
       "Invalid YAML template section. Template variable 'host' is declared more than once."},
      {"template: [[x]]\nurls: [json://a]",
       "Invalid YAML template section. Invalid template declaration entry."},
  };
  for (const auto& c : cases) {
    // Each case gets its own sink, so the comparison sees only the errors of this document.
    auto sink = std::make_shared<twlog::CapturingSink>();
    twlog::ScopedSink scope(sink);
    auto doc = cfg::read_yaml_document(c.yaml, settings());
    EXPECT_TRUE(doc.entries.empty()) << c.yaml;
    std::vector<std::string> expected;
    // For an empty log text the expected list stays empty, so the check then demands that no error
    // was logged at all.
    if (*c.log) expected.push_back(c.log);
    EXPECT_EQ(sink->messages(twlog::Level::Error), expected) << c.yaml;
  }
}

// The timezone comes first in the settings although tz is the fifth key; the others follow in
// document order. Values are converted according to their key: text is trimmed, "yes" becomes true
// for async_mode, and a null theme becomes empty text. "lang" adds neither a setting nor a
// message.
TEST(YamlDocument, Asset) {
  auto doc = cfg::read_yaml_document(
      "asset: {app_id: ' My App ', async_mode: \"yes\", _private: 1, colour: red, tz: "
      "\"Europe/Berlin\", theme: ~, pgp_autogen: 5, app_url: [x], lang: de}\nurls: [json://a]\n",
      settings());
  // The indexed checks below need exactly these four settings, so a different count stops the test
  // here.
  ASSERT_EQ(doc.asset_settings.size(), 4u);
  EXPECT_EQ(doc.asset_settings[0].key, "timezone");
  EXPECT_EQ(std::get<std::string>(doc.asset_settings[0].value), "Europe/Berlin");
  EXPECT_EQ(doc.asset_settings[1].key, "app_id");
  // std::get throws if the setting holds another type, so these lines check the type as well as
  // the value.
  EXPECT_EQ(std::get<std::string>(doc.asset_settings[1].value), "My App");
  EXPECT_EQ(doc.asset_settings[2].key, "async_mode");
  EXPECT_EQ(std::get<bool>(doc.asset_settings[2].value), true);
  EXPECT_EQ(doc.asset_settings[3].key, "theme");
  EXPECT_EQ(std::get<std::string>(doc.asset_settings[3].value), "");
  EXPECT_EQ(doc.messages,
            (std::vector<std::string>{
                "Ignored asset key \"_private\".", "Invalid asset key \"colour\".",
                "Invalid asset value to \"pgp_autogen\".", "Invalid asset value to \"app_url\"."}));

  // A bad "timezone" is reported even when a valid "tz" stands next to it. In the next case a list
  // in place of a name is refused, and the message shows it as ['x'].
  auto bad_zone =
      cfg::read_yaml_document("asset: {timezone: 'Mars/Olympus!', tz: UTC}", settings());
  EXPECT_EQ(bad_zone.messages,
            std::vector<std::string>{"Ignored invalid timezone \"Mars/Olympus!\""});
  auto list_zone = cfg::read_yaml_document("asset: {tz: [x]}", settings());
  EXPECT_EQ(list_zone.messages, std::vector<std::string>{"Ignored invalid timezone \"['x']\""});
  // The name is matched without regard to case and stored in its standard spelling.
  auto utc = cfg::read_yaml_document("asset: {tz: utc}", settings());
  ASSERT_EQ(utc.asset_settings.size(), 1u);
  EXPECT_EQ(std::get<std::string>(utc.asset_settings[0].value), "UTC");
}

// One string may name several files, separated by commas, semicolons or blanks. In a mapping the
// key is the file name, and the number 5 is skipped. The order of the document is kept. A single
// string works in place of a list.
TEST(YamlDocument, Includes) {
  auto doc = cfg::read_yaml_document(
      "include:\n  - 'https://a/x.yml, https://b/y.yml'\n  - {c.cfg: 1}\n  - 5\n  - d.cfg e.cfg\n",
      settings());
  EXPECT_EQ(doc.includes, (std::vector<std::string>{"https://a/x.yml", "https://b/y.yml", "c.cfg",
                                                    "d.cfg", "e.cfg"}));
  auto single = cfg::read_yaml_document("include: file:///a.cfg; file:///b.cfg", settings());
  EXPECT_EQ(single.includes, (std::vector<std::string>{"file:///a.cfg", "file:///b.cfg"}));
}

TEST(YamlDocument, TextForms) {
  using cfg::YamlValue;
  // The percent sign is not encoded, so text that already holds escapes is not encoded twice. The
  // backslash and the blank are.
  EXPECT_EQ(cfg::encode_url_part("a@b:c/d?e#f&g h\\i%"), "a%40b%3Ac%2Fd%3Fe%23f%26g%20h%5Ci%");
  EXPECT_EQ(cfg::yaml_value_to_url_text(YamlValue::boolean(true)), "yes");
  EXPECT_EQ(cfg::yaml_value_to_url_text(YamlValue::real(2.5)), "2.5");
  // Nested lists are flattened, while nulls and mappings are skipped, so four elements leave
  // "a,1".
  EXPECT_EQ(cfg::yaml_value_to_url_text(
                YamlValue::seq({YamlValue::str("a"), YamlValue::null(),
                                YamlValue::seq({YamlValue::integer(1)}), YamlValue::map({})})),
            "a,1");
  // A list with nothing usable counts as no value, just like null itself, and not as empty text.
  // That lets a caller omit the option instead of writing an empty one.
  EXPECT_EQ(cfg::yaml_value_to_url_text(YamlValue::seq({YamlValue::null()})), std::nullopt);
  EXPECT_EQ(cfg::yaml_value_to_url_text(YamlValue::null()), std::nullopt);
  EXPECT_EQ(cfg::url_entry_prefix("headers"), '+');
  EXPECT_EQ(cfg::url_entry_prefix("params"), '-');
  EXPECT_EQ(cfg::url_entry_prefix("payload"), ':');
  // Only the exact plural is known; "header" gets no prefix.
  EXPECT_EQ(cfg::url_entry_prefix("header"), std::nullopt);
}

}  // namespace

}  // namespace yaml_doc_test
