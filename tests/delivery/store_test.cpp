/*
 * Exercises the persistent store against a recording platform with in-memory files and a fake
 * clock. A fixture opens a store, sets or reads entries directly, and passes the steps from load()
 * and save() to run(), which is what makes the file operations happen. Tests then inspect the
 * recorded operations, the file's bytes, the captured warnings and the dirty flag. A dirty store
 * is written at the next save, a clean one is not. The last tests check the file format with a
 * Python script and cover the in-memory delivery record.
 */
#include "core/store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "core/plan.hpp"
#include "core/runner.hpp"
#include "support/paths.hpp"
#include "support/recording_platform.hpp"

namespace store_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

struct StoreFixture {
  std::shared_ptr<tw::test::RecordingPlatform> platform = tw::test::RecordingPlatform::make();
  std::shared_ptr<tw::log::CapturingSink> sink = std::make_shared<tw::log::CapturingSink>();
  // Declared after the sink because members are initialised in declaration order and the scope
  // takes the sink.
  tw::log::ScopedSink scope{sink};
  std::shared_ptr<tw::WarningsList> warnings = std::make_shared<tw::WarningsList>();
  std::string dir;
  tw::StoreHandle store;

  // The static counter gives each fixture its own directory. Opening one path twice yields the
  // same store object, so a shared directory could carry entries from test to test.
  explicit StoreFixture(std::string ns = "abc123") {
    static int counter = 0;
    dir = fmt::format("/storage{}", ++counter);
    store = open(ns);
  }
  tw::StoreHandle open(std::string_view ns) {
    tw::WarningsScope installed(warnings);
    return tw::open_store(std::filesystem::path(dir), ns, platform->env_handle());
  }
  // Fits only the default namespace; a fixture built with another one has its file elsewhere.
  std::string cache() const { return dir + "/abc123/cache.json"; }
  // Runs the step to its end before returning. The warnings list is installed around it so that
  // messages raised while loading or saving reach this fixture's list.
  void run(tw::PlanStep step) {
    tw::WarningsScope installed(warnings);
    auto context = tw::PlanContext::for_store(platform);
    (void)tw::run_sync(tw::run_plan_step(context, std::nullopt, std::move(step)));
  }
  std::size_t writes() const {
    std::size_t n = 0;
    // holds_alternative gives a bool, so each Write adds 1 and other operations add 0.
    for (const auto& op : platform->file_ops) n += std::holds_alternative<tw::fileop::Write>(op);
    return n;
  }
};

TEST(StoreNamespace, Rules) {
  for (const char* good : {"a", "0abc", "ab-c.d_e", "Z9"})
    EXPECT_TRUE(tw::is_store_namespace(good)) << good;
  // A letter or digit must come first, so "_a" and ".a" fail although dots and underscores are
  // accepted later in a name.
  for (const char* bad : {"", "-a", ".a", "a/b", "a b", "_a", "ä"})
    EXPECT_FALSE(tw::is_store_namespace(bad)) << bad;
  EXPECT_EQ(tw::store_mode_from_text(" Flush "), tw::StoreMode::Flush);
  EXPECT_EQ(tw::store_mode_from_text("MEMORY"), tw::StoreMode::Memory);
  EXPECT_EQ(tw::store_mode_from_text("auto"), tw::StoreMode::Auto);
  EXPECT_EQ(tw::store_mode_from_text("sometimes"), std::nullopt);
}

TEST(StoreNamespace, InvalidOneFallsBackToMemoryWithAWarning) {
  for (const char* bad : {"a/b", "-abc"}) {
    StoreFixture f;
    auto store = f.open(bad);
    EXPECT_FALSE(store->path());
    const auto text = fmt::format("persistent storage namespace {} is invalid; using memory", bad);
    EXPECT_EQ(f.warnings->snapshot().back(), text);
    // The memory store still takes entries, but its save must not produce a single write.
    store->set("k", 1);
    f.run(store->save());
    EXPECT_EQ(f.writes(), 0u);
  }
}

TEST(Store, OneObjectPerPath) {
  StoreFixture f;
  auto again = f.open("abc123");
  EXPECT_EQ(again.get(), f.store.get());
  EXPECT_NE(f.open("other").get(), f.store.get());
  EXPECT_EQ(f.store->debug(),
            fmt::format("PersistentStore {{ path: Some(\"{}/abc123\") }}", f.dir));
}

TEST(Store, ChecksumOfTrueWithoutExpiry) {
  // The hashed text is the value as JSON, a colon, then the expiry, with "never" standing for
  // none. The checksum keeps the first six hex digits of its SHA-256.
  EXPECT_EQ(tw::store_checksum_input(true, std::nullopt), "true:never");
  EXPECT_EQ(tw::store_checksum(true, std::nullopt),
            tw::hex_lower(tw::sha256_digest("true:never")).substr(0, 6));
  // Object keys come out sorted and a whole-second expiry loses its fraction, so 1704164705.0 is
  // hashed as 1704164705. Any other spelling would give a different checksum for the same entry.
  EXPECT_EQ(tw::store_checksum_input(json{{"b", 1}, {"a", "x"}}, 1704164705.0),
            R"({"a":"x","b":1}:1704164705)");
  EXPECT_EQ(tw::shortest_double_text(1704164645.25), "1704164645.25");
}

TEST(Store, EqualValueKeepsTheStoreClean) {
  StoreFixture f;
  f.run(f.store->load());
  f.store->set("token", "abc");
  EXPECT_TRUE(f.store->dirty());
  f.run(f.store->save());
  EXPECT_EQ(f.writes(), 1u);
  EXPECT_TRUE(f.platform->has_dir(f.dir + "/abc123/var"));
  // Setting the value already held leaves the store clean, so the second save writes nothing and
  // the count stays at 1.
  f.store->set("token", "abc");
  EXPECT_FALSE(f.store->dirty());
  f.run(f.store->save());
  EXPECT_EQ(f.writes(), 1u);
  f.store->set_transient("session", 5);  // transient entries never make the store dirty
  EXPECT_FALSE(f.store->dirty());
  EXPECT_EQ(f.store->get("session"), json(5));
}

TEST(Store, ExpiryHidesEntriesAndSavingOnlyExpiredOnesRemovesTheFile) {
  StoreFixture f;
  f.run(f.store->load());
  f.store->set("short", "x", std::chrono::seconds(10));
  f.store->set("long", "y", std::chrono::seconds(100));
  f.run(f.store->save());
  auto written = json::parse(*f.platform->file(f.cache()));
  // The file holds the expiry as an absolute time in seconds, not as the 10-second lifetime passed
  // to set().
  EXPECT_EQ(written["short"]["x"].get<double>(), tw::test::FakeEnv::kStartSeconds + 10.0);
  f.platform->fake_env()->advance(std::chrono::seconds(10));  // exactly at expiry: expired
  EXPECT_EQ(f.store->get("short"), std::nullopt);
  EXPECT_FALSE(f.store->contains("short"));
  EXPECT_EQ(f.store->get_text("long"), "y");
  EXPECT_FALSE(f.store->dirty());  // expiry alone does not make a store dirty
  f.store->set("other", 1);
  // The clock is now 210 seconds past the start, beyond the expiry of "long" at 100. Once "other"
  // is removed no live entry remains, so the save deletes the file instead of writing an empty
  // object.
  f.platform->fake_env()->advance(std::chrono::seconds(200));
  f.store->remove({"other"});
  f.run(f.store->save());
  EXPECT_FALSE(f.platform->file(f.cache()));
  EXPECT_TRUE(std::holds_alternative<tw::fileop::Remove>(f.platform->file_ops.back()));
}

TEST(Store, HandEditedMemberIsDroppedAndTheFileRewritten) {
  StoreFixture f;
  // A stored member has three parts: "!" for the checksum, "v" for the value and "x" for the
  // expiry, null when there is none.
  const json good = {
      {"!", tw::store_checksum("keep", std::nullopt)}, {"v", "keep"}, {"x", nullptr}};
  // The checksum belongs to "old" while the value says "new", as after an edit by hand.
  const json edited = {
      {"!", tw::store_checksum("old", std::nullopt)}, {"v", "new"}, {"x", nullptr}};
  // This one has no checksum and a text expiry. It is dropped for its shape, without the tampering
  // message that b gets.
  const json shape = {{"v", 1}, {"x", "soon"}};
  f.platform->put_file(f.cache(), json{{"a", good}, {"b", edited}, {"c", shape}}.dump());
  f.run(f.store->load());
  EXPECT_EQ(f.store->get("a"), json("keep"));
  EXPECT_EQ(f.store->get("b"), std::nullopt);
  EXPECT_EQ(f.store->get("c"), std::nullopt);
  // Dropping members makes the store dirty, which is why the next save rewrites the file with only
  // a in it.
  EXPECT_TRUE(f.store->dirty());
  const auto debug = f.sink->messages(tw::log::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "tampering detected with cache entry b"),
            debug.end());
  EXPECT_EQ(std::find(debug.begin(), debug.end(), "tampering detected with cache entry c"),
            debug.end());
  EXPECT_TRUE(std::holds_alternative<tw::fileop::Touch>(f.platform->file_ops.back()));
  f.run(f.store->save());
  EXPECT_EQ(*f.platform->file(f.cache()), (json{{"a", good}}.dump()));
}

TEST(Store, CorruptedContentIsReportedAndRemoved) {
  // JSON that isn't an object and text that isn't JSON are handled alike: one warning, and the
  // file is removed.
  for (const char* content : {"[1,2]", "{not json"}) {
    StoreFixture f;
    f.platform->put_file(f.cache(), content);
    f.run(f.store->load());
    EXPECT_EQ(f.warnings->snapshot(), (std::vector<std::string>{fmt::format(
                                          "corrupted persistent cache content: {}", f.cache())}));
    EXPECT_FALSE(f.platform->file(f.cache()));
  }
}

TEST(Store, FailedSaveStaysDirtySoALaterSaveWritesAgain) {
  StoreFixture f;
  f.run(f.store->load());
  f.store->set("token", "t1");
  // The predicate chooses which file operations fail. Here only writes do, and passing an empty
  // one later lifts the failure.
  f.platform->fail_files(
      [](const tw::FileOp& op) { return std::holds_alternative<tw::fileop::Write>(op); });
  f.run(f.store->save());
  EXPECT_EQ(
      f.warnings->snapshot(),
      (std::vector<std::string>{fmt::format("could not write persistent cache {}", f.cache())}));
  // The flag may be cleared only by a save that succeeded; otherwise the retry below would find
  // nothing to do and the token would be lost.
  EXPECT_TRUE(f.store->dirty());
  f.platform->fail_files({});
  f.run(f.store->save());
  ASSERT_TRUE(f.platform->file(f.cache()));
  EXPECT_EQ(json::parse(*f.platform->file(f.cache()))["token"]["v"], "t1");
  EXPECT_FALSE(f.store->dirty());
}

TEST(Store, UnreadableCacheIsNeverSavedOver) {
  // The load can fail at the probe, or at the read after a probe that worked; both must protect
  // the file.
  for (bool probe_fails : {true, false}) {
    StoreFixture f;
    f.platform->put_file(f.cache(), "{\"precious\":1}");
    f.platform->fail_files([probe_fails](const tw::FileOp& op) {
      return probe_fails ? std::holds_alternative<tw::fileop::Probe>(op)
                         : std::holds_alternative<tw::fileop::Read>(op);
    });
    f.run(f.store->load());
    ASSERT_EQ(f.warnings->snapshot().size(), 1u);
    EXPECT_EQ(
        f.warnings->snapshot()[0],
        fmt::format("could not load persistent cache {0}: transport error: {0}: Permission denied",
                    f.cache()));
    // A failed load still counts as loaded, so the file's survival below isn't owed to a load that
    // is still pending.
    EXPECT_TRUE(f.store->loaded());
    f.platform->fail_files({});
    f.store->set("token", "new");
    f.run(f.store->save());
    EXPECT_EQ(*f.platform->file(f.cache()), "{\"precious\":1}");
  }
}

TEST(Store, SaveAskedDuringALoadIsMadeWhenTheLoadEnds) {
  StoreFixture f;
  f.platform->put_file(
      f.cache(),
      json{{"a", {{"!", tw::store_checksum(1, std::nullopt)}, {"v", 1}, {"x", nullptr}}}}.dump());
  auto load = f.store->load();  // under way: cache.json not read yet
  f.store->set("b", 2);
  f.run(f.store->save());  // must not replace the file with {"b"} alone
  EXPECT_EQ(f.writes(), 0u);
  // Finishing the load brings in a from the file beside b from memory, then makes the save that
  // was held back, so both are written.
  f.run(std::move(load));
  auto written = json::parse(*f.platform->file(f.cache()));
  EXPECT_EQ(written["a"]["v"], 1);
  EXPECT_EQ(written["b"]["v"], 2);
}

TEST(Store, FileBytesAndChecksumsAgreeWithPython) {
  StoreFixture f;
  f.run(f.store->load());
  // Keys are set out of order, and the value mixes a fraction, a non-ASCII letter, a null and
  // nesting, where two JSON writers are likeliest to differ.
  f.store->set("zeta", json{{"list", {1, 2.5, "ü"}}, {"nested", {{"k", nullptr}}}});
  f.store->set("alpha", "token", std::chrono::milliseconds(1500));
  f.store->set("mid", 42, std::chrono::seconds(60));
  f.store->set_transient("hidden", "no");
  f.run(f.store->save());
  const auto bytes = *f.platform->file(f.cache());
  const std::string path = ::testing::TempDir() + "/tidewing_cache.json";
  std::ofstream(path, std::ios::binary) << bytes;
  // Python parses the file and dumps it again with sorted keys and compact separators, which must
  // give the same text. It then rebuilds each checksum from value and expiry. The printed keys
  // also show that the transient entry wasn't saved.
  const std::string script = R"PY(
import hashlib, json, sys
raw = open(sys.argv[1], encoding="utf-8").read()
data = json.loads(raw)
again = json.dumps(data, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
assert raw == again, (raw, again)
assert list(data) == sorted(data)
for key, member in data.items():
    assert list(member) == ["!", "v", "x"], member
    x = member["x"]
    if x is None:
        xs = "never"
    elif float(x).is_integer():
        xs = str(int(x))
    else:
        xs = repr(float(x))
    text = json.dumps(member["v"], separators=(",", ":"), ensure_ascii=False, sort_keys=True) + ":" + xs
    assert hashlib.sha256(text.encode()).hexdigest()[:6] == member["!"], (key, text)
print(",".join(data))
)PY";
  const std::string script_path = ::testing::TempDir() + "/tidewing_cache_check.py";
  std::ofstream(script_path) << script;
  // Standard error is merged into the output so that a failed Python assertion appears in the
  // test's message.
  const std::string command = fmt::format("{} {} {} 2>&1", tw::test::kPython, script_path, path);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "alpha,mid,zeta\n");
}

TEST(DeliveryMemory, RecordsAndLooksUp) {
  auto memory = std::make_shared<tw::DeliveryMemory>();
  EXPECT_FALSE(tw::delivery_recorded(memory, "m1"));
  tw::record_delivery(memory, "m1");
  EXPECT_TRUE(tw::delivery_recorded(memory, "m1"));
  // The key contains NUL characters, so its length is given: 1 + 9 + 1 + 2 = 13. Without it the
  // string would end at the first NUL and be empty.
  EXPECT_EQ(tw::store_get(memory, std::string("\0delivered\0m1", 13)), json(true));
  tw::store_set(memory, "k", 1);
  tw::store_set(memory, "k", 2);
  EXPECT_EQ(tw::store_get(memory, "k"), json(2));
  // With a null handle, recording does nothing and lookups find nothing, so callers need no check
  // of their own.
  tw::DeliveryMemoryHandle none;
  tw::record_delivery(none, "m1");
  EXPECT_FALSE(tw::delivery_recorded(none, "m1"));
  EXPECT_EQ(tw::store_get(none, "k"), std::nullopt);
}

}  // namespace

}  // namespace store_test
