// `${NAME}` templates: declarations, values, tokens in URLs, and entries in template form that
// the core resolves when a notification is sent.
#include <gtest/gtest.h>

#include <memory>

#include "base/log.hpp"
#include "config/loader.hpp"
#include "config/template.hpp"
#include "config/yaml/load.hpp"
#include "config/yaml_doc.hpp"
#include "fake_platform.hpp"

namespace template_test {

namespace cfg = tidewing::config;
namespace twlog = tidewing::log;

namespace {

// A parse failure is recorded by EXPECT_TRUE, which lets the test go on, so the helper must still
// return something. The default-constructed value keeps the caller from dereferencing an empty
// result.
cfg::YamlValue yaml(std::string_view text) {
  auto v = cfg::load_yaml_single(text);
  EXPECT_TRUE(v.has_value());
  return v ? *v : cfg::YamlValue();
}

std::string decls_text(const std::vector<cfg::TemplateDecl>& decls) {
  std::string out;
  for (const auto& d : decls) out += d.name + "=" + d.default_value.value_or("<none>") + ";";
  return out;
}

// Names are lowercased before they are compared, so "Host" and "HOST" collide as 'host', and A_1
// is listed as a_1. Defaults become text: 8080 stays "8080", while true becomes "yes". A null
// default counts as no default. The long name has 33 letters and is refused.
TEST(Templates, Declarations) {
  struct Case {
    const char* yaml;
    const char* result;  // declarations, or the error message
  } cases[] = {
      {"[host, {port: 8080, tls: true}]", "host=<none>;port=8080;tls=yes;"},
      {"{A_1: ~, b: 1.5, c: x}", "a_1=<none>;b=1.5;c=x;"},
      {"{Host: a, HOST: b}", "Template variable 'host' is declared more than once."},
      {"{my-name: x}", "Invalid template variable name 'my-name'."},
      {"{abcdefghijabcdefghijabcdefghijabc: x}",
       "Invalid template variable name 'abcdefghijabcdefghijabcdefghijabc'."},
      {"{1: x}", "Invalid template variable name 1."},
      {"plain", "The template section must be a list or a mapping."},
      {"[[a]]", "Invalid template declaration entry."},
      {"{a: [1]}", "Template variable 'a' must be text."},
      {"{a: \"x\\ty\"}", "Template variable 'a' contains a control character."},
  };
  for (const auto& c : cases) {
    auto decls = cfg::read_template_section(yaml(c.yaml));
    // Success and failure share one expected column: a parsed list is rendered by decls_text, a
    // failure gives its message. A row that fails when it should parse therefore shows the message
    // in the mismatch.
    EXPECT_EQ(decls ? decls_text(*decls) : decls.error().message, c.result) << c.yaml;
  }
}

// The limit is inclusive: 1024 characters pass and 1025 fail. In the replace() row one "x" gives
// way to a two-byte character, so the value is 1025 bytes long but still 1024 characters, and
// passes. The control-character rule also covers DEL and the Unicode line separator, not just
// bytes below 0x20.
TEST(Templates, ValueRules) {
  struct Case {
    std::string value;
    std::optional<std::string> error;
  } cases[] = {
      {std::string(1024, 'x'), std::nullopt},
      {std::string(1025, 'x'), "Template variable 'v' exceeds 1024 characters."},
      {std::string(1024, 'x').replace(0, 1, "\xc3\xa9"), std::nullopt},  // counted in characters
      {"caf\xc3\xa9", std::nullopt},
      {"a\tb", "Template variable 'v' contains a control character."},
      {"a\x7f", "Template variable 'v' contains a control character."},
      {"a\xe2\x80\xa8", "Template variable 'v' contains a control character."},
  };
  for (const auto& c : cases) {
    auto checked = cfg::validate_template_value("v", c.value);
    // An accepted value is mapped to nullopt and a refused one to its message, so one comparison
    // covers both kinds of row.
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().message), c.error);
  }
}

TEST(Templates, TokensInUrls) {
  // The first argument is fixed to make the tokens predictable. A token is "a", this text, "t",
  // the position of the declaration and "z", so host becomes "a" + "a0123456789abcdef" + "t0z" and
  // port ends in "t1z".
  cfg::TemplateSet set("a0123456789abcdef", {{"host", std::nullopt}, {"port", "80"}});
  // Lookup ignores case, so ${HOST} and ${host} give the same token. ${other} is not declared and
  // stays in the URL as written.
  std::string url = cfg::expand_url_template(set, "json://${HOST}/${other}?p=${Port}&q=${host}");
  EXPECT_EQ(
      url, "json://aa0123456789abcdeft0z/${other}?p=aa0123456789abcdeft1z&q=aa0123456789abcdeft0z");
  EXPECT_EQ(set.used_names(), (std::vector<std::string>{"host", "port"}));
  // Tokens are shown as uppercase placeholders whatever the spelling was, so ${Port} comes back as
  // ${PORT}. Without a set, the next check gets the URL back with its tokens.
  EXPECT_EQ(cfg::display_tokens(&set, url), "json://${HOST}/${other}?p=${PORT}&q=${HOST}");
  EXPECT_EQ(cfg::display_tokens(nullptr, url), url);
  EXPECT_EQ(cfg::token_name(set, "aa0123456789abcdeft1z"), "port");
  // Only positions 0 and 1 are declared, so position 2 names nothing. The next check changes just
  // the first letter, which is enough for the text not to be a token.
  EXPECT_EQ(cfg::token_name(set, "aa0123456789abcdeft2z"), std::nullopt);
  EXPECT_EQ(cfg::token_name(set, "xa0123456789abcdeft0z"), std::nullopt);
  // Only host is given a value, so the token of port stays in the result instead of being blanked.
  EXPECT_EQ(cfg::substitute_tokens(set, url, {{"host", "h"}}),
            "json://h/${other}?p=aa0123456789abcdeft1z&q=h");
  EXPECT_TRUE(cfg::schema_has_placeholder("${X}://a"));
  // Only the part before "://" counts as the schema; a placeholder in the host is allowed.
  EXPECT_FALSE(cfg::schema_has_placeholder("json://${X}"));
  // Without "://" the text is not treated as a URL, and even the declared ${host} is left alone.
  EXPECT_EQ(cfg::expand_url_template(set, "no schema ${host}"), "no schema ${host}");
  std::vector<std::string> names;
  // Names are collected from values at any depth shown here, lowercased and listed once, in the
  // order they are found. ${K} is missing from the result because it stands in a mapping key.
  cfg::collect_placeholder_names(yaml("{a: '${X} ${y}', b: ['${X}', '${Z}'], '${K}': 1}"), names);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z"}));
}

// A given value wins over the environment, and the environment over the default of the
// declaration. Given names ignore case, values are trimmed, the last of two values for one name
// counts, and undeclared names are ignored. A value of blanks only is no value, so host, which has
// no default, then fails.
TEST(Templates, Resolution) {
  std::vector<cfg::TemplateDecl> decls = {{"host", std::nullopt}, {"port", "8080"}};
  struct Case {
    // The members are the given values, the switch that permits the environment, and a map that
    // stands in for the environment. With the switch off, BELLCRY_TEMPLATE_HOST is ignored even
    // though the map holds it.
    cfg::TemplateValues values;
    std::string result;  // "name=value;" or the error
  } cases[] = {
      {{{{"HOST", " h "}}, true, std::map<std::string, std::string>{}}, "host=h;port=8080;"},
      {{{{"host", "a"}, {"host", "b"}, {"port", "1"}}, true, {}}, "host=b;port=1;"},
      {{{{"undeclared", "x"}},
        true,
        std::map<std::string, std::string>{{"BELLCRY_TEMPLATE_HOST", " x "}}},
       "host=x;port=8080;"},
      {{{}, true, std::map<std::string, std::string>{{"BELLCRY_TEMPLATE_HOST", "   "}}},
       "No value available for template variable 'host'"},
      {{{}, true, std::map<std::string, std::string>{}},
       "No value available for template variable 'host'"},
      {{{}, false, std::map<std::string, std::string>{{"BELLCRY_TEMPLATE_HOST", "x"}}},
       "No value available for template variable 'host'"},
      {{{{"host", "a\nb"}}, true, {}}, "Template variable 'host' contains a control character."},
  };
  for (const auto& c : cases) {
    auto table = cfg::resolve_template_values(c.values, decls, nullptr, *tidewing::system_env());
    std::string text;
    if (table) {
      for (const auto& [k, v] : *table) text += k + "=" + v + ";";
    } else {
      text = table.error().message;
    }
    EXPECT_EQ(text, c.result);
  }
}

// A refused entry costs one message and is left out of the document. Placeholders in schemas are
// refused in both the string and the mapping form of an entry. In tags the mere form is refused:
// ${Q} is not declared, yet it gives the same message as the declared ${T}.
TEST(Templates, DocumentRules) {
  cfg::LoaderSettings s;
  s.custom_services = tidewing::test::test_services();
  struct Case {
    const char* yaml;
    std::vector<std::string> messages;
    std::size_t entries;
  } cases[] = {
      {"template: [host]\nurls: ['${HOST}://x']",
       {"Template variables are not permitted in URL schemas (YAML entry #1)"},
       0},
      {"template: [host]\nurls: [{'${HOST}://x': {}}]",
       {"Template variables are not permitted in URL schemas (YAML entry #1)"},
       0},
      {"template: [t]\nurls: [{json://h: {tag: '${T}'}}]",
       {"Template variables are not permitted in tag/tags (YAML entry #1, item #1)"},
       0},
      {"template: [t]\nurls: [{json://h: {tag: 'x${Q}'}}]",
       {"Template variables are not permitted in tag/tags (YAML entry #1, item #1)"},
       0},
      {"template: [frag]\nurls: ['json://h/p#${FRAG}']",
       {"Template variable 'frag' can not be used at this position for json://, entry #1"},
       0},
      {"template: [host]\nurls: ['json://${HOST}/x']", {}, 1},
  };
  for (const auto& c : cases) {
    auto doc = cfg::read_yaml_document(c.yaml, s);
    EXPECT_EQ(doc.messages, c.messages) << c.yaml;
    EXPECT_EQ(doc.entries.size(), c.entries) << c.yaml;
  }
  // with templates off, placeholders are plain text of the URL
  s.allow_templates = false;
  // The template section is still in the document, but it yields no template set and the
  // placeholder keeps its spelling.
  auto off = cfg::read_yaml_document("template: [host]\nurls: ['json://h/${HOST}']", s);
  // This must be an ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(off.entries.size(), 1u);
  EXPECT_EQ(off.entries[0].url, "json://h/${HOST}");
  EXPECT_EQ(off.templates, nullptr);
}

// Loading keeps a URL with placeholders as a ConfigEntry and builds a Target only for the plain
// URL. The entry turns into a target later, when target_from_config_entry receives the values.
TEST(Templates, EntriesResolveWhenSent) {
  auto platform = std::make_shared<tidewing::test::ConfigPlatform>();
  cfg::LoaderSettings s;
  s.custom_services = tidewing::test::test_services();
  const std::string text =
      "template:\n  - host\n  - port: 8080\nurls:\n"
      "  - probe://${HOST}:${PORT}/path/${HOST}?to=${Host}&+X-Key=${port}:\n      tag: t\n"
      "  - probe://plain\n";
  auto loaded =
      tidewing::run_sync(cfg::load_config_text(text, platform, s, cfg::ConfigFormat::Yaml));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->messages.empty());
  ASSERT_EQ(loaded->targets.size(), 2u);
  const auto* entry = std::get_if<tidewing::ConfigEntry>(&loaded->targets[0]);
  ASSERT_NE(entry, nullptr);
  // The URL spells the variables ${HOST}, ${Host}, ${PORT} and ${port}; each variable is listed
  // once, in lowercase.
  EXPECT_EQ(entry->template_names, (std::vector<std::string>{"host", "port"}));
  ASSERT_EQ(entry->tags.size(), 1u);
  EXPECT_EQ(entry->tags[0].tag, "t");
  EXPECT_TRUE(std::holds_alternative<tidewing::Target>(loaded->targets[1]));

  // Only host is passed. The port checked below, 8080, comes from the default in the template
  // section.
  auto target = tidewing::target_from_config_entry(*entry, {{"host", "example.net"}});
  ASSERT_TRUE(target.has_value()) << target.error().display();
  // A cast to a reference throws std::bad_cast if the entry resolved to another kind of service,
  // so the checks below cannot run on the wrong type.
  const auto& service = dynamic_cast<const tidewing::CustomService&>(*target->service);
  EXPECT_EQ(service.url().host, "example.net");
  EXPECT_EQ(service.url().port, 8080);
  EXPECT_EQ(service.url().fullpath, "/path/example.net");
  EXPECT_EQ(tidewing::query_value(service.url(), "to"), "example.net");
  EXPECT_EQ(target->tag_names, std::vector<std::string>{"t"});

  // The port still has its default, so the missing host alone makes the entry fail.
  auto missing = tidewing::target_from_config_entry(*entry, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(
      missing.error().display().find("template variable 'host' is not available; entry skipped"),
      std::string::npos)
      << missing.error().display();
}

}  // namespace

}  // namespace template_test
