/*
 * Checks how the sources of notification URLs are chosen and what the check command reports about
 * them. A fixture lays out a throwaway home directory and a map replaces the process environment,
 * so a case states its own arguments, --config entries and variables. The first test calls
 * resolve_sources directly and compares the result. The others go through run_check on a fresh
 * runtime, with the output kept in a string and log messages in a capturing sink. The command
 * fixture derives from the directory one and shares its files and env() helper.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/log.hpp"
#include "check.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "registry/test_services.hpp"
#include "sources/load.hpp"

namespace tidewing::app {
namespace check_test {

namespace fs = std::filesystem;

// Answers from the given map alone, so variables set on the test machine cannot change a result.
// An absent name gives nullopt while a name mapped to "" gives an empty string; the cases on set
// but empty variables depend on that difference.
class MapEnv : public SystemEnv {
 public:
  explicit MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> env_var(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// The process id in the directory name keeps test programs running at the same time apart. SetUp
// removes the directory before creating it, because an earlier run that was cut short may have
// left files that would count as existing sources.
class SourcesOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / fmt::format("tidewing-sources-{}", ::getpid());
    fs::remove_all(home_);
    fs::create_directories(home_ / ".config/bellcry");
    // A directory with the name of a configuration file: it exists, yet must not be accepted as a
    // source.
    fs::create_directories(home_ / "dir.yml");
  }
  void TearDown() override { fs::remove_all(home_); }
  // The parent directory must exist already, as opening a stream does not create it. The temporary
  // stream closes at the end of the statement, so the text is on disk when the call returns.
  void file(const std::string& rel, std::string_view text = "") {
    std::ofstream(home_ / rel) << text;
  }
  // HOME is written last and so replaces any HOME in the argument; "~" in the cases then stands
  // for the fixture's directory.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
    more["HOME"] = home_.string();
    return more;
  }
  fs::path home_;
};

TEST_F(SourcesOnDisk, PrecedenceOfSources) {
  file(".config/bellcry/bellcry.yml");
  file(".bellcry");
  file("a.yml");
  file(" b.yml");
  using K = Sources::Kind;
  struct Case {
    std::vector<std::string> args, config;
    std::map<std::string, std::string> vars;
    Sources expect;
  };
  // Arguments win over --config, followed by BELLCRY_URLS, BELLCRY_CONFIG_PATH and BELLCRY_CONFIG.
  // Entries of --config are kept without a look at the disk, as missing.yml shows, while those of
  // BELLCRY_CONFIG_PATH must name an existing file. Of the four in the first list only ~/a.yml is
  // left: the second keeps its leading space, dir.yml is a directory and the last is a URL. A
  // BELLCRY_URLS value that is not valid UTF-8 is passed over.
  const std::vector<Case> cases = {
      {{"x://1", "y://2"}, {"c.yml"}, {}, {K::Urls, {"x://1", "y://2"}}},
      {{},
       {"missing.yml", "https://h/c"},
       {{"BELLCRY_URLS", "x://1"}},
       {K::Configs, {"missing.yml", "https://h/c"}}},
      {{}, {}, {{"BELLCRY_URLS", " x://1 y://2,z://3 "}}, {K::Urls, {"x://1", "y://2", "z://3"}}},
      {{}, {}, {{"BELLCRY_URLS", "one two"}}, {K::Urls, {"one", "two"}}},
      // White space only: the configuration variables are read instead.
      {{},
       {},
       {{"BELLCRY_URLS", " \n "}, {"BELLCRY_CONFIG_PATH", "~/a.yml"}},
       {K::Configs, {"~/a.yml"}}},
      // Set but empty: nothing, and the defaults are not tried.
      {{}, {}, {{"BELLCRY_CONFIG_PATH", ""}, {"BELLCRY_CONFIG", "~/a.yml"}}, {K::Configs, {}}},
      {{}, {}, {{"BELLCRY_CONFIG", "~/a.yml"}}, {K::Configs, {"~/a.yml"}}},
      // Items are not trimmed: " b.yml" names a file of that very name.
      {{},
       {},
       {{"BELLCRY_CONFIG_PATH", "~/a.yml; ~/b.yml;~/dir.yml;https://h/c.yml"}},
       {K::Configs, {"~/a.yml"}}},
      {{},
       {},
       {{"BELLCRY_CONFIG_PATH", fmt::format("{}/a.yml;{}/ b.yml", home_.string(), home_.string())}},
       {K::Configs, {home_.string() + "/a.yml", home_.string() + "/ b.yml"}}},
      {{},
       {},
       {{"BELLCRY_URLS", "\xff://x"}, {"BELLCRY_CONFIG_PATH", "~/a.yml"}},
       {K::Configs, {"~/a.yml"}}},
  };
  // One sink serves the whole table. Only the first case gives both URLs and --config, so exactly
  // one warning is expected after the loop; a new case that warns must be added to that list.
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  for (const auto& c : cases) {
    Opts opts;
    opts.config = c.config;
    const MapEnv e(env(c.vars));
    const Sources got = resolve_sources(c.args, opts, e);
    EXPECT_EQ(got.kind, c.expect.kind);
    EXPECT_EQ(got.items, c.expect.items);
  }
  EXPECT_EQ(sink->messages(log::Level::Warn),
            std::vector<std::string>{"You defined both URLs and a --config (-c) entry; Only the "
                                     "URLs will be referenced."});

  // The default files that exist, all of them, in the fixed order (the home ones first).
  const MapEnv e(env());
  // Only a lower bound on the count is checked, since default files outside the home directory may
  // exist on the machine. The items keep their "~" unexpanded.
  const Sources defaults = resolve_sources({}, Opts{}, e);
  ASSERT_GE(defaults.items.size(), 2u);
  EXPECT_EQ(defaults.items[0], "~/.bellcry");
  EXPECT_EQ(defaults.items[1], "~/.config/bellcry/bellcry.yml");
}

class CheckCommand : public SourcesOnDisk {
 protected:
  // Each call starts with an empty out_, so its text belongs to the last run alone. run_blocking
  // returns when the command is done, which keeps the local environment and the options alive for
  // as long as the command refers to them.
  int check(std::vector<std::string> args, Opts opts,
            std::map<std::string, std::string> vars = {}) {
    runtime::Runtime rt;
    const MapEnv e(env(std::move(vars)));
    out_ = StringOutput();
    return rt.run_blocking(
        run_check(std::move(args), opts, e, runtime::new_platform(rt), out_, custom_));
  }
  // Must stay declared before custom_, whose initialiser reads it: members are initialised in the
  // order of their declaration.
  std::shared_ptr<const ServiceDetails> kind_ =
      make_service_details({.id = "mine",
                            .name = "Mine",
                            .schemes = {"mine", "mines"},
                            .constructor = test::construct_minimal});
  CustomServices custom_ = {{kind_, nullptr}};
  StringOutput out_;
};

TEST_F(CheckCommand, ListsWhatLoadedAndCountsWhatDidNot) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);

  // One unusable URL makes the exit code 1, but the loaded one is still listed. The error names
  // the scheme only, so the secret in the URL does not reach the log.
  EXPECT_EQ(check({"mine://host", "nope://secret@h/"}, {}), 1);
  EXPECT_EQ(out_.text(), "ok   mine:// (Mine)\n");
  ASSERT_EQ(sink->messages(log::Level::Error).size(), 1u);
  EXPECT_TRUE(sink->messages(log::Level::Error)[0].starts_with("nope://")) << sink->messages()[0];
  EXPECT_EQ(sink->messages(log::Level::Error)[0].find("secret"), std::string::npos);

  // --tag is not applied: every loaded target is listed.
  Opts tagged;
  tagged.tag = {"nothing-has-this"};
  EXPECT_EQ(check({"mines://a", "mine://b"}, tagged), 0);
  EXPECT_EQ(out_.text(), "ok   mines:// (Mine)\nok   mine:// (Mine)\n");

  // Nothing loaded and something unusable: 1, no "ok" line.
  EXPECT_EQ(check({"nope://x"}, {}), 1);
  EXPECT_EQ(out_.text(), "");

  // Nothing given anywhere.
  sink->clear();
  // The empty variable stops the search before the default files, which makes "nothing given"
  // independent of what the machine has installed.
  EXPECT_EQ(check({}, {}, {{"BELLCRY_CONFIG_PATH", ""}}), 2);
  EXPECT_EQ(sink->messages(log::Level::Error),
            std::vector<std::string>{"no URLs given (pass them as arguments, use --config, set "
                                     "BELLCRY_URLS, or create ~/.config/bellcry/bellcry.yml)"});
}

TEST_F(CheckCommand, ConfigurationsWithTemplatesAndUnreadableSources) {
  // TOKEN is declared without a default and has no value anywhere: still listed.
  file("t.yml", "template:\n  - TOKEN\nurls:\n  - mine://plain\n  - mine://${TOKEN}\n");
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  Opts opts;
  opts.config = {(home_ / "t.yml").string(), (home_ / "missing.yml").string()};
  EXPECT_EQ(check({}, opts), 0);
  EXPECT_EQ(out_.text(), "ok   mine:// (Mine)\nok   mine:// (Mine) (template: token)\n");
  const auto warnings = sink->messages(log::Level::Warn);
  ASSERT_FALSE(warnings.empty());
  // Only the last warning is compared, as others may come before it. The source appears as <url>,
  // not as its path.
  EXPECT_EQ(warnings.back(), "no services loaded from <url>");

  // A configuration text that names no source is unusable.
  opts.config = {"ftp://h/c.yml", (home_ / "t.yml").string()};
  EXPECT_EQ(check({}, opts), 1);
  EXPECT_EQ(out_.text(), "ok   mine:// (Mine)\nok   mine:// (Mine) (template: token)\n");
}

}  // namespace check_test
}  // namespace tidewing::app
