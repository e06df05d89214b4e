// The configuration store on a real directory: saves in both layouts, owner-only modes, the
// creation marker, the caches and their fingerprint rule, logins and password digests
// (checked against Python's hashlib), and the reading of stored configurations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <fstream>

#include "base/durable_file.hpp"
#include "http/runtime/runtime.hpp"
#include "serve/store.hpp"
#include "shell.hpp"

namespace tidewing::app::serve {
namespace store_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string python(const std::string& code) {
  return test::command_line("/usr/bin/python3 -c \"" + code + "\"");
}

void set_mtime(const fs::path& p, std::int64_t seconds_ago) {
  const auto t = std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const timeval times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0) << p;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Store : ::testing::TestWithParam<StatefulMode> {
  fs::path dir = fs::path(::testing::TempDir()) /
                 ("store_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  runtime::Runtime rt;
  std::unique_ptr<ConfigStore> store;
  void SetUp() override {
    fs::remove_all(dir);
    ::umask(022);
    store = std::make_unique<ConfigStore>(rt.impl(),
                                          StoreLayout{dir / "cfg", Secret("salt"), GetParam()});
  }
  void TearDown() override { fs::remove_all(dir); }
  template <class T>
  T run(Task<T> t) {
    return rt.run_blocking(std::move(t));
  }
  fs::path file(std::string key, bool yaml = false) {
    return config_file_name(store->layout(), key, yaml);
  }
  fs::path side(std::string key, std::string ext) {
    return side_file_path(store->layout(), key, ext);
  }
};

TEST_P(Store, SaveReplaceAndCreationMarker) {
  const bool hash = GetParam() == StatefulMode::Hash;
  ASSERT_TRUE(run(save_config(*store, "k", "json://a/", config::ConfigFormat::Text)));
  EXPECT_EQ(slurp(file("k")), hash ? encode_stored_config("json://a/") : "json://a/");
  ASSERT_TRUE(fs::exists(side("k", "created")));
  EXPECT_EQ(fs::file_size(side("k", "created")), 0u);
  EXPECT_EQ(mode_of(file("k")), 0600u);
  EXPECT_EQ(mode_of(side("k", "created")), 0600u);
  EXPECT_EQ(mode_of(dir / "cfg"), 0700u);
  if (hash) {
    EXPECT_EQ(mode_of(file("k").parent_path()), 0700u);
  }
  set_mtime(side("k", "created"), 1000);
  const auto created = fs::last_write_time(side("k", "created"));
  ASSERT_TRUE(run(save_config(*store, "k", "urls: [json://b/]", config::ConfigFormat::Yaml)));
  EXPECT_FALSE(fs::exists(file("k")));
  EXPECT_TRUE(fs::exists(file("k", true)));
  EXPECT_EQ(fs::last_write_time(side("k", "created")), created);
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  auto loaded = run(load_stored_config(*store, "k"));
  ASSERT_TRUE(std::holds_alternative<StoredConfig>(loaded));
  EXPECT_EQ(std::get<StoredConfig>(loaded).text, "urls: [json://b/]");
  EXPECT_EQ(std::get<StoredConfig>(loaded).format, config::ConfigFormat::Yaml);
}

TEST_P(Store, AHandWrittenFileKeepsItsCreationTime) {
  fs::create_directories(file("old").parent_path());
  const bool hash = GetParam() == StatefulMode::Hash;
  std::ofstream(file("old"), std::ios::binary) << (hash ? encode_stored_config("x") : "x");
  set_mtime(file("old"), 5000);
  const auto before = fs::last_write_time(file("old"));
  ASSERT_TRUE(run(save_config(*store, "old", "y", config::ConfigFormat::Text)));
  EXPECT_EQ(fs::last_write_time(side("old", "created")), before);
  EXPECT_TRUE(run(config_created_time(*store, "old")));
  EXPECT_FALSE(run(config_created_time(*store, "nothing")));
}

TEST_P(Store, FileOperations) {
  EXPECT_EQ(run(store_remove(*store, dir / "missing")), RemoveOutcome::Missing);
  EXPECT_EQ(run(remove_login(*store, "nobody")), RemoveOutcome::Missing);
  EXPECT_TRUE(run(store_writable(*store, dir / "new" / "deep")));
  EXPECT_TRUE(fs::exists(dir / "new" / "deep" / ".tmp_hc"));
  EXPECT_EQ(mode_of(dir / "new" / "deep" / ".tmp_hc"), 0600u);
  // A file where the directory should be: the write fails and leaves nothing.
  fs::create_directories(dir);
  std::ofstream(dir / "blocker") << "x";
  EXPECT_FALSE(run(store_write(*store, dir / "blocker" / "f", "b")));
  EXPECT_FALSE(run(store_writable(*store, dir / "blocker")));
  auto read = run(store_read(*store, dir / "absent"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().missing);
}

// A save, a login and a removal are on disk when they answer: the directory that holds the
// changed name is synced (the file's own sync does not record its name).
TEST_P(Store, ChangesSyncTheirDirectory) {
  std::vector<fs::path> synced;
  directory_sync_observer() = [&](const fs::path& d) { synced.push_back(d); };
  const fs::path folder = file("k").parent_path();
  const auto count = [&] { return std::count(synced.begin(), synced.end(), folder); };
  ASSERT_TRUE(run(save_config(*store, "k", "json://a/", config::ConfigFormat::Text)));
  EXPECT_GE(count(), 2);  // the configuration and the new creation marker
  synced.clear();
  ASSERT_TRUE(run(write_login(*store, "k", LoginRecord{"public", {}, {}})));
  EXPECT_EQ(count(), 1);
  synced.clear();
  EXPECT_EQ(run(store_remove(*store, file("k"))), RemoveOutcome::Removed);
  EXPECT_EQ(count(), 1);
  directory_sync_observer() = nullptr;
}

TEST_P(Store, ReadingAndTheCache) {
  ASSERT_TRUE(run(save_config(*store, "k", "first", config::ConfigFormat::Text)));
  set_mtime(file("k"), 10);
  auto read = [&] {
    auto r = run(load_stored_config(*store, "k"));
    return std::holds_alternative<StoredConfig>(r) ? std::get<StoredConfig>(r).text : "?";
  };
  EXPECT_EQ(read(), "first");  // now cached with the settled fingerprint
  // Same length, same modification time, changed in place: the change time tells.
  const bool hash = GetParam() == StatefulMode::Hash;
  std::ofstream(file("k"), std::ios::binary | std::ios::in)
      << (hash ? encode_stored_config("other") : "other");
  set_mtime(file("k"), 10);
  EXPECT_EQ(read(), "other");
  // A file younger than two seconds is always read.
  std::ofstream(file("k"), std::ios::binary | std::ios::in)
      << (hash ? encode_stored_config("third") : "third");
  EXPECT_EQ(read(), "third");
  // Both formats present: the TEXT one.
  std::ofstream(file("k", true), std::ios::binary)
      << (hash ? encode_stored_config("yaml") : "yaml");
  EXPECT_EQ(read(), "third");
  // Not decodable: unreadable, not missing.
  std::ofstream(file("k"), std::ios::binary | std::ios::trunc) << "\xff\xfe";
  EXPECT_TRUE(std::holds_alternative<ConfigUnreadable>(run(load_stored_config(*store, "k"))));
  fs::remove(file("k"));
  fs::remove(file("k", true));
  EXPECT_TRUE(std::holds_alternative<NoConfig>(run(load_stored_config(*store, "k"))));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Store,
                         ::testing::Values(StatefulMode::Hash, StatefulMode::Simple),
                         [](const auto& info) {
                           return info.param == StatefulMode::Hash ? std::string("Hash")
                                                                   : std::string("Simple");
                         });

// The longest text the decoder gives back is saved and read back, one byte more is not saved:
// no file the store writes is larger than what it reads. A larger file is unreadable, and a
// linked login is refused (the store writes none).
TEST_P(Store, WhatIsSavedReadsBackAndNothingLarger) {
  const bool hash = GetParam() == StatefulMode::Hash;
  const std::string longest(kMaxStoredText, 'a');
  EXPECT_EQ(encode_stored_config(longest).size(), kMaxStoredFile);
  ASSERT_TRUE(run(save_config(*store, "k", longest, config::ConfigFormat::Text)));
  EXPECT_EQ(fs::file_size(file("k")), hash ? kMaxStoredFile : kMaxStoredText);
  store->drop_config("k");
  auto loaded = run(load_stored_config(*store, "k"));
  ASSERT_TRUE(std::holds_alternative<StoredConfig>(loaded));
  EXPECT_EQ(std::get<StoredConfig>(loaded).text.size(), kMaxStoredText);
  EXPECT_FALSE(run(save_config(*store, "k2", longest + "a", config::ConfigFormat::Text)));
  EXPECT_FALSE(fs::exists(file("k2")));
  fs::create_directories(file("big").parent_path());
  std::ofstream(file("big"), std::ios::binary) << (hash ? encode_stored_config("x") : "x");
  fs::resize_file(file("big"), (hash ? kMaxStoredFile : kMaxStoredText) + 1);
  EXPECT_TRUE(std::holds_alternative<ConfigUnreadable>(run(load_stored_config(*store, "big"))));

  ASSERT_TRUE(run(write_login(*store, "l", LoginRecord{"public", std::nullopt, std::nullopt})));
  EXPECT_EQ(run(read_login(*store, "l")).kind, LoginLookup::Kind::Record);
  fs::rename(side("l", "lock"), dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", side("l", "lock"));
  EXPECT_EQ(run(read_login(*store, "l")).kind, LoginLookup::Kind::Invalid);
}

TEST(StoreCache, BoundedAt64MiB) {
  runtime::Runtime rt;
  ConfigStore store(rt.impl(), StoreLayout{"unused", Secret(""), StatefulMode::Simple});
  store.cache_config("small", {"abc", config::ConfigFormat::Text, {}});
  store.cache_config("exact",
                     {std::string(kConfigCacheBytes, 'x'), config::ConfigFormat::Text, {}});
  EXPECT_FALSE(store.cached_config("small"));  // the bound emptied the cache first
  EXPECT_TRUE(store.cached_config("exact"));
  EXPECT_EQ(store.cached_bytes(), kConfigCacheBytes);
  store.cache_config("over",
                     {std::string(kConfigCacheBytes + 1, 'x'), config::ConfigFormat::Text, {}});
  EXPECT_FALSE(store.cached_config("over"));
  EXPECT_FALSE(store.cached_config("exact"));
  EXPECT_EQ(store.cached_bytes(), 0u);
}

TEST(StoreHasPlainTextInHashLayout, IsUnreadable) {
  runtime::Runtime rt;
  const fs::path dir = fs::path(::testing::TempDir()) / ("plain_" + std::to_string(::getpid()));
  ConfigStore store(rt.impl(), StoreLayout{dir, Secret("s"), StatefulMode::Hash});
  const auto path = config_file_name(store.layout(), "k", false);
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "json://plain/";
  EXPECT_TRUE(
      std::holds_alternative<ConfigUnreadable>(rt.run_blocking(load_stored_config(store, "k"))));
  ConfigStore off(rt.impl(), StoreLayout{dir, Secret("s"), StatefulMode::Disabled});
  EXPECT_TRUE(std::holds_alternative<NoConfig>(rt.run_blocking(load_stored_config(off, "k"))));
  EXPECT_FALSE(rt.run_blocking(save_config(off, "k", "x", config::ConfigFormat::Text)));
  fs::remove_all(dir);
}

TEST(Logins, RecordsOnDisk) {
  struct Row {
    std::string json;
    bool valid;
  } rows[] = {
      {R"({"access":"public","digest":null,"username":null})", true},
      {R"({"access":"disabled","digest":null,"username":null,"extra":1})", true},
      {R"({"access":"user","digest":null,"username":null})", false},
      {R"({"access":"user","username":"u","digest":null})", false},
      {R"({"access":"User","digest":"d","username":"u"})", false},
      {R"({"access":"user"})", false},
      {R"({"access":"locked","digest":"d","username":"u"})", true},
      {R"({"access":"user","digest":5,"username":"u"})", false},
      {R"(["access"])", false},
      {"not json", false},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_login(row.json).has_value(), row.valid) << row.json;
  EXPECT_EQ(login_json(LoginRecord{"public", std::nullopt, std::nullopt}),
            R"({"access":"public","digest":null,"username":null})");

  runtime::Runtime rt;
  const fs::path dir = fs::path(::testing::TempDir()) / ("logins_" + std::to_string(::getpid()));
  ConfigStore store(rt.impl(), StoreLayout{dir, Secret("s"), StatefulMode::Simple});
  EXPECT_EQ(rt.run_blocking(read_login(store, "k")).kind, LoginLookup::Kind::None);
  const LoginRecord rec{"user", "u", "pbkdf2_sha256$1$s$AAAA"};
  ASSERT_TRUE(rt.run_blocking(write_login(store, "k", rec)));
  EXPECT_EQ(::umask(022), 022u);
  struct stat st {};
  ::stat((dir / ".k.lock").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = rt.run_blocking(read_login(store, "k"));
  ASSERT_EQ(got.kind, LoginLookup::Kind::Record);
  EXPECT_EQ(got.record, rec);
  std::ofstream(dir / ".k.lock", std::ios::trunc) << "garbage";
  EXPECT_EQ(rt.run_blocking(read_login(store, "k")).kind, LoginLookup::Kind::Invalid);
  fs::remove(dir / ".k.lock");
  EXPECT_EQ(rt.run_blocking(read_login(store, "k")).kind, LoginLookup::Kind::None);
  EXPECT_FALSE(store.cached_login("k"));
  fs::remove_all(dir);
}

TEST(Logins, DigestsAgreeWithPython) {
  const std::string digest = hash_password("alice:s3cret");
  ASSERT_EQ(digest.size(), 89u);
  EXPECT_TRUE(digest.starts_with("pbkdf2_sha256$1000000$"));
  EXPECT_NE(hash_password("alice:s3cret"), digest);
  const std::string salt = digest.substr(22, 22);
  const std::string recomputed = python(
      "import "
      "hashlib,base64;print(base64.b64encode(hashlib.pbkdf2_hmac('sha256',b'alice:s3cret',b'" +
      salt + "',1000000)).decode())");
  EXPECT_EQ(digest.substr(45), recomputed);
  EXPECT_TRUE(verify_password("alice:s3cret", digest));
  EXPECT_FALSE(verify_password("alice:wrong", digest));

  const std::string sha1 = python(
      "import "
      "hashlib,base64;print('pbkdf2_sha1\\$+1000\\$NaCl\\$'+base64.b64encode(hashlib.pbkdf2_hmac("
      "'sha1',b'bob:pw:with:colons',b'NaCl',1000)).decode())");
  EXPECT_TRUE(verify_password("bob:pw:with:colons", sha1)) << sha1;
  const std::string hash = sha1.substr(sha1.rfind('$') + 1);
  for (const std::string& bad : std::vector<std::string>{
           "pbkdf2_sha256$0$NaCl$" + hash, "pbkdf2_md5$1000$NaCl$" + hash, "pbkdf2_sha1$1000$NaCl",
           "pbkdf2_sha1$1000$NaCl$", "pbkdf2_sha1$x$s$AAAA", "pbkdf2_sha1$4294967296$s$AAAA",
           "pbkdf2_sha1$1000$NaCl$not base64"})
    EXPECT_FALSE(verify_password("bob:pw:with:colons", bad)) << bad;
}

}  // namespace store_test
}  // namespace tidewing::app::serve
