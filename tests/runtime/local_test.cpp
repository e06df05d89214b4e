// file_operation and run_command through the platform.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "base/durable_file.hpp"
#include "core/plan.hpp"
#include "core/runner.hpp"
#include "core/store.hpp"
#include "core/store_file.hpp"
#include "http/runtime/files.hpp"
#include "http/runtime/platform.hpp"
#include "support/peers.hpp"

namespace local_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Local : ::testing::Test {
  tidewing::test::TempDir dir;
  rt::Runtime runtime;
  rt::AsyncPlatform platform{runtime};
  tw::Result<tw::FileOutcome> op(tw::FileOp o) {
    return runtime.run_blocking(platform.file_operation(o));
  }
  tw::Result<tw::CommandOutput> cmd(tw::CommandRequest r) {
    return runtime.run_blocking(platform.run_command(r));
  }
  static std::string bytes(const tw::Result<tw::FileOutcome>& r) {
    return std::get<tw::fileoutcome::Bytes>(*r).bytes;
  }
};

TEST_F(Local, ReadIsBoundedByItsLimit) {
  tidewing::test::write_file(dir.file("ten"), "0123456789");
  tidewing::test::write_file(dir.file("eleven"), "0123456789a");
  ::mkfifo(dir.file("fifo").c_str(), 0600);
  fs::create_symlink(dir.file("ten"), dir.file("link"));
  fs::create_symlink("/dev/zero", dir.file("zero"));
  struct Case {
    std::string file;
    std::uint64_t limit;
    std::string expect;  // bytes, or the error text
    bool ok;
    bool follow_links = true;
  };
  const std::vector<Case> cases = {
      {"ten", 10, "0123456789", true},
      {"eleven", 0, "0123456789a", true},
      {"eleven", 10, "invalid message: " + dir.file("eleven") + ": not a file of at most 10 bytes",
       false},
      {".", 0, "invalid message: " + dir.file(".") + ": not a file of at most 0 bytes", false},
      {"fifo", 0, "invalid message: " + dir.file("fifo") + ": not a file of at most 0 bytes",
       false},
      {"missing", 0, "transport error: " + dir.file("missing") + ": No such file or directory",
       false},
      // A link is followed to its file unless links are refused; a device is never read.
      {"link", 10, "0123456789", true},
      {"link", 10, "invalid message: " + dir.file("link") + ": not a file of at most 10 bytes",
       false, false},
      {"zero", 0, "invalid message: " + dir.file("zero") + ": not a file of at most 0 bytes",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = op(tw::fileop::Read{dir.file(c.file), c.limit, c.follow_links});
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? bytes(r) : r.error().display(), c.expect);
  }
}

// The services' store reads no cache.json that it could not have written: one larger than the
// limit (sparse here, so it takes no room), a FIFO and a link each fail the load and are left
// alone (not removed as corrupted, not saved over); a store that would outgrow the limit is
// not written.
TEST_F(Local, StoreReadsAndWritesNoCacheFileBeyondItsLimit) {
  auto context = tw::PlanContext::for_store(rt::new_platform(runtime));
  const auto load_and_save = [&](const std::string& ns) {
    auto store = tw::open_store(fs::path(dir.path), ns);
    runtime.run_blocking(tw::run_plan_step(context, std::nullopt, store->load()));
    store->set("k", "v");
    runtime.run_blocking(tw::run_plan_step(context, std::nullopt, store->save()));
    return store;
  };
  const auto cache = [&](const std::string& ns) { return dir.file(ns + "/cache.json"); };
  struct Case {
    std::string ns;
    std::function<void(const std::string&)> make;  // at the cache path
    bool link;
  } cases[] = {
      {"sparse",
       [](const std::string& path) {
         tidewing::test::write_file(path, "{}");
         fs::resize_file(path, tw::kMaxCacheFile + 1);
       },
       false},
      {"fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, false},
      {"zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }, true},
      {"link",
       [this](const std::string& path) {
         const std::string other = dir.file("elsewhere.json");
         tidewing::test::write_file(other, "{}");
         fs::create_symlink(other, path);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    fs::create_directories(dir.file(c.ns));
    c.make(cache(c.ns));
    const auto before = fs::symlink_status(cache(c.ns));
    load_and_save(c.ns);
    const auto after = fs::symlink_status(cache(c.ns));
    EXPECT_EQ(after.type(), before.type());
    if (before.type() == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(cache(c.ns)), tw::kMaxCacheFile + 1);
    }
  }
  // One value past the limit: nothing is written; within it, the file reads back.
  auto big = tw::open_store(fs::path(dir.path), "big");
  runtime.run_blocking(tw::run_plan_step(context, std::nullopt, big->load()));
  big->set("k", std::string(tw::kMaxCacheFile, 'x'));
  runtime.run_blocking(tw::run_plan_step(context, std::nullopt, big->save()));
  EXPECT_FALSE(fs::exists(cache("big")));
  EXPECT_TRUE(big->dirty());
  big->set("k", std::string(1000, 'x'));
  runtime.run_blocking(tw::run_plan_step(context, std::nullopt, big->save()));
  auto again = tw::open_store(fs::path(dir.path), "big");
  runtime.run_blocking(tw::run_plan_step(context, std::nullopt, again->load()));
  EXPECT_EQ(again->get_text("k"), std::string(1000, 'x'));
}

TEST_F(Local, ProbeReportsSizeTypeAndExecutable) {
  tidewing::test::write_file(dir.file("script"), std::string(100, '#'));
  ::chmod(dir.file("script").c_str(), 0744);
  tidewing::test::write_file(dir.file("plain"), "abc");
  ::chmod(dir.file("plain").c_str(), 0644);
  auto info = [&](const std::string& name) {
    return std::get<tw::fileoutcome::Probe>(op(tw::fileop::Probe{dir.file(name)}).value()).info;
  };
  EXPECT_EQ(info("script"), (tw::FileInfo{100, true, true}));
  EXPECT_EQ(info("plain"), (tw::FileInfo{3, true, false}));
  auto d = info(".");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->is_file);
  EXPECT_FALSE(d->executable);
  EXPECT_FALSE(info("missing"));
}

TEST_F(Local, WriteReplacesAtomicallyThroughTmp) {
  const auto target = dir.file("c.json");
  ASSERT_TRUE(op(tw::fileop::Write{target, "first", true}));
  EXPECT_EQ(tidewing::test::read_file(target), "first");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(dir.file("tmp")));
  EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
  ASSERT_TRUE(op(tw::fileop::Write{target, "second", false}));
  EXPECT_EQ(tidewing::test::read_file(target), "second");

  // A rename over a directory fails, names the target and leaves no temporary file.
  fs::create_directories(dir.file("d/sub"));
  auto r = op(tw::fileop::Write{dir.file("d"), "x", false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("transport error: " + dir.file("d") + ": "))
      << r.error().display();
  EXPECT_TRUE(fs::is_empty(dir.file("tmp")));

  // A write and a removal are on disk when they return: the directory of the file is synced.
  std::vector<fs::path> synced;
  tw::directory_sync_observer() = [&](const fs::path& d) { synced.push_back(d); };
  ASSERT_TRUE(op(tw::fileop::Write{target, "third", true}));
  ASSERT_TRUE(op(tw::fileop::Remove{target}));
  ASSERT_TRUE(op(tw::fileop::Remove{target}));  // nothing to remove: nothing synced
  tw::directory_sync_observer() = nullptr;
  EXPECT_EQ(synced, (std::vector<fs::path>{dir.path, dir.path}));

  auto [tmpdir, tmpfile] = rt::temp_file_paths("cache.json", *tw::system_env());
  EXPECT_EQ(tmpdir, "tmp");
  EXPECT_TRUE(std::regex_match(
      tmpfile, std::regex("tmp/\\." + std::to_string(::getpid()) + "-[0-9a-f]{12}\\.tmp")))
      << tmpfile;
}

TEST_F(Local, AppendRemoveTouchAndCreateDir) {
  const auto f = dir.file("log");
  ASSERT_TRUE(op(tw::fileop::Append{f, "a"}));
  ASSERT_TRUE(op(tw::fileop::Append{f, "b"}));
  EXPECT_EQ(tidewing::test::read_file(f), "ab");

  struct stat before {};
  ::stat(f.c_str(), &before);
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, f.c_str(), old, 0);
  ASSERT_TRUE(op(tw::fileop::Touch{f}));
  struct stat after {};
  ::stat(f.c_str(), &after);
  EXPECT_GT(after.st_mtim.tv_sec, 1000);
  EXPECT_EQ(after.st_atim.tv_sec, 1000);  // access time untouched

  auto t = op(tw::fileop::Touch{dir.file("nothing")});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(),
            "transport error: " + dir.file("nothing") + ": No such file or directory");

  EXPECT_TRUE(op(tw::fileop::Remove{f}));
  EXPECT_TRUE(op(tw::fileop::Remove{f}));  // already gone: still done
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(op(tw::fileop::Remove{dir.path}));  // a directory is not removed

  ASSERT_TRUE(op(tw::fileop::CreateDir{dir.file("p/q/r"), true}));
  ASSERT_TRUE(op(tw::fileop::CreateDir{dir.file("p/q/r"), true}));
  struct stat d {};
  ::stat(dir.file("p/q").c_str(), &d);
  EXPECT_EQ(d.st_mode & 0777, 0700u);
}

TEST_F(Local, IconDirectoryIsPrivateAndNeverALink) {
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  const auto icons = dir.file("tidewing");
  // Created 0700 even without owner_only, and tightened when it already exists.
  ASSERT_TRUE(op(tw::fileop::Write{icons + "/icon.png", "png", false}));
  struct stat st {};
  ASSERT_EQ(::lstat(icons.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(icons.c_str(), 0777);
  ASSERT_TRUE(op(tw::fileop::CreateDir{icons, false}));
  ::lstat(icons.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted in its place is refused.
  fs::remove_all(icons);
  fs::create_directory(dir.file("elsewhere"));
  fs::create_directory_symlink(dir.file("elsewhere"), icons);
  auto r = op(tw::fileop::Write{icons + "/icon.png", "png", false});
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

TEST_F(Local, CommandsRunWithInputCodesAndTimeouts) {
  struct Case {
    std::string script;
    std::optional<std::string> input;
    std::string out, err;
    int code;
  };
  const std::string big(1 << 20, 'x');  // far beyond a pipe's capacity, both ways
  const std::vector<Case> cases = {
      {"cat", "hello", "hello", "", 0},
      {"echo out; echo err >&2; exit 3", std::nullopt, "out\n", "err\n", 3},
      {"read x; echo \"[$?$x]\"", std::nullopt, "[1]\n", "", 0},  // stdin is the null device
      {"kill -9 $$", std::nullopt, "", "", -1},
      {"cat; cat >&2 </dev/null", big, big, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    tw::CommandRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", c.script};
    req.input = c.input;
    req.timeout = 10s;
    auto r = cmd(req);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->code, c.code);
  }
  tw::CommandRequest slow;
  slow.program = "sh";  // found on the search path
  slow.args = {"-c", "sleep 10"};
  slow.timeout = 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cmd(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "transport error: sh: timed out");

  // A child that never reads a large input cannot hold the run past its time-out.
  tw::CommandRequest stuck;
  stuck.program = "/bin/sh";
  stuck.args = {"-c", "sleep 10"};
  stuck.input = big;
  stuck.timeout = 200ms;
  r = cmd(stuck);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "transport error: /bin/sh: timed out");

  tw::CommandRequest missing;
  missing.program = "tidewing-no-such-program";
  r = cmd(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "transport error: tidewing-no-such-program: No such file or directory");
}

TEST_F(Local, CommandFilesAreWrittenOnlyWhenTheyDiffer) {
  const auto f = dir.file("in/sub/args.txt");
  tw::CommandRequest req;
  req.program = "/bin/cat";
  req.args = {f};
  req.files = {{f, "contents"}};
  auto r = cmd(req);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "contents");
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, f.c_str(), old, 0);
  ASSERT_TRUE(cmd(req));
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);  // same contents: left alone
  req.files = {{f, "changed"}};
  r = cmd(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "changed");
}

}  // namespace

}  // namespace local_test
