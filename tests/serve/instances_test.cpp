// Two `serve` processes on one configuration directory, as several instances behind one proxy
// run: concurrent `/add` and `/del` through both never fail, never leave a torn or temporary
// file, and what one instance stored is what the other returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.hpp"

namespace tidewing::test {
namespace {

namespace fs = std::filesystem;

// A configuration that only its writer and round have, long enough that a torn write shows.
std::string config_text(int writer, int round) {
  std::string text =
      "# writer " + std::to_string(writer) + " round " + std::to_string(round) + "\n";
  for (int line = 0; line <= 150 + 37 * writer + round; ++line)
    text += "json://127.0.0.1:9/w" + std::to_string(writer) + "/r" + std::to_string(round) + "/" +
            std::to_string(line) + "\n";
  return text;
}

TEST(SharedConfigDir, TwoInstancesKeepEveryFileWhole) {
  TempDir shared;
  const std::string config_dir = shared.file("config");
  const auto settings = [&](const char* store) {
    return std::vector<std::string>{"--config-dir", config_dir,      "--stateful-mode",
                                    "simple",       "--storage-dir", shared.file(store)};
  };
  Server a(settings("store-a"));
  Server b(settings("store-b"));
  ASSERT_TRUE(a.ok && b.ok) << read_file(a.log) << read_file(b.log);
  const Server* servers[] = {&a, &b};

  constexpr int kWriters = 4, kRounds = 24;
  const std::vector<std::string> keys = {"alpha", "beta", "gamma"};
  std::map<std::string, std::set<std::string>> sent;  // every text each key was given
  std::vector<std::vector<std::string>> failures(kWriters);
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r) {
      const std::string text = config_text(w, r);
      sent[keys[(w + r) % keys.size()]].insert(text);
      write_file(shared.file("body-" + std::to_string(w) + "-" + std::to_string(r) + ".json"),
                 nlohmann::json{{"format", "text"}, {"config", text}}.dump());
    }

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string& key = keys[(w + r) % keys.size()];
        const Server& here = *servers[(w + r) % 2];
        const Server& there = *servers[(w + r + 1) % 2];
        const Reply add =
            curl("-H 'Content-Type: application/json' --data-binary @" +
                 shared.file("body-" + std::to_string(w) + "-" + std::to_string(r) + ".json") +
                 " " + here.url("/add/" + key));
        if (add.status != 200)
          failures[w].push_back("add " + key + ": " + std::to_string(add.status) + " " + add.body);
        if (r % 3 == 2) {
          const Reply del = curl("-X POST " + there.url("/del/" + key));
          if (del.status != 200 && del.status != 204)
            failures[w].push_back("del " + key + ": " + std::to_string(del.status) + " " +
                                  del.body);
        }
      }
    });
  for (auto& t : writers) t.join();
  for (const auto& list : failures)
    for (const auto& failure : list) ADD_FAILURE() << failure;

  for (const auto& entry : fs::directory_iterator(config_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp")) << "a temporary file was left: " << name;
  }
  // Each key is stored whole or not at all, and both instances answer what is on disk,
  // whichever of them wrote it last.
  for (const std::string& key : keys) {
    const fs::path file = fs::path(config_dir) / (key + ".cfg");
    const bool present = fs::exists(file);
    const std::string text = present ? read_file(file.string()) : std::string();
    if (present) {
      EXPECT_TRUE(sent[key].contains(text)) << key << " is torn:\n" << text;
    }
    for (const Server* server : servers) {
      const Reply got = curl("-X POST " + server->url("/get/" + key));
      EXPECT_EQ(got.status, present ? 200 : 204) << key;
      EXPECT_EQ(got.body, text) << key;
    }
  }
}

}  // namespace
}  // namespace tidewing::test
