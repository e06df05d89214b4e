// Writes that fail or are cut short: a read-only mount (in a mount namespace of the test's
// own) leaves the old file and no temporary file, and a writer killed at random moments never
// leaves a torn configuration.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "serve/store.hpp"

namespace tidewing::app::serve {
namespace store_crash_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int tmp_files(const fs::path& dir) {
  int n = 0;
  // Each comparison adds 0 or 1.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().string().ends_with(".tmp");
  return n;
}

TEST(StoreWrites, ReadOnlyMountKeepsTheOldFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("ro_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "k.cfg") << "old";
  // The mounts are made in a child, so the parent still sees the directory writable and can
  // inspect and remove it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The mounts are made private first, so that the new ones do not spread out of the namespace.
    // A bind mount becomes read-only only by a second, remounting call. Code 3 separates a failed
    // setup from the verdict of the write, 0 or 1.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      ::_exit(3);
    const bool failed = !write_file_blocking(dir / "k.cfg", "new");
    ::_exit(failed ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "no mount namespace for the test";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write into a read-only directory succeeded";
  EXPECT_EQ(slurp(dir / "k.cfg"), "old");
  EXPECT_EQ(tmp_files(dir), 0);
  fs::remove_all(dir);
}

TEST(StoreWrites, AKilledWriterNeverLeavesATornFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("kill_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Different letters and lengths make any mixture or cut visible: 200000 b's written over the
  // longer text in place would leave a tail of a's.
  const std::string a(300000, 'a'), b(200000, 'b');
  std::mt19937 random(42);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never returns to the test; only the SIGKILL below ends the child.
      for (bool first = true;; first = !first)
        (void)write_file_blocking(dir / "k.cfg", first ? a : b);
    }
    // Waits 500 to 20499 microseconds. The fixed seed repeats the delays, not the exact point of
    // the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child may die before its first write is complete, and then there is nothing to compare.
    if (!fs::exists(dir / "k.cfg")) continue;
    const std::string text = slurp(dir / "k.cfg");
    EXPECT_TRUE(text == a || text == b) << "round " << round << ": " << text.size() << " bytes";
  }
  fs::remove_all(dir);
}

}  // namespace store_crash_test
}  // namespace tidewing::app::serve
