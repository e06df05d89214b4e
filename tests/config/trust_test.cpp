// Where a target came from decides which local files its URL may name: targets of the command
// line and of local files read any file, targets of HTTP(S) and in-memory configurations only
// files inside their own storage folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/loader.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/file_trust.hpp"
#include "core/store.hpp"
#include "core/value_source.hpp"
#include "fake_platform.hpp"
#include "support/notify_harness.hpp"

namespace trust_test {

namespace cfg = tidewing::config;
namespace tw = tidewing;
using tw::SettingsTrust;

namespace {

// This is the folder and the id passed to open_store in the first test, joined. Both places must
// change together, or the rows inside the folder stop being inside it.
constexpr std::string_view kStoreFolder = "/var/cache/tidewing/abc";

// One value as a URL option may write it, with the expected answer for each trust level.
struct ReaderCase {
  std::string value;
  bool local;   // readable by a Local target
  bool remote;  // readable by a Remote target
};

// Each row is checked at three places: the rule itself, the loading of a value that names a file,
// and a direct file step of a plan. Two rows begin with the text of the storage folder but lie
// outside it: "/../other" climbs out again, and "-sibling" only shares the prefix. A plain
// comparison of prefixes would wrongly let both through for a Remote target.
TEST(SourceTrust, ReadersOfUrlNamedFiles) {
  const auto store = tw::open_store(std::filesystem::path("/var/cache/tidewing"), "abc");
  const std::string inside = std::string(kStoreFolder) + "/keys/vapid.pem";
  const ReaderCase cases[] = {
      {"/etc/key.pem", true, false},
      {"file:///etc/key.pem", true, false},
      {"keys/key.pem", true, false},
      {inside, true, true},
      {"file://" + inside, true, true},
      {std::string(kStoreFolder) + "/../other/key.pem", true, false},
      {std::string(kStoreFolder) + "-sibling/key.pem", true, false},
  };
  const auto asset = tw::default_asset();
  auto platform = tw::test::RecordingPlatform::make();
  for (const auto& c : cases) {
    const auto path = tw::path_of_value(c.value).value();
    // The file exists on the platform for every row, so a refusal below comes from the trust rule
    // and not from a missing file.
    platform->put_file(path, "secret key");
    for (const auto trust : {SettingsTrust::Local, SettingsTrust::Remote}) {
      const bool allowed = trust == SettingsTrust::Local ? c.local : c.remote;
      // Both loops run inside one test, so a failure needs the value and the trust level to be
      // traced to its row.
      SCOPED_TRACE(c.value + (trust == SettingsTrust::Local ? " (local)" : " (remote)"));
      // Trust is the last member. The loaded files start out empty and are filled in below, once
      // the operations have run.
      tw::SendContext context{asset, store, nullptr, {}, {}, tw::system_env(), nullptr, trust};
      EXPECT_EQ(tw::local_file_allowed(context, path), allowed);

      // What local_resources asks, run the way the engine runs it, then read back.
      std::vector<tw::LoadedFile> loaded;
      // For a refused value no operation is requested at all, which is why the list stays empty
      // and the loop body does not run. The operation is moved into the list only after it has
      // been executed, since guarded_file_operation still needs it.
      for (auto& op : tw::value_or_file_text(context, c.value)) {
        auto outcome = tw::run_sync(tw::guarded_file_operation(trust, store, *platform, op));
        loaded.emplace_back(std::move(op), std::move(outcome));
      }
      // value_or_file is not given the platform, so the content it returns has to come from these
      // results. They must be set before the call.
      context.loaded_files = loaded;
      const auto text = tw::value_or_file(context, c.value, 0);
      if (allowed) {
        EXPECT_EQ(text, "secret key");
      } else {
        EXPECT_TRUE(loaded.empty());
        EXPECT_EQ(text.error(), "could not be accessed");
      }

      // A plan's own file step goes through the same gate.
      const auto read = tw::run_sync(
          tw::guarded_file_operation(trust, store, *platform, tw::fileop::Read{path, 0}));
      const auto probe = tw::run_sync(
          tw::guarded_file_operation(trust, store, *platform, tw::fileop::Probe{path}));
      // A refused probe does not fail. It succeeds without file information, so the outcome can be
      // dereferenced in both cases.
      ASSERT_TRUE(probe.has_value());
      EXPECT_EQ(std::get<tw::fileoutcome::Probe>(*probe).info.has_value(), allowed);
      if (allowed) {
        EXPECT_EQ(std::get<tw::fileoutcome::Bytes>(*read).bytes, "secret key");
      } else {
        // A refused read, unlike the probe, is an error, worded like a permission problem of the
        // file system and naming the path.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().display(), "transport error: " + path + ": Permission denied");
      }
    }
  }
}

// Without a folder there is nothing a Remote target could be inside of, so a store kept in memory
// and a null store both refuse. Local targets do not depend on the store, and a null one is
// accepted for them.
TEST(SourceTrust, RemoteTargetWithoutAStorageFolderReadsNothing) {
  const auto memory_store = tw::open_store(std::nullopt, "abc");
  EXPECT_FALSE(tw::local_file_allowed(SettingsTrust::Remote, memory_store, "/tmp/x"));
  EXPECT_FALSE(tw::local_file_allowed(SettingsTrust::Remote, nullptr, "/tmp/x"));
  EXPECT_TRUE(tw::local_file_allowed(SettingsTrust::Local, nullptr, "/tmp/x"));
}

// A kind that reads the file its "key" option names and posts its text.
tw::PlanStep post_key_plan(const tw::PreparedMessage&, const tw::CustomService& service,
                           const tw::SendContext&) {
  // The option is percent-decoded before use as a path. If it is missing, the path is empty.
  const std::string path = tw::percent_decode(tw::query_value(service.url(), "key").value_or(""));
  // The function only describes the read; the continuation runs later with the outcome. The
  // endpoint is therefore computed now and captured by value, instead of holding on to the
  // service.
  return tw::file_step(tw::fileop::Read{path, 0}, [url = tw::test::endpoint_of(service.url())](
                                                      tw::Result<tw::FileOutcome> read) {
    // A failed read ends the plan here, before any request is built. The test below relies on this
    // when it expects no requests for Remote targets.
    if (!read) return tw::PlanStep::failed(std::move(read.error()));
    auto request =
        tw::json_value_body(tw::new_request(tw::HttpMethod::Post, url),
                            nlohmann::json{{"key", std::get<tw::fileoutcome::Bytes>(*read).bytes}});
    return tw::PlanStep::request(std::move(request), [](tw::Result<tw::HttpResponse> sent) {
      return tw::step_from_result(tw::check_success(sent));
    });
  });
}

// One way for a target to enter the program, with the trust it must carry afterwards.
struct SourceCase {
  const char* name;
  std::optional<cfg::ConfigSource> source;  // none: the URL given on the command line
  SettingsTrust expected;
};

// The same URL arrives by each route, and its key file lies outside any storage folder, so the
// trust of the source alone decides whether the post is sent.
TEST(SourceTrust, EverySourceKindMarksItsTargets) {
  const std::string url = "jkey://127.0.0.1:9/hook?key=/etc/tidewing/key.txt";
  // This has the same target behind a template variable. It is loaded as a ConfigEntry and
  // resolved only when sent, so these rows show that the trust survives that detour.
  const std::string yaml =
      "template:\n  - host: 127.0.0.1\nurls:\n  - "
      "jkey://${HOST}:9/hook?key=/etc/tidewing/key.txt\n";
  // This platform only serves the configurations. The key file and the notification request belong
  // to the platform of the harness, so requests for a configuration do not disturb the counts
  // below.
  auto config_platform = std::make_shared<tw::test::ConfigPlatform>();
  config_platform->files["/etc/tidewing/local.txt"] = url + "\n";
  config_platform->files["/etc/tidewing/local.yaml"] = yaml;
  config_platform->answers["https://127.0.0.1:8443/config"] =
      tw::test::http_response(200, url + "\n");
  auto https = cfg::config_source_from_url("https://127.0.0.1:8443/config");
  ASSERT_TRUE(https.has_value());

  // The file rows leave the format Unknown and must still load, while the memory rows state it.
  // Memory counts as Remote even though no network is involved.
  const SourceCase cases[] = {
      {"command line", std::nullopt, SettingsTrust::Local},
      {"local TEXT file",
       cfg::ConfigSource{cfg::FileSource{"/etc/tidewing/local.txt"}, cfg::ConfigFormat::Unknown},
       SettingsTrust::Local},
      {"local YAML file with a template",
       cfg::ConfigSource{cfg::FileSource{"/etc/tidewing/local.yaml"}, cfg::ConfigFormat::Unknown},
       SettingsTrust::Local},
      {"HTTPS", *https, SettingsTrust::Remote},
      {"memory TEXT", cfg::ConfigSource{cfg::MemorySource{url}, cfg::ConfigFormat::Text},
       SettingsTrust::Remote},
      {"memory YAML with a template",
       cfg::ConfigSource{cfg::MemorySource{yaml}, cfg::ConfigFormat::Yaml}, SettingsTrust::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row keeps its targets and recorded requests apart from those of
    // earlier rows.
    tw::test::NotifyHarness harness;
    harness.kind({.id = "jkey", .schema = "jkey", .handler = post_key_plan});
    // The file is present for Remote rows as well, so their failure cannot be blamed on its
    // absence.
    harness.platform->put_file("/etc/tidewing/key.txt", "local secret");
    harness.platform->respond(tw::test::http_response(200));
    if (!c.source) {
      harness.add(url);
    } else {
      cfg::LoaderSettings settings;
      // The loader has to know the jkey schema that was registered with the harness; otherwise the
      // URL would not load as a target.
      settings.custom_services = harness.notifier.custom;
      auto loaded =
          tw::run_sync(cfg::load_config_source(*c.source, config_platform, std::move(settings)));
      ASSERT_EQ(loaded.targets.size(), 1u) << fmt::format("{}", fmt::join(loaded.messages, "; "));
      // An item is either a ready Target or a ConfigEntry with a template. Both have a trust
      // member, so one generic visitor checks either.
      std::visit([&](const auto& item) { EXPECT_EQ(item.trust, c.expected); }, loaded.targets[0]);
      // The loaded result is moved from here, so the checks on it have to come first.
      tw::add_config_targets(harness.notifier,
                             {std::move(loaded.messages), std::move(loaded.targets)});
    }
    const auto results = harness.run_text("hello");
    ASSERT_EQ(results.size(), 1u);
    if (c.expected == SettingsTrust::Local) {
      EXPECT_TRUE(results[0].delivered());
      ASSERT_EQ(harness.platform->requests.size(), 1u);
      // The posted text equals the content of the file, which shows that it was read and not
      // merely permitted.
      EXPECT_EQ(nlohmann::json::parse(harness.platform->requests[0].body())["key"], "local secret");
    } else {
      EXPECT_FALSE(results[0].delivered());
      // Nothing may leave the program: the read fails first, so the queued 200 response stays
      // unused.
      EXPECT_TRUE(harness.platform->requests.empty());
      // This guards the call to back() below, which is undefined for an empty vector.
      ASSERT_FALSE(results[0].last_outcomes.empty());
      EXPECT_EQ(results[0].last_outcomes.back().error->display(),
                "transport error: /etc/tidewing/key.txt: Permission denied");
    }
  }
}

}  // namespace

}  // namespace trust_test
