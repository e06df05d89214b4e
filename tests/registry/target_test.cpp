#include "core/target.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/digest.hpp"
#include "core/args.hpp"
#include "core/prepared.hpp"
#include "fake_env.hpp"
#include "support/paths.hpp"
#include "test_services.hpp"

namespace tidewing {
namespace target_test {

using namespace std::chrono_literals;

std::optional<std::string> hooks_native(std::string_view text) {
  constexpr std::string_view kPrefix = "https://hooks.example/mine/";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  return "mine://" + std::string(text.substr(kPrefix.size()));
}

std::optional<std::string> bare_native(std::string_view text) {
  if (!text.starts_with("https://bare.example/")) return std::nullopt;
  return std::string("nothing-here");  // no schema: the parser's own record is used
}

struct Fixture {
  std::shared_ptr<const ServiceDetails> built =
      make_service_details({.id = "mine",
                            .name = "Mine",
                            .schemes = {"mine", "mines"},
                            .constructor = test::construct_minimal,
                            .native_url = hooks_native});
  std::shared_ptr<const ServiceDetails> custom_kind = make_service_details(
      {.id = "cust", .name = "Cust", .schemes = {"cust"}, .native_url = bare_native});
  CustomNotifyHandle handle = std::make_shared<const CustomNotify>();
  CustomServices custom = {{built, nullptr}, {custom_kind, handle}};

  Target target(std::string_view text) {
    auto made = parse_service_url(text, custom);
    EXPECT_TRUE(made) << text << ": " << (made ? "" : made.error().display());
    return made ? std::move(*made) : Target{};
  }
  NotifyError error(std::string_view text) {
    auto made = parse_service_url(text, custom);
    EXPECT_FALSE(made) << text;
    return made ? NotifyError::service("unexpected success") : made.error();
  }
};

const ParsedUrl& custom_url(const Target& target) {
  const auto* service = dynamic_cast<const CustomService*>(target.service.get());
  EXPECT_NE(service, nullptr);
  static const ParsedUrl empty;
  return service ? service->url() : empty;
}

TEST(Targets, HashAfterSlashStaysInThePath) {
  Fixture f;
  const Target t = f.target("cust://host/#chan/#x?y=1#frag");
  EXPECT_EQ(percent_decode(custom_url(t).fullpath.value()), "/#chan/#x");
  EXPECT_EQ(custom_url(t).query_pairs.front(), (QueryPair{"y", "1#frag"}));
}

TEST(Targets, SchemaLookupNativeParsersAndErrors) {
  Fixture f;
  EXPECT_EQ(f.target("MINE://host").details.get(), f.built.get());
  EXPECT_EQ(f.target("cust://host").service->debug(), "CustomNotify { scheme: \"cust\" }");
  // A native address becomes the kind's own URL.
  const Target native = f.target("https://hooks.example/mine/abc/def");
  EXPECT_EQ(native.details.get(), f.built.get());
  EXPECT_EQ(native.service->debug(), "Minimal { host: \"abc\" }");
  const Target bare = f.target("https://bare.example/x");
  EXPECT_EQ(bare.details.get(), f.custom_kind.get());

  EXPECT_EQ(f.error("https://nobody.example/x").display(), "unsupported URL scheme: https://");
  EXPECT_EQ(f.error("just text").display(), "invalid URL: <url>");
  EXPECT_EQ(f.error("mine://refuse").display(), "Minimal: refused");  // the constructor's own
  EXPECT_EQ(f.error("mine://host?a=1\nb=2").display(), "invalid URL: mine://...");
  EXPECT_EQ(f.error("mine://host?tz=Mars/Olympus").display(),
            "Mine: An invalid notification timezone (Mars/Olympus) was specified.");
  EXPECT_EQ(target_from_url_text("mine://host").error().display(),
            "unsupported URL scheme: mine://");
}

struct OptionCase {
  std::string query;
  std::uint8_t retry;
  Duration wait;
  std::optional<Duration> rto;
  std::optional<Duration> cto;
  bool store;
};
class TargetOptions : public testing::TestWithParam<OptionCase> {};
TEST_P(TargetOptions, AreBounded) {
  Fixture f;
  const auto& c = GetParam();
  const Target t = f.target("mine://host/" + (c.query.empty() ? "" : "?" + c.query));
  EXPECT_EQ(t.retry, c.retry);
  EXPECT_EQ(t.wait, c.wait);
  EXPECT_EQ(t.read_timeout, c.rto);
  EXPECT_EQ(t.connect_timeout, c.cto);
  EXPECT_EQ(t.state->store_enabled, c.store);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetOptions,
    testing::Values(OptionCase{"", 0, 500ms, std::nullopt, std::nullopt, true},
                    OptionCase{"retry=25&wait=-1", 10, 0ms, std::nullopt, std::nullopt, true},
                    OptionCase{"retry=3&wait=60&store=no", 3, 20s, std::nullopt, std::nullopt,
                               false},
                    OptionCase{"wait=x&store=maybe", 0, 500ms, std::nullopt, std::nullopt, true},
                    OptionCase{"wait=1.25&rto=2.5&cto=0", 0, 1250ms, 2500ms, std::nullopt, true},
                    OptionCase{"rto=-1&cto=1e300", 0, 500ms, std::nullopt, kMaxIoTimeout, true},
                    OptionCase{"retry=99999999999", 0, 500ms, std::nullopt, std::nullopt, true}));

TEST(Targets, FlagsFormatOverflowEmojisAndZone) {
  Fixture f;
  const Target plain = f.target("mine://host");
  EXPECT_TRUE(plain.verify);
  EXPECT_TRUE(plain.redirect);
  EXPECT_FALSE(plain.redirect_given);
  EXPECT_EQ(plain.format, std::nullopt);
  EXPECT_EQ(plain.overflow, OverflowMode::Upstream);
  EXPECT_EQ(plain.emojis, std::nullopt);
  EXPECT_FALSE(plain.time_zone.has_value());
  EXPECT_EQ(plain.schema, "mine");

  const Target set = f.target(
      "MINES://host?verify=no&redirect=yes&format=markdown&overflow=split&emojis=maybe&tz=berlin");
  EXPECT_FALSE(set.verify);
  EXPECT_TRUE(set.redirect_given);
  EXPECT_EQ(set.format, BodyFormat::Markdown);
  EXPECT_EQ(set.overflow, OverflowMode::Split);
  EXPECT_EQ(set.emojis, false);
  ASSERT_TRUE(set.time_zone.has_value());
  EXPECT_EQ(set.time_zone->name(), "Europe/Berlin");
  EXPECT_EQ(set.schema, "mines");
  EXPECT_EQ(f.target("mine://host?emojis=yes").emojis, true);
  EXPECT_EQ(f.target("mine://host?overflow=bogus").overflow, OverflowMode::Upstream);
}

TEST(Targets, TagsFromTheUrlAreParsedSortedAndUnique) {
  Fixture f;
  const Target t = f.target("mine://host?tag=ops,db%20ops%09[2:web]");
  EXPECT_EQ(t.tag_names, (std::vector<std::string>{"db", "ops", "web"}));
  ASSERT_EQ(t.tags.size(), 3u);
  EXPECT_EQ(t.tags[2].priority, 2u);
  EXPECT_TRUE(f.target("mine://host").tags.empty());
}

std::string nul(std::string_view s) { return std::string(s); }

struct IdentityCase {
  std::string url;
  std::string identity;
};
class Identity : public testing::TestWithParam<IdentityCase> {};
TEST_P(Identity, FromTheUrl) {
  Fixture f;
  EXPECT_EQ(f.target(GetParam().url).state->identity, GetParam().identity);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Identity,
    testing::Values(
        IdentityCase{"mine://host/a/b/", nul(std::string_view("mine\0\0host\0a/bi", 15))},
        IdentityCase{"MINE://host", nul(std::string_view("mine\0\0host\0i", 12))},
        IdentityCase{"mines://u%40x:p%3Aw@host:8080//x//",
                     nul(std::string_view("minesp:wu@xhost8080xs", 21))},
        IdentityCase{"mine://u@h", nul(std::string_view("mine\0uh\0i", 9))},
        IdentityCase{"mine://h?password=pw", nul(std::string_view("minepw\0h\0i", 10))}));

TEST(Targets, NamedAndAbsentIdentities) {
  Fixture f;
  EXPECT_EQ(f.target("mine://named/x").state->identity, "acct42");
  const Target anon = f.target("mine://anon/x");
  EXPECT_EQ(anon.state->identity, std::nullopt);
  EXPECT_EQ(target_storage_id(anon, default_asset()), std::nullopt);
}

TEST(Targets, PasswordChangesTheStorageIdAndSchemaCaseDoesNot) {
  Fixture f;
  const Asset asset = default_asset();
  const auto a = target_storage_id(f.target("mine://u:p1@host/x"), asset);
  const auto b = target_storage_id(f.target("MINE://u:p1@host/x"), asset);
  const auto c = target_storage_id(f.target("mine://u:p2@host/x"), asset);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

std::string python_sha256(const std::string& data) {
  const std::string cmd =
      std::string(test::kPython) +
      " -c \"import hashlib,sys;print(hashlib.sha256(bytes.fromhex(sys.argv[1]))"
      ".hexdigest())\" " +
      hex_lower(data);
  FILE* pipe = popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out;
  if (pipe) {
    if (fgets(buf, sizeof buf, pipe)) out = buf;
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Targets, StorageIdMatchesPythonsHashlib) {
  Fixture f;
  const Target t = f.target("mines://user:pass@example.net:8443/p/q?x=1");
  ASSERT_TRUE(t.state->identity);
  EXPECT_EQ(*t.state->identity, std::string_view("minespassuserexample.net8443p/qs"));
  Asset asset = default_asset();
  const std::string full = python_sha256(*t.state->identity);
  ASSERT_EQ(full.size(), 64u);
  EXPECT_EQ(target_storage_id(t, asset), full.substr(0, 8));
  asset.storage_id_prefix = "pre-";
  const std::string prefixed = python_sha256("pre-" + *t.state->identity);
  for (const unsigned length : {2u, 8u, 64u}) {
    asset.storage_uid_length = length;
    EXPECT_EQ(target_storage_id(t, asset), prefixed.substr(0, length));
  }
  for (const unsigned length : {0u, 65u}) {
    asset.storage_uid_length = length;
    EXPECT_EQ(target_storage_id(t, asset), prefixed);
  }
  const Target bare = f.target("mine://h");
  EXPECT_EQ(target_storage_id(bare, default_asset()),
            python_sha256(std::string("mine\0\0h\0i", 9)).substr(0, 8));
}

TEST(Targets, MinimalServiceGetsTheDefaults) {
  Fixture f;
  const Target t = f.target("mine://host");
  const Asset asset = default_asset();
  const SendContext context{asset, nullptr, nullptr, {}, {}, system_env(), nullptr};
  EXPECT_TRUE(t.state->identity.has_value());
  EXPECT_TRUE(t.service->extra_resources(context).empty());
  EXPECT_FALSE(t.service->teardown_request(context).has_value());
  const PlanStep step = t.service->build_plan(PreparedMessage{}, context);
  EXPECT_TRUE(std::holds_alternative<plan::Done>(step.kind));
}

ConfigEntry entry(Fixture& f, std::string_view text) {
  auto url = parse_url(text, ParseOptions{.lowercase_keys = true});
  EXPECT_TRUE(url) << text;
  ConfigEntry e{.details = f.built, .url = url.value_or(ParsedUrl{})};
  for (const auto& part : {url->host, url->url_text}) {
    for (auto& name : template_names(part))
      if (std::find(e.template_names.begin(), e.template_names.end(), name) ==
          e.template_names.end())
        e.template_names.push_back(name);
  }
  return e;
}

TEST(ConfigEntries, TemplatesFillTheUrlAndHostGivesThePort) {
  Fixture f;
  ConfigEntry e = entry(f, "mine://${HOST}/${path}?token=${tok}");
  e.tags = {parse_tag("2:ops"), parse_tag("alpha")};
  e.asset_settings = std::make_shared<const AssetSettings>(
      std::vector<AssetSetting>{{"theme", std::string("d")}}, SettingsTrust::Local);
  const test::TableEnv env(test::TableEnv::Vars{{"BELLCRY_TEMPLATE_TOK", "sekret"}});
  const TemplateVars vars = {{"host", "box.example:8081"}, {"path", "p1"}};
  auto made = target_from_config_entry(e, vars, env);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->service->debug(), "Minimal { host: \"box.example\" }");
  EXPECT_EQ(made->state->identity, std::string_view("mine\0\0box.example8081p1i", 24));
  EXPECT_EQ(made->tag_names, (std::vector<std::string>{"alpha", "ops"}));
  EXPECT_EQ(made->asset_overrides, e.asset_settings);

  const auto missing = target_from_config_entry(e, {{"host", "h"}}, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Mine: template variable 'path' is not available; entry skipped");
}

TEST(ConfigEntries, TheZoneIsCheckedAfterFilling) {
  Fixture f;
  ConfigEntry e = entry(f, "mine://host?tz=${zone}");
  const test::TableEnv env(test::TableEnv::Vars{});
  auto good = target_from_config_entry(e, {{"zone", "Europe/Paris"}}, env);
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(good->time_zone->name(), "Europe/Paris");
  EXPECT_EQ(target_from_config_entry(e, {{"zone", "Nowhere/City"}}, env).error().display(),
            "Mine: An invalid notification timezone (Nowhere/City) was specified.");
}

TEST(ConfigEntries, OverSizedUrlsFail) {
  Fixture f;
  ConfigEntry e = entry(f, "mine://host/?v=${big}");
  const test::TableEnv env(test::TableEnv::Vars{});
  const std::size_t fixed = std::string_view("mine://host/?v=").size();
  const auto with = [&](std::size_t total) {
    return target_from_config_entry(e, {{"big", std::string(total - fixed, 'x')}}, env);
  };
  EXPECT_TRUE(with(8192));
  const auto over = with(8193);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Mine: a template built an over-sized URL");
}

TEST(ConfigEntries, ResolverErrorsOfOtherKindsKeepTheirText) {
  Fixture f;
  ConfigEntry e = entry(f, "mine://${host}");
  e.resolve = [](const TemplateVars&,
                 const Env&) -> std::expected<TemplateVars, TemplateLookupError> {
    return std::unexpected(TemplateLookupError{
        false, "host", "Template variable 'host' contains a control character."});
  };
  const auto made = target_from_config_entry(e, {}, test::TableEnv(test::TableEnv::Vars{}));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "Mine: Template variable 'host' contains a control character.");
}

TEST(Targets, AssetTextSetAndClear) {
  Fixture f;
  Target t = f.target("mine://host");
  set_target_asset_text(t, AssetSettings({{"theme", std::string("x")}}, SettingsTrust::Remote));
  ASSERT_TRUE(t.asset_overrides);
  EXPECT_EQ(t.asset_overrides->trust, SettingsTrust::Remote);
  set_target_asset_text(t, AssetSettings({}, SettingsTrust::Local));
  EXPECT_EQ(t.asset_overrides, nullptr);
}

}  // namespace target_test
}  // namespace tidewing
