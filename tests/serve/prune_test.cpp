// The periodic clean-up on hash and simple trees with back-dated files: which lock files go,
// the summary and deadline lines, and a configuration saved during the pass keeping its login.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "http/runtime/runtime.hpp"
#include "serve/prune.hpp"

namespace tidewing::app::serve {
namespace prune_test {

namespace fs = std::filesystem;

// Builds small configuration and storage trees with back-dated files, runs the clean-up over them
// and checks which files remain, what was counted and what was logged. Most tests run a single
// pass; the last drives the repeating task through a wait function of its own. A hook called
// during the pass lets a test save a file or use up the time halfway. Ages are set after writing,
// and the temporary stream has closed by then, since a later flush would make the file look new
// again.
void touch(const fs::path& p, std::int64_t seconds_ago, std::string content = {}) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(
          (std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago)).time_since_epoch())
          .count();
  const timeval times[2] = {{s, 0}, {s, 0}};
  ::utimes(p.c_str(), times);
}

// The directory name holds the process id, so parallel test processes do not meet. Tests within
// one process share it, which is why it is cleared before as well as after each test.
struct Prune : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("prune_" + std::to_string(::getpid()));
  runtime::Runtime rt;
  std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope{sink};
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // A login counts as old after 3600 seconds, so the files dated 7200 seconds back qualify and one
  // of 60 seconds does not. The timeout of 60 seconds leaves room for an ordinary pass.
  PruneJob job(StatefulMode mode) {
    PruneJob j;
    j.schedule.timeout = std::chrono::seconds(60);
    j.schedule.login_age_seconds = 3600;
    j.layout = StoreLayout{dir / "cfg", Secret("s"), mode};
    return j;
  }
  // Runs one pass to its end. The result is empty when the pass was abandoned at its deadline.
  std::optional<PruneCounts> once(PruneJob j) {
    return rt.run_blocking(prune_once(rt.impl(), std::make_shared<const PruneJob>(std::move(j))));
  }
};

TEST_F(Prune, HashLayout) {
  // In the hash layout a login is a dot, 54 lower-case hex digits and ".lock", inside a folder of
  // two lower-case hex digits. Each file below that must stay breaks one of the conditions for
  // removal.
  const std::string stem(54, 'a');
  const fs::path cfg = dir / "cfg";
  touch(cfg / "ab" / ("." + stem + ".lock"), 7200);                  // old, alone: goes
  touch(cfg / "ab" / ("." + std::string(54, 'b') + ".lock"), 60);    // too young
  touch(cfg / "ab" / ("." + std::string(54, 'c') + ".lock"), 7200);  // has a configuration
  // The configuration is as old as its login and still protects it: its presence counts, not its
  // age.
  touch(cfg / "ab" / (std::string(54, 'c') + ".yaml"), 7200);
  touch(cfg / "ab" / ("." + std::string(54, 'D') + ".lock"), 7200);  // upper case
  touch(cfg / ("." + stem + ".lock"), 7200);                         // not in a 2-digit folder
  touch(cfg / "AB" / ("." + stem + ".lock"), 7200);
  touch(cfg / "abc" / ("." + stem + ".lock"), 7200);
  auto counts = once(job(StatefulMode::Hash));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->logins, 1u);
  EXPECT_EQ(counts->storage_files, 0u);
  EXPECT_FALSE(fs::exists(cfg / "ab" / ("." + stem + ".lock")));
  for (fs::path kept :
       {cfg / "ab" / ("." + std::string(54, 'b') + ".lock"),
        cfg / "ab" / ("." + std::string(54, 'c') + ".lock"),
        cfg / "ab" / ("." + std::string(54, 'D') + ".lock"), cfg / ("." + stem + ".lock"),
        cfg / "AB" / ("." + stem + ".lock"), cfg / "abc" / ("." + stem + ".lock")})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  const auto info = sink->messages(log::Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "pruned 0 persistent storage file(s) and 1 unused login(s)"),
            info.end());
  // The line for a removed login gives the bare stem, without folder, dot or suffix.
  EXPECT_NE(std::find(info.begin(), info.end(), "pruned stale unused login: " + stem), info.end());
}

TEST_F(Prune, SimpleLayoutAndStorage) {
  const fs::path cfg = dir / "cfg";
  touch(cfg / ".team_1.lock", 7200);
  touch(cfg / ".kept.lock", 7200);
  touch(cfg / "kept.yml", 7200);
  // A blank cannot be part of a key, so this file is not taken for a login and stays despite its
  // age.
  touch(cfg / ".bad key.lock", 7200);
  // Forty days old, which is past the storage age the schedule has by default; the job sets none.
  touch(dir / "store" / "abcd1234" / "cache.json", 40 * 86400, "{}");
  auto j = job(StatefulMode::Simple);
  j.storage_dir = dir / "store";
  auto counts = once(j);
  ASSERT_TRUE(counts);
  // One of three old lock files: the second has a configuration and the third has no valid key.
  EXPECT_EQ(counts->logins, 1u);
  EXPECT_EQ(counts->storage_files, 1u);
  EXPECT_FALSE(fs::exists(cfg / ".team_1.lock"));
  EXPECT_TRUE(fs::exists(cfg / ".kept.lock"));
  EXPECT_TRUE(fs::exists(cfg / ".bad key.lock"));
}

TEST_F(Prune, ALoginWhoseConfigurationArrivesDuringThePassStays) {
  const fs::path cfg = dir / "cfg";
  // The login has real content, so that an empty file put in its place would be noticed below.
  touch(cfg / ".late.lock", 7200, R"({"access":"public","digest":null,"username":null})");
  auto j = job(StatefulMode::Simple);
  // Saves a configuration for the same key while the pass is at work on its login, as a client's
  // request might.
  j.after_remove = [&](const fs::path&) { touch(cfg / "late.cfg", 0, "json://x/"); };
  auto counts = once(j);
  ASSERT_TRUE(counts);
  // A login that stays is not counted, and its bytes must be the same as before the pass.
  EXPECT_EQ(counts->logins, 0u);
  ASSERT_TRUE(fs::exists(cfg / ".late.lock"));
  std::ifstream in(cfg / ".late.lock");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"access":"public","digest":null,"username":null})");
}

TEST_F(Prune, ADeadlineAbandonsThePass) {
  const fs::path cfg = dir / "cfg";
  touch(cfg / ".a.lock", 7200);
  touch(cfg / ".b.lock", 7200);
  auto j = job(StatefulMode::Simple);
  // The hook sleeps 1100 ms against a limit of 1 second, so its first call alone outlasts the
  // deadline.
  j.schedule.timeout = std::chrono::seconds(1);
  j.after_remove = [](const fs::path&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  };
  EXPECT_FALSE(once(j));
  const auto warnings = sink->messages(log::Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "pruning did not complete within 1s"),
            warnings.end());
  // An abandoned pass logs no summary. Lines for single logins are allowed, since one may have
  // been removed before time ran out.
  for (const auto& line : sink->messages(log::Level::Info))
    EXPECT_FALSE(line.starts_with("pruned ") &&
                 line.find("persistent storage") != std::string::npos);
}

}  // namespace prune_test
}  // namespace tidewing::app::serve

namespace tidewing::app::serve {
namespace prune_test {

// Temporary files of the store's writer go once an hour old, in the first pass and in later
// ones; a fresh one (a write may hold it) and files of other names stay.
TEST_F(Prune, StaleTemporaryFilesOfTheStore) {
  const std::string stem(54, 'a');
  // The names in "others" each miss the pattern in one way: a suffix the other layout uses,
  // upper-case digits, 10 digits instead of 12, no digits at all, an invalid key, a longer ending
  // or no leading dot.
  struct Layout {
    StatefulMode mode;
    fs::path folder;
    std::vector<std::string> ours;  // temporary files of the store's writer
    std::string fresh;              // one of them, just written
    std::vector<std::string> others;
  } layouts[] = {
      {StatefulMode::Hash,
       dir / "cfg" / "ab",
       {"." + stem + ".text.3f09a1c2d4e5.tmp", "." + stem + ".yaml.000000000000.tmp",
        "." + stem + ".lock.abcdefabcdef.tmp"},
       "." + stem + ".text.0123456789ab.tmp",
       {"." + stem + ".cfg.3f09a1c2d4e5.tmp", "." + stem + ".text.3F09A1C2D4E5.tmp",
        "." + stem + ".text.3f09a1c2d4.tmp", ".tmp_hc", "." + stem + ".text.tmp"}},
      {StatefulMode::Simple,
       dir / "cfg",
       {".team.cfg.3f09a1c2d4e5.tmp", ".team.yml.3f09a1c2d4e5.tmp", ".team.lock.3f09a1c2d4e5.tmp"},
       ".team.cfg.0123456789ab.tmp",
       {".team.text.3f09a1c2d4e5.tmp", ".bad key.cfg.3f09a1c2d4e5.tmp", ".tmp_hc",
        ".team.cfg.3f09a1c2d4e5.tmpx", "team.cfg.3f09a1c2d4e5.tmp"}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.folder);
    // The hash folder lies below the folder of the simple layout, so the tree is emptied to keep
    // the first round out of the second.
    fs::remove_all(dir);
    // One minute beyond the limit here and one minute short of it for the fresh file, so the
    // test's own running time does not tip either over.
    for (const auto& name : l.ours) touch(l.folder / name, kStaleTempSeconds + 60);
    for (const auto& name : l.others) touch(l.folder / name, 7200);
    touch(l.folder / l.fresh, kStaleTempSeconds - 60);
    // Between the passes a write is cut short and its file grows old.
    const fs::path later = l.folder / l.ours.back();
    int waits = 0;
    std::vector<bool> gone_after_first;
    // Stands in for the pause between passes: true asks for another pass, false ends the task. The
    // order is pass, first wait, pass, second wait. The first wait notes what the first pass
    // removed and puts one stale file back for the second.
    auto wait = [&](std::chrono::seconds) -> Task<bool> {
      // The count goes up on every call, so it reads 0 at the first wait, 1 at the second and ends
      // at 2.
      if (waits++ > 0) co_return false;
      for (const auto& name : l.ours) gone_after_first.push_back(!fs::exists(l.folder / name));
      touch(later, kStaleTempSeconds + 60);
      co_return true;
    };
    rt.run_blocking(prune_task(rt.impl(), wait, std::make_shared<const PruneJob>(job(l.mode))));
    EXPECT_EQ(waits, 2);
    // One true for each temporary file: the first pass already removed them, without a wait
    // beforehand.
    EXPECT_EQ(gone_after_first, std::vector<bool>(l.ours.size(), true));
    // Created after the first pass, so its absence shows that the second pass cleans up too.
    EXPECT_FALSE(fs::exists(later));
    EXPECT_TRUE(fs::exists(l.folder / l.fresh));
    for (const auto& name : l.others) EXPECT_TRUE(fs::exists(l.folder / name)) << name;
  }
  const auto info = sink->messages(log::Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "removed stale temporary file: " +
                          (dir / "cfg" / ".team.cfg.3f09a1c2d4e5.tmp").string()),
            info.end());
}

}  // namespace prune_test
}  // namespace tidewing::app::serve
