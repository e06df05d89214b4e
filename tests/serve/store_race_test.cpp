// One key saved, removed and read at once: a configuration that goes away between the look-up
// and the read is a missing one, never an error; in the store itself (threads with stores of
// their own on one directory) and through a running server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "http/runtime/runtime.hpp"
#include "serve/store.hpp"
#include "server_harness.hpp"
#include "shell.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace tidewing::app::serve {
namespace store_race_test {

namespace fs = std::filesystem;
using config::ConfigFormat;

struct Counts {
  int found = 0, none = 0, unreadable = 0;
};

using Change = std::function<void(runtime::Runtime&, ConfigStore&)>;

// Three readers load the key while one writer runs `change` a fixed number of times.
Counts race(StatefulMode mode, const Change& change) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("race_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const StoreLayout layout{dir, Secret("salt"), mode};
  std::atomic<int> found{0}, none{0}, unreadable{0};
  std::atomic<bool> done{false};
  runtime::Runtime rt(1);
  ConfigStore writer(rt.impl(), layout);
  change(rt, writer);  // the readers start on a key that has been written
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      runtime::Runtime own(1);
      ConfigStore store(own.impl(), layout);
      while (!done) {
        const StoredLookup r = own.run_blocking(load_stored_config(store, "k"));
        if (std::holds_alternative<StoredConfig>(r)) ++found;
        if (std::holds_alternative<NoConfig>(r)) ++none;
        if (std::holds_alternative<ConfigUnreadable>(r)) ++unreadable;
      }
    });
  for (int round = 0; round < 100; ++round) change(rt, writer);
  done = true;
  for (auto& t : readers) t.join();
  fs::remove_all(dir);
  return {found, none, unreadable};
}

TEST(StoreRaces, ReadsBesideSavesAndRemovalsFindTheConfigurationOrNone) {
  for (StatefulMode mode : {StatefulMode::Hash, StatefulMode::Simple}) {
    SCOPED_TRACE(mode == StatefulMode::Hash ? "hash" : "simple");
    // Saved and removed, as `/add` and `/del` do.
    const Counts removed = race(mode, [](runtime::Runtime& rt, ConfigStore& store) {
      ASSERT_TRUE(rt.run_blocking(save_config(store, "k", "json://a/", ConfigFormat::Text)));
      for (bool yaml : {false, true})
        rt.run_blocking(store_remove(store, config_file_name(store.layout(), "k", yaml)));
    });
    EXPECT_EQ(removed.unreadable, 0);
    EXPECT_GT(removed.found, 0);
    EXPECT_GT(removed.none, 0);
    // Saved in turn as YAML and as TEXT: the key always has a configuration.
    const Counts switched = race(mode, [](runtime::Runtime& rt, ConfigStore& store) {
      ASSERT_TRUE(rt.run_blocking(save_config(store, "k", "urls: json://a/", ConfigFormat::Yaml)));
      ASSERT_TRUE(rt.run_blocking(save_config(store, "k", "json://a/", ConfigFormat::Text)));
    });
    EXPECT_EQ(switched.unreadable, 0);
    EXPECT_EQ(switched.none, 0);
    EXPECT_GT(switched.found, 0);
  }
}

// Two clients save and remove one key in a loop while four read it through `/get` and
// `/notify/{key}`, on kept-alive connections, for a few seconds: no answer is a 500.
TEST(StoreRaces, ServerReadsBesideSavesAndRemovalsNeverFail) {
  test::Server s({"--storage-mode", "memory"});
  ASSERT_TRUE(s.ok) << test::read_file(s.log);
  const std::string script = s.dir.file("race.py");
  test::write_file(script, R"(
import collections, http.client, json, sys, threading, time
port, stop = int(sys.argv[1]), time.time() + 4
counts, lock = collections.Counter(), threading.Lock()
add = json.dumps({"urls": "json://127.0.0.1:9/x"})
def loop(calls):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    while time.time() < stop:
        for path, body in calls:
            c.request("POST", path, body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse(); r.read()
            with lock: counts[path.split("/")[1] + " " + str(r.status)] += 1
writers = [[("/add/k", add), ("/del/k", None)]] * 2
readers = [[("/get/k", None)]] * 2 + [[("/notify/k", json.dumps({"body": "b"}))]] * 2
threads = [threading.Thread(target=loop, args=(w,)) for w in writers + readers]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(counts))
)");
  const std::string out = test::command_output(std::string(test::kPython) + " " + script + " " +
                                               std::to_string(s.port));
  const auto counts = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(counts.is_object()) << out;
  int failed = 0;
  for (const auto& [answer, n] : counts.items())
    if (answer.ends_with(" 500")) failed += n.get<int>();
  EXPECT_EQ(failed, 0) << out;
  // The reads met both states of the key.
  EXPECT_GT(counts.value("get 200", 0), 0) << out;
  EXPECT_GT(counts.value("get 204", 0), 0) << out;
  EXPECT_GT(counts.value("notify 404", 0), 0) << out;
}

}  // namespace store_race_test
}  // namespace tidewing::app::serve
