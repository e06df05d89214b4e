// The configuration loader over a fixture tree of configurations with includes, served from
// memory by a test platform: budgets, refused includes, size and encoding checks, HTTP sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "config/loader.hpp"
#include "core/args.hpp"
#include "fake_platform.hpp"
#include "support/paths.hpp"

namespace loader_test {

namespace cfg = tidewing::config;
namespace twlog = tidewing::log;
using tidewing::test::ConfigPlatform;

namespace {

std::string fixture_dir() {
  return tidewing::test::source_dir() + "/tests/config/fixtures/includes";
}

// Each call copies the fixture directory into a new platform, so a test can add or change files
// without touching the disk or other tests. Keys are directory plus name, the same string that
// file_source builds; another spelling of the path would miss the map and look like an absent
// file.
std::shared_ptr<ConfigPlatform> fixture_platform() {
  auto platform = std::make_shared<ConfigPlatform>();
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    platform->files[entry.path().string()] = text.str();
  }
  return platform;
}

// A budget of 1 admits the includes of the source itself but not those of an included file.
cfg::LoaderSettings settings(std::int32_t budget = 1) {
  cfg::LoaderSettings s;
  s.custom_services = tidewing::test::test_services();
  s.include_budget = budget;
  return s;
}

// Messages, warnings and debug lines are kept apart because an event may show in one and not in
// the others: an include over the budget gives a debug line, but neither a message nor a warning.
struct Outcome {
  cfg::LoadedConfig loaded;
  std::vector<std::string> warnings;
  std::vector<std::string> debug;
};

// Drives the loader's task to its end with run_sync. The log sink and the warnings list have to be
// installed before the task runs, or its output would go elsewhere; out therefore starts with two
// empty lists, which are filled after the load.
Outcome load(std::shared_ptr<ConfigPlatform> platform, const cfg::ConfigSource& source,
             cfg::LoaderSettings s) {
  auto sink = std::make_shared<twlog::CapturingSink>();
  twlog::ScopedSink scope(sink);
  auto list = std::make_shared<tidewing::WarningsList>();
  tidewing::WarningsScope warnings(list);
  Outcome out{tidewing::run_sync(cfg::load_config_source(source, platform, std::move(s))), {}, {}};
  out.warnings = list->snapshot();
  out.debug = sink->messages(twlog::Level::Debug);
  return out;
}

cfg::ConfigSource file_source(const std::string& name) {
  return cfg::ConfigSource{cfg::FileSource{fixture_dir() + "/" + name}, cfg::ConfigFormat::Unknown};
}

// "schema:tag,tag" for every target, in order.
std::vector<std::string> targets_of(const cfg::LoadedConfig& loaded) {
  std::vector<std::string> out;
  for (const auto& item : loaded.targets) {
    const auto& target = std::get<tidewing::Target>(item);
    std::string text = target.schema + ":";
    for (std::size_t i = 0; i < target.tag_names.size(); ++i)
      text += (i ? "," : "") + target.tag_names[i];
    out.push_back(text);
  }
  return out;
}

// Each step of the budget opens one more level of includes. Budget 0 loads json: alone and logs
// one refused include; 1 adds json:team and logs the next refusal; 2 adds json:deep and has
// nothing left to refuse, hence no debug line.
TEST(ConfigLoader, IncludeBudget) {
  struct Case {
    std::int32_t budget;
    std::vector<std::string> targets;
    std::size_t debug_lines;
  } cases[] = {
      {0, {"json:"}, 1},
      {1, {"json:", "json:team"}, 1},
      {2, {"json:", "json:team", "json:deep"}, 0},
  };
  for (const auto& c : cases) {
    auto out = load(fixture_platform(), file_source("main.cfg"), settings(c.budget));
    EXPECT_EQ(targets_of(out.loaded), c.targets) << c.budget;
    EXPECT_TRUE(out.loaded.messages.empty()) << c.budget;
    EXPECT_TRUE(out.warnings.empty()) << c.budget;
    std::size_t recursion = 0;
    for (const auto& line : out.debug) {
      if (line.starts_with("Recursion limit reached; ignoring Include URL: ")) ++recursion;
    }
    EXPECT_EQ(recursion, c.debug_lines) << c.budget;
  }
}

TEST(ConfigLoader, OnlyIncludesGivesNoWarning) {
  auto out = load(fixture_platform(), file_source("only_includes.cfg"), settings(1));
  EXPECT_EQ(targets_of(out.loaded), (std::vector<std::string>{"json:team"}));
  EXPECT_TRUE(out.warnings.empty());
}

TEST(ConfigLoader, UnknownSchemaIsReportedAndOthersLoad) {
  auto out = load(fixture_platform(), file_source("unknown_schema.cfg"), settings());
  EXPECT_EQ(targets_of(out.loaded), (std::vector<std::string>{"json:", "xml:"}));
  ASSERT_EQ(out.loaded.messages.size(), 1u);
  EXPECT_TRUE(out.loaded.messages[0].starts_with("Could not load URL foo://"))
      << out.loaded.messages[0];
  EXPECT_NE(out.loaded.messages[0].find(" (line 2): "), std::string::npos)
      << out.loaded.messages[0];
}

// Each unusable include leaves one message, and the target json: still loads. The missing file
// alone also adds a warning.
TEST(ConfigLoader, OddIncludes) {
  auto out = load(fixture_platform(), file_source("odd_includes.cfg"), settings(1));
  EXPECT_EQ(targets_of(out.loaded), (std::vector<std::string>{"json:"}));
  const std::string missing = fixture_dir() + "/missing.cfg";
  EXPECT_EQ(out.loaded.messages, (std::vector<std::string>{
                                     "Unsupported include schema mqtt.",
                                     "Unparseable include URL " + tidewing::redact_url("memory://"),
                                     "File is not accessible: " + missing}));
  EXPECT_EQ(out.warnings,
            (std::vector<std::string>{"Failed to load configuration from file://" + missing}));
}

// Loads the same remote document with allow_file_includes off and on. Off, both file includes are
// refused and the remote target stands alone. On, the absolute include adds a second target from
// the platform's map, while the relative one is looked up and not found.
TEST(ConfigLoader, RemoteSourcesMayNotIncludeFiles) {
  for (bool allow : {false, true}) {
    auto platform = fixture_platform();
    platform->files["/etc/tidewing-fixture.cfg"] = "json://local-file\n";
    tidewing::HttpResponse answer;
    answer.status = 200;
    answer.headers = {{"content-type", "application/x-yaml; charset=utf-8"}};
    answer.body = platform->files[fixture_dir() + "/remote.yml"];
    platform->answers["https://config.example/remote"] = answer;
    auto source = cfg::config_source_from_url("https://config.example/remote");
    ASSERT_TRUE(source.has_value());
    auto s = settings(1);
    s.allow_file_includes = allow;
    auto out = load(platform, *source, s);
    if (allow) {
      EXPECT_EQ(targets_of(out.loaded), (std::vector<std::string>{"json:", "json:"}));
      // a relative include of a remote source is taken from the working directory
      std::error_code ec;
      // The map is keyed by fixture paths, so the relative include gets past the prohibition and
      // then fails as an absent file. This overload of current_path reports an error through ec
      // and does not throw.
      EXPECT_EQ(
          out.loaded.messages,
          std::vector<std::string>{"File is not accessible: " +
                                   (std::filesystem::current_path(ec) / "child.cfg").string()});
    } else {
      EXPECT_EQ(targets_of(out.loaded), (std::vector<std::string>{"json:"}));
      // the absolute include and the relative one (resolved against the working directory)
      ASSERT_EQ(out.loaded.messages.size(), 2u);
      for (const auto& m : out.loaded.messages) {
        EXPECT_TRUE(
            m.starts_with("Including file:// based configuration is prohibited. Ignoring URL "))
            << m;
      }
    }
    // The source is fetched once, and the file includes cause no HTTP requests.
    ASSERT_EQ(platform->requests.size(), 1u);
    const auto& request = platform->requests[0];
    EXPECT_EQ(request.url, "https://config.example/remote");
    EXPECT_EQ(request.headers, (tidewing::HeaderList{{"User-Agent", "Tidewing"}}));
  }
}

// Text held in memory has no directory of its own, so relative.cfg resolves against the working
// directory, and the resulting file URL is refused like one from a remote source. The target
// before the include line is kept.
TEST(ConfigLoader, MemoryIncludesAreRefusedRelativeToTheWorkingDirectory) {
  auto platform = fixture_platform();
  auto out = load(platform,
                  cfg::ConfigSource{cfg::MemorySource{"json://a\ninclude relative.cfg\n"},
                                    cfg::ConfigFormat::Text},
                  settings(1));
  std::error_code ec;
  std::string expected = "file://" + (std::filesystem::current_path(ec) / "relative.cfg").string();
  EXPECT_EQ(out.loaded.messages,
            std::vector<std::string>{"Including file:// based configuration is prohibited. "
                                     "Ignoring URL " +
                                     tidewing::redact_url(expected)});
  EXPECT_EQ(targets_of(out.loaded), (std::vector<std::string>{"json:"}));
}

TEST(ConfigLoader, FileChecks) {
  // The first line takes 9 bytes with its newline, so 131072 - 9 = 131063 filler characters bring
  // the file to exactly 128 KB, the largest size that loads. One more # makes 131073 and is
  // refused.
  const std::string exact = "json://a\n" + std::string(131072 - 9, '#');
  // In latin1.cfg the byte E9 opens a three-byte UTF-8 sequence but a newline follows, so the
  // whole file is rejected. The name upper.YML has capitals and a trailing space: it still counts
  // as YAML, yet the file must be opened with the space, which is part of the map key.
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> messages;
    std::size_t targets;
  } cases[] = {
      {"/c/exact.cfg", exact, {}, 1},
      {"/c/over.cfg",
       exact + "#",
       {"File size exceeds maximum allowable buffer length (128KB)."},
       0},
      {"/c/latin1.cfg",
       "json://caf\xe9\n",
       {"File not using expected encoding (utf-8) : /c/latin1.cfg"},
       0},
      {"/c/upper.YML ", "urls: [json://y]", {}, 1},
      {"/c/plain.txt", "urls: [json://y]", {}, 0},  // read as TEXT: a malformed line
  };
  for (const auto& c : cases) {
    auto platform = std::make_shared<ConfigPlatform>();
    platform->files[c.name] = c.content;
    auto out =
        load(platform, cfg::ConfigSource{cfg::FileSource{c.name}, cfg::ConfigFormat::Unknown},
             settings());
    EXPECT_EQ(out.loaded.messages, c.messages) << c.name;
    EXPECT_EQ(out.loaded.targets.size(), c.targets) << c.name;
    std::vector<std::string> warnings;
    // Without a target there is exactly one warning, whatever the cause; plain.txt shows that this
    // holds even when there is no message.
    if (c.targets == 0) warnings.push_back("Failed to load configuration from file://" + c.name);
    EXPECT_EQ(out.warnings, warnings) << c.name;
  }
  auto platform = std::make_shared<ConfigPlatform>();
  auto out =
      load(platform, cfg::ConfigSource{cfg::FileSource{"/nope.cfg"}, cfg::ConfigFormat::Unknown},
           settings());
  EXPECT_EQ(out.loaded.messages, std::vector<std::string>{"File is not accessible: /nope.cfg"});
}

TEST(ConfigLoader, HttpAnswers) {
  auto response = [](std::uint16_t status, tidewing::HeaderList headers, std::string body) {
    tidewing::HttpResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  const std::string yaml = "urls:\n  - json://y\n";
  // The size limit applies in two ways. A declared length of 131073 is refused although the body
  // has 8 bytes, and the blanks and plus sign do not hide the number; 131072 passes. Without the
  // header the body itself counts: 9 + 131072 = 131081 bytes is too long.
  struct Case {
    const char* location;
    tidewing::Result<tidewing::HttpResponse> answer;
    std::vector<std::string> messages;
    std::size_t targets;
  } cases[] = {
      {"https://h/c", response(200, {{"content-type", "text/yaml"}}, yaml), {}, 1},
      {"https://h/c", response(200, {{"content-type", "text/plain"}}, yaml), {}, 0},
      {"https://h/c", response(200, {}, "json://t\n"), {}, 1},
      {"https://h/c?format=yaml", response(200, {{"content-type", "text/plain"}}, yaml), {}, 1},
      {"https://h/c?format=json", response(200, {{"content-type", "text/plain"}}, yaml), {}, 0},
      {"https://h/c", response(404, {}, ""), {"HTTP configuration request failed: HTTP 404"}, 0},
      {"https://h/c",
       response(200, {{"content-length", " +131073 "}}, "json://t"),
       {"HTTP config response exceeds maximum buffer length (128KB);"},
       0},
      {"https://h/c", response(200, {{"content-length", "131072"}}, "json://t"), {}, 1},
      {"https://h/c",
       response(200, {}, "json://t\n" + std::string(131072, '#')),
       {"HTTP config response exceeds maximum buffer length (128KB);"},
       0},
      {"https://h/c",
       std::unexpected(tidewing::NotifyError::transient("connection refused")),
       {"A Connection error occurred retrieving HTTP configuration: " +
        tidewing::NotifyError::transient("connection refused").display()},
       0},
  };
  for (const auto& c : cases) {
    auto platform = std::make_shared<ConfigPlatform>();
    // The key has no query, so the rows with ?format= pass only if the request leaves that
    // parameter out; otherwise the platform would refuse the connection. The parameter outranks
    // the content type: format=yaml reads a text/plain body as YAML.
    platform->answers["https://h/c"] = c.answer;
    auto source = cfg::config_source_from_text(c.location);
    ASSERT_TRUE(source.has_value()) << c.location;
    auto out = load(platform, *source, settings());
    EXPECT_EQ(out.loaded.messages, c.messages) << c.location;
    EXPECT_EQ(out.loaded.targets.size(), c.targets) << c.location;
    if (c.targets == 0) {
      EXPECT_EQ(out.warnings, std::vector<std::string>{"Failed to load configuration from " +
                                                       tidewing::redact_url("https://h/c")});
    }
  }
}

TEST(ConfigLoader, SourcesFromText) {
  // One location carries several settings. The + entry becomes a request header, the - entry does
  // not, verify=no turns certificate checks off, and user and password move into their own fields.
  // The URL that remains has neither credentials nor query.
  auto https = cfg::config_source_from_text("https://u:p@host:8443/a?+X-Key=1&-X-Key=2&verify=no");
  ASSERT_TRUE(https.has_value());
  const auto& http = std::get<cfg::HttpSource>(https->kind);
  EXPECT_EQ(http.url, "https://host:8443/a");
  EXPECT_EQ(http.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Key", "1"}}));
  EXPECT_EQ(http.user, "u");
  EXPECT_EQ(http.password, "p");
  EXPECT_FALSE(http.verify);

  // Text without a schema is taken as a file path as it stands, blank included. The .yml ending
  // does not set the format at this stage.
  auto file = cfg::config_source_from_text("/etc/tidewing/x y.yml");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::get<cfg::FileSource>(file->kind).path, "/etc/tidewing/x y.yml");
  EXPECT_EQ(file->format, cfg::ConfigFormat::Unknown);

  auto mqtt = cfg::config_source_from_text("mqtt://host");
  ASSERT_FALSE(mqtt.has_value());
  EXPECT_EQ(mqtt.error().display(), "configuration: unsupported configuration schema mqtt://");

  auto bad = cfg::config_source_from_url("https://");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("configuration: unparseable configuration URL "));

  // the request carries the URL's headers and Basic authorisation
  auto platform = std::make_shared<ConfigPlatform>();
  tidewing::HttpResponse ok;
  ok.status = 200;
  ok.body = "json://t";
  platform->answers["https://host:8443/a"] = ok;
  // The outcome is dropped, because the checks below look at the request that the platform
  // recorded.
  load(platform, *https, settings());
  ASSERT_EQ(platform->requests.size(), 1u);
  const auto& request = platform->requests[0];
  EXPECT_FALSE(request.verify_tls);
  EXPECT_EQ(request.headers,
            (tidewing::HeaderList{
                {"User-Agent", "Tidewing"}, {"X-Key", "1"}, {"Authorization", "Basic dTpw"}}));
}

TEST(ConfigLoader, TextLoading) {
  auto platform = std::make_shared<ConfigPlatform>();
  auto run = [&](std::string text, cfg::ConfigFormat format) {
    return tidewing::run_sync(cfg::load_config_text(std::move(text), platform, settings(), format));
  };
  // With Unknown the text itself has to reveal its format. The urls: key is enough; a bare list
  // item is not, and that fails the whole call instead of adding a message.
  auto detected = run("urls:\n  - json://a\n", cfg::ConfigFormat::Unknown);
  ASSERT_TRUE(detected.has_value());
  EXPECT_EQ(detected->targets.size(), 1u);
  auto undetected = run("- json://a\n", cfg::ConfigFormat::Unknown);
  ASSERT_FALSE(undetected.has_value());
  EXPECT_EQ(undetected.error().display(),
            "configuration: the format of the configuration could not be detected");
  auto forced = run("- json://a\n", cfg::ConfigFormat::Yaml);
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(forced->targets.empty());  // a list is not a configuration mapping
}

TEST(ConfigLoader, EntryTagsAreSortedOnceEachAndJoinTheUrlTags) {
  // In the first row, lower case gives b, a, 1:a, a, 1:a. Sorted, that is a, a, 1:a, 1:a, b; the
  // first of each name stays, leaving a/0 and b/0, and c/0 joins from the URL. In the third row y
  // comes from both sides and counts once, and 3:w is placed by its name, not its priority.
  struct Case {
    const char* text;
    std::vector<std::string> tags;  // "name/priority" of the target's tags, in order
  } cases[] = {
      // repeats and case fold together; of two tags named a the one without a priority sorts
      // first and stays
      {"b, A, 1:a, a, 1:a = json://x?tag=c", {"a/0", "b/0", "c/0"}},
      {"2:a, 1:a = json://x", {"a/1"}},
      {"z, y = json://x?tag=y,3:w", {"w/3", "y/0", "z/0"}},
      {"json://x", {}},
  };
  auto platform = std::make_shared<ConfigPlatform>();
  for (const auto& c : cases) {
    auto loaded = tidewing::run_sync(
        cfg::load_config_text(c.text, platform, settings(), cfg::ConfigFormat::Text));
    ASSERT_TRUE(loaded.has_value()) << c.text;
    ASSERT_EQ(loaded->targets.size(), 1u) << c.text;
    const auto& target = std::get<tidewing::Target>(loaded->targets[0]);
    std::vector<std::string> tags;
    for (const auto& t : target.tags) tags.push_back(fmt::format("{}/{}", t.tag, t.priority));
    EXPECT_EQ(tags, c.tags) << c.text;
    // tag_names runs parallel to tags. The sizes are asserted first because the loop indexes both.
    ASSERT_EQ(target.tag_names.size(), target.tags.size()) << c.text;
    for (std::size_t i = 0; i < tags.size(); ++i)
      EXPECT_EQ(target.tag_names[i], target.tags[i].tag) << c.text;
  }
}

// The local file sets app_id and storage_path, and the included answer adds image_path_mask. Both
// targets receive the merged set of three, the local target too, so one trust mark has to cover
// settings from both sources.
TEST(ConfigLoader, AssetSettingsReachTargets) {
  auto platform = fixture_platform();
  platform->files["/c/a.yml"] =
      "asset: {app_id: Local App, storage_path: /var/lib/tw}\nurls: [json://a]\n"
      "include: https://h/r.yml\n";
  tidewing::HttpResponse remote;
  remote.status = 200;
  remote.headers = {{"content-type", "text/yaml"}};
  remote.body = "asset: {image_path_mask: /etc/shadow}\nurls: [json://r]\n";
  platform->answers["https://h/r.yml"] = remote;
  auto out =
      load(platform, cfg::ConfigSource{cfg::FileSource{"/c/a.yml"}, cfg::ConfigFormat::Unknown},
           settings(1));
  ASSERT_EQ(out.loaded.targets.size(), 2u);
  for (const auto& item : out.loaded.targets) {
    const auto& target = std::get<tidewing::Target>(item);
    ASSERT_NE(target.asset_overrides, nullptr);
    EXPECT_EQ(target.asset_overrides->items.size(), 3u);
    // a path chosen by a remote source makes the path keys untrusted
    EXPECT_EQ(target.asset_overrides->trust, tidewing::SettingsTrust::Remote);
    // Applied with Remote trust, app_id takes effect but the path mask does not, so a fetched
    // configuration cannot choose that path.
    auto asset = tidewing::asset_with_overrides(
        tidewing::default_asset(), target.asset_overrides->items, target.asset_overrides->trust);
    EXPECT_EQ(asset.app_id, "Local App");
    EXPECT_NE(asset.image_path_mask, std::optional<std::string>("/etc/shadow"));
  }
  // without a remote path setting the local one is trusted
  platform->answers["https://h/r.yml"]->body = "urls: [json://r]\n";
  out = load(platform, cfg::ConfigSource{cfg::FileSource{"/c/a.yml"}, cfg::ConfigFormat::Unknown},
             settings(1));
  ASSERT_EQ(out.loaded.targets.size(), 2u);
  // This refers into out, so it must not be used once out is assigned again below.
  const auto& first = std::get<tidewing::Target>(out.loaded.targets[0]);
  EXPECT_EQ(first.asset_overrides->trust, tidewing::SettingsTrust::Local);
  // no described key: targets keep no overrides
  platform->files["/c/b.yml"] = "asset: {async_mode: yes}\nurls: [json://a]\n";
  out = load(platform, cfg::ConfigSource{cfg::FileSource{"/c/b.yml"}, cfg::ConfigFormat::Unknown},
             settings(1));
  ASSERT_EQ(out.loaded.targets.size(), 1u);
  // The pointer is null here, not an empty set, so code that reads the overrides has to test it
  // first.
  EXPECT_EQ(std::get<tidewing::Target>(out.loaded.targets[0]).asset_overrides, nullptr);
}

}  // namespace

}  // namespace loader_test
