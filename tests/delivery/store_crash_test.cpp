// A writer process killed at random moments while it saves must always leave a cache.json
// that loads whole: the save goes through the platform's atomic write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/runner.hpp"
#include "core/store.hpp"
#include "core/store_file.hpp"
#include "http/runtime/platform.hpp"

namespace store_crash_test {

namespace tw = tidewing;

namespace {

// Saves a changing store over and over; says so on `ready` after the first save.
[[noreturn]] void writer(const std::filesystem::path& dir, int ready) {
  tw::runtime::Runtime runtime(2);
  auto platform = tw::runtime::new_platform(runtime);
  auto store = tw::open_store(dir, "crash", platform->env_handle());
  for (std::uint64_t i = 0;; ++i) {
    store->set("counter", i);
    // The length runs from 20000 to 24999 and the letter changes with it, so neighbouring saves
    // differ in size and content: pass 0 stores 20000 of 'a', pass 1 stores 20001 of 'b'.
    store->set("blob", std::string(20000 + i % 5000, static_cast<char>('a' + i % 26)));
    auto context = tw::PlanContext::for_store(platform);
    (void)runtime.run_blocking(tw::run_plan_step(context, std::nullopt, store->save()));
    // Signalled only once the first save has finished, so the kill can't come before a cache.json
    // exists.
    if (i == 0) {
      (void)!::write(ready, "r", 1);
      ::close(ready);
    }
  }
}

TEST(StoreCrash, KilledWriterAlwaysLeavesALoadableCache) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / fmt::format("tidewing-crash-{}", ::getpid());
  // Cleared once, before the first round, so later writers save over the file a killed one left.
  std::filesystem::remove_all(dir);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_us(0, 60000);
  int loaded = 0;
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The writer never returns, so the child can't run on into the parent's assertions.
      writer(dir, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the first save. If the child dies earlier, the read gives 0, which works only
    // because the parent closed its own write end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Proves the child was still running when killed, not already gone by itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto cache = dir / "crash" / "cache.json";
    ASSERT_TRUE(std::filesystem::exists(cache));
    std::ifstream in(cache, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, malformed text yields a discarded value instead of a throw.
    auto parsed = nlohmann::json::parse(bytes, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round << ": " << bytes.size() << " bytes";
    ASSERT_TRUE(parsed.is_object());
    bool rejected = false;
    auto entries = tw::cache_file_entries(parsed, rejected);
    EXPECT_FALSE(rejected) << "round " << round;
    EXPECT_EQ(entries.size(), 2u);
    ++loaded;
  }
  EXPECT_EQ(loaded, 12);
  std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace store_crash_test
