/*
 * Builds a real directory tree with files of known size and age and runs the storage code on it,
 * from the scan up to the whole `storage` command. The scan functions take a root path and a list
 * of ids; storage_list and storage_prune add parsed command words and the groups of targets that
 * own each id; run_storage works all of these out from options and environment. A fresh tree is
 * made for each StorageTree test, and steps inside one test see the removals of earlier steps.
 * Links that lead out of the root show that nothing beyond it is measured or deleted.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "core/target.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "registry/test_services.hpp"
#include "sources/cli_asset.hpp"
#include "storage/command.hpp"
#include "storage/scan.hpp"

namespace tidewing::app {
namespace storage_test {

namespace fs = std::filesystem;

// Creates missing parent directories, writes `bytes` characters and then sets the modification
// time from a phrase that `touch` understands. The order matters, since writing after `touch`
// would reset the age. A failed assertion here ends only this helper, not the test that called it.
void write_file(const fs::path& p, std::size_t bytes, const char* when) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(bytes, 'x');
  ASSERT_EQ(std::system(fmt::format("touch -h -d '{}' '{}'", when, p.string()).c_str()), 0);
}

// A storage tree with old, fresh and future files, directories that are not storage ids, and
// symbolic links that lead out of the tree.
class StorageTree : public ::testing::Test {
 protected:
  // The sizes and ages below are the source of the numbers in the tests, so a change here has to
  // be carried into the expected listings and stale files.
  void SetUp() override {
    base_ =
        fs::temp_directory_path() / fmt::format("tidewing-storage-{}-{}", ::getpid(),
                                                ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(base_);
    // Root and outside are siblings under one base, so links can leave the root while TearDown
    // still cleans up everything.
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    // 100, 1000 and 10 bytes make the 1110 that storage_size reports for this id. The 10-byte file
    // is fresh and keeps its "tmp" directory alive when the two old ones are pruned.
    write_file(root_ / "aaaa1111/cache.json", 100, "40 days ago");
    write_file(root_ / "aaaa1111/tmp/old1", 1000, "40 days ago");
    write_file(root_ / "aaaa1111/tmp/new1", 10, "now");
    fs::create_directories(root_ / "aaaa1111/var");
    // Just past the 30-day limit that the tests use.
    write_file(root_ / "bbbb2222/cache.json", 2000, "31 days ago");
    fs::create_directories(root_ / "bbbb2222/tmp");
    fs::create_directories(root_ / "bbbb2222/var");
    // Both files are equally old, but only the one outside "var" may be pruned.
    write_file(root_ / "cccc3333/cache.json", 1, "40 days ago");
    write_file(root_ / "cccc3333/var/state", 1, "40 days ago");
    // Links inside a storage directory: "tmp" to a directory outside, "cache.json" to a file.
    write_file(outside_ / "victim", 5, "90 days ago");
    write_file(outside_ / "victim2", 5, "90 days ago");
    // The link targets are 90 days old, so following either link would make them count as stale.
    fs::create_directories(root_ / "dddd4444");
    fs::create_directory_symlink(outside_, root_ / "dddd4444/tmp");
    fs::create_symlink(outside_ / "victim2", root_ / "dddd4444/cache.json");
    // A storage id that is itself a link to a directory outside.
    write_file(base_ / "elsewhere/cache.json", 5, "90 days ago");
    fs::create_directory_symlink(base_ / "elsewhere", root_ / "eeee5555");
    write_file(root_ / "ffff6666", 5, "90 days ago");  // a file, not a directory
    // A time in the future is never old enough, not even for `clear`.
    write_file(root_ / "gggg7777/cache.json", 7, "tomorrow");
    write_file(root_ / ".hidden/cache.json", 5, "90 days ago");
    write_file(root_ / "with space/cache.json", 5, "90 days ago");
  }
  // remove_all deletes a symbolic link itself and does not follow it.
  void TearDown() override { fs::remove_all(base_); }

  // Gives the full path as text, the form in which the scan reports files.
  std::string p(std::string_view rel) const { return (root_ / rel).string(); }
  // Call this after any step that deletes. It covers the targets of the links, and also the
  // directories inside the root whose names are not storage ids.
  void expect_outside_untouched() {
    EXPECT_TRUE(fs::exists(outside_ / "victim"));
    EXPECT_TRUE(fs::exists(outside_ / "victim2"));
    EXPECT_TRUE(fs::exists(base_ / "elsewhere/cache.json"));
    EXPECT_TRUE(fs::exists(root_ / ".hidden/cache.json"));
    EXPECT_TRUE(fs::exists(root_ / "with space/cache.json"));
  }

  fs::path base_, root_, outside_;
};

TEST_F(StorageTree, ListsOnlyStorageIdDirectories) {
  // An empty filter selects every id and the result is sorted. The linked "eeee5555", the plain
  // file "ffff6666" and the names with a dot or a blank are left out.
  EXPECT_EQ(list_storage_uids(root_, {}),
            (std::vector<std::string>{"aaaa1111", "bbbb2222", "cccc3333", "dddd4444", "gggg7777"}));
  EXPECT_EQ(list_storage_uids(root_, {"cccc3333", "eeee5555", "nope"}),
            (std::vector<std::string>{"cccc3333"}));
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_storage_uids(base_ / "missing", {}).empty());
  // Regular files count, wherever they are below; links do not.
  EXPECT_EQ(storage_size(root_, "aaaa1111"), 1110u);
  // This directory holds nothing but links, so its size is 0.
  EXPECT_EQ(storage_size(root_, "dddd4444"), 0u);
}

TEST_F(StorageTree, PruneRemovesStaleFilesAndEmptyDirectoriesOnly) {
  log::CapturingSink* logs = nullptr;
  auto sink = std::make_shared<log::CapturingSink>();
  logs = sink.get();
  log::ScopedSink scope(sink);

  // The last argument decides whether files are deleted. The dry run comes first because it must
  // leave the tree whole for the real run below.
  const ScanResult dry = storage_scan(std::chrono::hours(24 * 30), root_, {}, false);
  // Every id gets an entry, even with nothing stale in it. The fresh "new1" is missing, and so is
  // "cccc3333/var/state" in spite of its 40 days.
  const ScanResult expected_stale = {
      {"aaaa1111", {{p("aaaa1111/cache.json"), false}, {p("aaaa1111/tmp/old1"), false}}},
      {"bbbb2222", {{p("bbbb2222/cache.json"), false}}},
      {"cccc3333", {{p("cccc3333/cache.json"), false}}},
      {"dddd4444", {}},
      {"gggg7777", {}},
  };
  EXPECT_EQ(dry, expected_stale);
  EXPECT_TRUE(fs::exists(root_ / "aaaa1111/tmp/old1"));
  EXPECT_TRUE(logs->events().empty());

  ScanResult removed = storage_scan(std::chrono::hours(24 * 30), root_, {}, true);
  for (auto& [uid, files] : removed)
    for (auto& f : files) EXPECT_TRUE(f.removed) << f.path;
  EXPECT_EQ(removed.size(), expected_stale.size());
  EXPECT_FALSE(fs::exists(root_ / "aaaa1111/cache.json"));
  EXPECT_FALSE(fs::exists(root_ / "aaaa1111/tmp/old1"));
  EXPECT_TRUE(fs::exists(root_ / "aaaa1111/tmp/new1"));   // fresh: keeps tmp and the directory
  EXPECT_FALSE(fs::exists(root_ / "aaaa1111/var"));       // an empty var goes all the same
  EXPECT_FALSE(fs::exists(root_ / "bbbb2222"));           // emptied: tmp, var and itself go
  EXPECT_TRUE(fs::exists(root_ / "cccc3333/var/state"));  // var is never pruned
  EXPECT_FALSE(fs::exists(root_ / "cccc3333/cache.json"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dddd4444/tmp"));
  EXPECT_TRUE(fs::exists(root_ / "gggg7777/cache.json"));
  expect_outside_untouched();
  // One message per deleted file: two in aaaa1111, one in bbbb2222 and one in cccc3333. The
  // directories that were removed as well are not logged.
  EXPECT_EQ(logs->messages(log::Level::Info).size(), 4u);
  EXPECT_EQ(logs->messages(log::Level::Info).front(),
            "removed persistent file " + p("aaaa1111/cache.json"));
}

TEST_F(StorageTree, CommandWordsAndOutput) {
  struct Case {
    std::vector<std::string> words;
    bool dry_run;
    std::string out;  // "{}" stands for the root
  };
  // The rows run one after another on the same tree. "BBBB2222" finds its directory because id
  // words are lower-cased. gggg7777 is named for both prune and clear and prints nothing in
  // either, as its file lies in the future.
  const std::vector<Case> cases = {
      {{"p", "BBBB2222"}, true, "bbbb2222: would remove {}/bbbb2222/cache.json\n"},
      {{"prune", "cccc3333", "gggg7777"}, false, "cccc3333: removed {}/cccc3333/cache.json\n"},
      // clear: every file not in the future, a moment-old one included.
      {{"clean", "aaaa1111", "gggg7777"},
       false,
       "aaaa1111: removed {0}/aaaa1111/cache.json\naaaa1111: removed {0}/aaaa1111/tmp/{1}\n"
       "aaaa1111: removed {0}/aaaa1111/tmp/{2}\n"},
      {{"c", "dddd4444"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.words[0]));
    const StorageWords words = read_storage_words(c.words);
    StringOutput out;
    storage_prune(words, {}, false, 30, c.dry_run, root_, out);
    if (c.words[0] == "clean") {
      // The two tmp files come in directory order.
      const bool old_first = out.text().find("old1") < out.text().find("new1");
      EXPECT_EQ(out.text(), fmt::format(fmt::runtime(c.out), root_.string(),
                                        old_first ? "old1" : "new1", old_first ? "new1" : "old1"));
    } else {
      EXPECT_EQ(out.text(), fmt::format(fmt::runtime(c.out), root_.string()));
    }
  }
  // Clearing took the fresh file too, so the directory was left empty and went with it. bbbb2222
  // is still there because its row was a dry run.
  EXPECT_FALSE(fs::exists(root_ / "aaaa1111"));
  EXPECT_TRUE(fs::exists(root_ / "bbbb2222/cache.json"));
  EXPECT_TRUE(fs::exists(root_ / "gggg7777/cache.json"));
  expect_outside_untouched();
}

TEST_F(StorageTree, ListShowsActiveUnusedAndStale) {
  // Groups are listed first, in the order given, and the remaining directories follow by id. An id
  // with a group but no directory is unused, one with both is active, and one with only a
  // directory is stale.
  const std::vector<StorageGroup> groups = {
      {"zzzz0000", {{"json://host/", {"b", "a"}}}},
      {"cccc3333", {{"json://other/", {}}, {"form://x/", {"ops"}}}},
  };
  StringOutput all;
  storage_list(read_storage_words({}), groups, false, root_, all);
  // Sizes use 1024 as the step: 1110 / 1024 is 1.08KB and 2000 / 1024 is 1.95KB. Tags are printed
  // sorted, and a target without tags gets no tags line.
  EXPECT_EQ(all.text(),
            "   1. zzzz0000                                             0.00B    unused\n"
            "      - json://host/\n"
            "      tags: a, b\n"
            "\n"
            "   2. cccc3333                                             2.00B    active\n"
            "      - json://other/\n"
            "      - form://x/\n"
            "      tags: ops\n"
            "\n"
            "   3. aaaa1111                                             1.08KB   stale\n"
            "\n"
            "   4. bbbb2222                                             1.95KB   stale\n"
            "\n"
            "   5. dddd4444                                             0.00B    stale\n"
            "\n"
            "   6. gggg7777                                             7.00B    stale\n");

  StringOutput tagged;
  // With the flag set, directories that belong to no group are left out, so no stale entry may
  // appear.
  storage_list(read_storage_words({"list"}), groups, true, root_, tagged);
  EXPECT_EQ(tagged.text().find("stale"), std::string::npos);
  EXPECT_NE(
      tagged.text().find("cccc3333                                             2.00B    active"),
      std::string::npos);

  StringOutput by_id;
  // An id word narrows the list to that directory, and numbering starts again at 1.
  storage_list(read_storage_words({"l", "GGGG7777"}), {}, false, root_, by_id);
  EXPECT_EQ(by_id.text(),
            "   1. gggg7777                                             7.00B    stale\n");

  // URL words that select no storage id list nothing, not every directory.
  StringOutput by_url;
  storage_list(read_storage_words({"json://host/"}), {}, false, root_, by_url);
  EXPECT_EQ(by_url.text(), "");
}

TEST(Storage, ActionWords) {
  struct Case {
    std::vector<std::string> words;
    StorageAction action;
    std::vector<std::string> uids, urls;
  };
  // Only the first word can be an action, and only in lower case: "Prune" and "prunes" are taken
  // as storage ids, and so is a "prune" in second place. Shortened forms such as "pr" work. Of the
  // other words, URLs are kept as they are, ids are lower-cased, and an empty word is dropped.
  const std::vector<Case> cases = {
      {{}, StorageAction::List, {}, {}},
      {{""}, StorageAction::List, {}, {}},
      {{"l"}, StorageAction::List, {}, {}},
      {{"p"}, StorageAction::Prune, {}, {}},
      {{"pr", "AbC"}, StorageAction::Prune, {"abc"}, {}},
      {{"c"}, StorageAction::Clear, {}, {}},
      {{"clean"}, StorageAction::Clear, {}, {}},
      {{"clear", "json://h/", "x"}, StorageAction::Clear, {"x"}, {"json://h/"}},
      {{"Prune"}, StorageAction::List, {"prune"}, {}},
      {{"prunes"}, StorageAction::List, {"prunes"}, {}},
      {{"3f2a", "prune"}, StorageAction::List, {"3f2a", "prune"}, {}},
  };
  for (const auto& c : cases) {
    const StorageWords w = read_storage_words(c.words);
    // The first row has no words, so its label must not read words[0].
    EXPECT_EQ(w.action, c.action) << (c.words.empty() ? "" : c.words[0]);
    EXPECT_EQ(w.uid_words, c.uids);
    EXPECT_EQ(w.url_words, c.urls);
  }
}

TEST(Storage, SizeText) {
  // A unit is used from 1024 of the one below: 1023 stays in bytes and 1536 becomes 1.50KB. TB is
  // the largest unit, so 2048 of them are not converted further. The `ull` suffix is needed
  // because shifting a 32-bit int this far would overflow.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0.00B"},           {512, "512.00B"},       {1023, "1023.00B"},
      {1024, "1.00KB"},       {1536, "1.50KB"},       {1048576, "1.00MB"},
      {5ull << 30, "5.00GB"}, {3ull << 40, "3.00TB"}, {2048ull << 40, "2048.00TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(storage_size_text(bytes), text) << bytes;
}

// Answers HOME with a directory chosen by the test and hides every other variable, so settings of
// the user who runs the tests cannot change the result. The rest, such as the clock, comes from
// SystemEnv.
class HomeEnv : public SystemEnv {
 public:
  explicit HomeEnv(std::string home) : home_(std::move(home)) {}
  std::optional<std::string> env_var(std::string_view name) const override {
    if (name == "HOME") return home_;
    if (name == "BELLCRY_CONFIG_PATH") return "";  // no configured sources
    return std::nullopt;
  }

 private:
  std::string home_;
};

// Runs the whole command on a runtime of its own and returns its exit code. It blocks until the
// command has finished, so the references to the options, environment and output stay valid
// throughout.
int run(std::vector<std::string> words, const Opts& opts, const Env& env, Output& out,
        CustomServices custom = {}) {
  runtime::Runtime rt;
  return rt.run_blocking(
      run_storage(std::move(words), opts, env, runtime::new_platform(rt), out, std::move(custom)));
}

TEST_F(StorageTree, RunStorageUsesTheExpandedStoragePath) {
  Opts opts;
  // The blanks are trimmed and "~" becomes HOME, which is base_ here, so the path ends up as
  // root_.
  opts.storage_path = "  ~/root ";
  const HomeEnv env(base_.string());
  StringOutput out;
  EXPECT_EQ(run({"prune", "bbbb2222"}, opts, env, out), 0);
  EXPECT_EQ(out.text(), fmt::format("bbbb2222: removed {}/bbbb2222/cache.json\n", root_.string()));
  EXPECT_FALSE(fs::exists(root_ / "bbbb2222"));

  // A negative age is refused with 2 before any file is touched; the 40-day-old file would
  // otherwise have been a candidate.
  opts.storage_prune_days = -1;
  StringOutput none;
  EXPECT_EQ(run({"prune"}, opts, env, none), 2);
  EXPECT_EQ(none.text(), "");
  EXPECT_TRUE(fs::exists(root_ / "aaaa1111/cache.json"));
}

TEST_F(StorageTree, UrlWordsSelectTheirStorage) {
  // A service known only to this test, so that a URL can be turned into a target without relying
  // on a built-in one.
  auto kind = make_service_details(
      {.id = "mine", .name = "Mine", .schemes = {"mine"}, .constructor = test::construct_minimal});
  const CustomServices custom = {{kind, nullptr}};
  auto named = parse_service_url("mine://named/?tag=ops", custom);
  ASSERT_TRUE(named);
  Opts opts;
  opts.storage_path = root_.string();
  // The id is derived from the target, so the test computes it the way the program does instead of
  // spelling it out. The home directory differs from the one used in the runs below, and the ids
  // must still agree.
  const std::string uid =
      target_storage_id(*named, build_cli_asset(opts, HomeEnv("/")).asset).value();
  const HomeEnv env(base_.string());

  // No storage yet: the target's id is listed as unused, and nothing else.
  StringOutput unused;
  // The first word is a URL and not an action, so this is a listing.
  EXPECT_EQ(run({"mine://named/?tag=ops"}, opts, env, unused, custom), 0);
  EXPECT_EQ(unused.text(), fmt::format("   1. {:<52} 0.00B    unused\n      - mine://named/...\n"
                                       "      tags: ops\n",
                                       uid));

  // Once a directory with the target's id exists, the same URL shows as active, with the three
  // bytes written here.
  write_file(root_ / uid / "cache.json", 3, "40 days ago");
  StringOutput active;
  EXPECT_EQ(run({"list", "mine://named/?tag=ops"}, opts, env, active, custom), 0);
  EXPECT_EQ(active.text(), fmt::format("   1. {:<52} 3.00B    active\n      - mine://named/...\n"
                                       "      tags: ops\n",
                                       uid));
  // With storage id words, only the targets whose id is among them count.
  StringOutput by_id;
  // The target's own id is not bbbb2222, so it drops out, and the directory is listed as stale
  // with no target under it.
  EXPECT_EQ(run({"list", "mine://named/?tag=ops", "bbbb2222"}, opts, env, by_id, custom), 0);
  EXPECT_EQ(by_id.text(), fmt::format("   1. {:<52} 1.95KB   stale\n", "bbbb2222"));

  // prune by URL word touches only that target's directory.
  StringOutput pruned;
  // The URL has no tag this time but must lead to the same directory, so tags play no part in the
  // id.
  EXPECT_EQ(run({"p", "mine://named/"}, opts, env, pruned, custom), 0);
  EXPECT_EQ(pruned.text(), fmt::format("{0}: removed {1}/{0}/cache.json\n", uid, root_.string()));
  EXPECT_TRUE(fs::exists(root_ / "bbbb2222/cache.json"));

  // --tag without a matching target: nothing is listed or pruned.
  opts.tag = {"other"};
  StringOutput none;
  // aaaa1111 and bbbb2222 still hold old files, so falling back to all directories would print
  // removals here.
  EXPECT_EQ(run({"prune", "mine://named/?tag=ops"}, opts, env, none, custom), 0);
  EXPECT_EQ(none.text(), "");
}

}  // namespace storage_test
}  // namespace tidewing::app
