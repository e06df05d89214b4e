// Durable replacement, removal and directory creation on a real directory: what each leaves
// on disk, that each syncs the directory holding the changed entry, and the failures.
#include "base/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace durable_file_test {

namespace fs = std::filesystem;
namespace tw = tidewing;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Durable : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("durable_" + std::to_string(::getpid()));
  std::vector<fs::path> synced;
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    tw::directory_sync_observer() = [this](const fs::path& d) { synced.push_back(d); };
  }
  void TearDown() override {
    tw::directory_sync_observer() = nullptr;
    fs::remove_all(dir);
  }
};

TEST_F(Durable, EachChangeSyncsItsDirectory) {
  ASSERT_TRUE(tw::write_file_durably(dir / "f", dir / ".f.tmp", "new", 0600));
  EXPECT_EQ(slurp(dir / "f"), "new");
  EXPECT_FALSE(fs::exists(dir / ".f.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(synced, std::vector<fs::path>{dir});

  synced.clear();
  ASSERT_TRUE(tw::make_directory_durably(dir / "sub", 0700));
  ASSERT_TRUE(tw::make_directory_durably(dir / "sub" / "deeper/", 0700));
  EXPECT_EQ(synced, (std::vector<fs::path>{dir, dir / "sub"}));
  EXPECT_EQ(tw::make_directory_durably(dir / "sub", 0700).error(), EEXIST);

  synced.clear();
  ASSERT_TRUE(tw::remove_file_durably(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "f"));
  EXPECT_EQ(synced, std::vector<fs::path>{dir});
  EXPECT_EQ(tw::remove_file_durably(dir / "f").error(), ENOENT);
  EXPECT_EQ(synced.size(), 1u);  // nothing changed, nothing synced
  EXPECT_EQ(tw::sync_directory(dir / "missing").error(), ENOENT);
}

TEST_F(Durable, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  fs::create_directories(dir / "d" / "sub");
  // The rename over a non-empty directory fails: the temporary file goes again.
  auto over = tw::write_file_durably(dir / "d", dir / ".d.tmp", "x", 0600);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().temp_removed);
  EXPECT_FALSE(fs::exists(dir / ".d.tmp"));
  // An existing temporary name (or a link planted there) is never written through.
  std::ofstream(dir / "old") << "old";
  fs::create_symlink(dir / "old", dir / ".old.tmp");
  auto planted = tw::write_file_durably(dir / "f", dir / ".old.tmp", "x", 0600);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().error, EEXIST);
  EXPECT_EQ(slurp(dir / "old"), "old");
  EXPECT_FALSE(fs::exists(dir / "f"));
  EXPECT_TRUE(synced.empty());
}

}  // namespace durable_file_test
