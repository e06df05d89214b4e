// The order of a move's file steps: watched at every directory sync, neither key holds a
// configuration without its login, on a clean move and on moves that a racing writer, a racing
// removal or a failing file breaks off.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "base/durable_file.hpp"
#include "serve/api/config.hpp"

namespace tidewing::app::serve {
namespace move_order_test {

namespace fs = std::filesystem;

struct MoveOrder : ApiFixture {
  void TearDown() override {
    directory_sync_observer() = nullptr;
    ApiFixture::TearDown();
  }

  bool configured(const std::string& key) const {
    return fs::exists(file(key)) || fs::exists(file(key, true));
  }
  // A stored key "a" with both configuration files, its login and its creation marker.
  void store_source() {
    put(file("a"), "json://localhost/text");
    put(file("a", true), "urls: [json://localhost/yaml]");
    put(side("a", "created"), "");
    login("a", "user", "alice", "pw");
  }
  void remove_all_of(const std::string& key) {
    for (const fs::path& p : {file(key), file(key, true), side(key, "created"), side(key, "lock")})
      fs::remove(p);
  }
  void make_directory_at(const fs::path& p) {
    fs::remove(p);
    fs::create_directory(p);
  }

  // Moves "a" to "b", checking both keys at every directory sync; `act` runs once, at the
  // first sync where `when` holds. The syncs where a key held a configuration without its
  // login come back, with the number of syncs seen.
  struct Watched {
    ApiResponse response;
    int syncs = 0;
    std::vector<std::string> faults;
  };
  Watched watched_move(const ApiRequest& r, std::function<bool()> when = {},
                       std::function<void()> act = {}) {
    Watched w;
    directory_sync_observer() = [&](const fs::path& d) {
      ++w.syncs;
      for (const char* key : {"a", "b"})
        if (configured(key) && !fs::exists(side(key, "lock")))
          w.faults.push_back(std::string(key) + " after the sync of " + d.string());
      if (when && when()) {
        when = {};
        act();
      }
    };
    w.response = run(api_move_config(shared, r, "a"));
    directory_sync_observer() = nullptr;
    return w;
  }
};

TEST_F(MoveOrder, NoKeyHoldsAConfigurationWithoutItsLogin) {
  for (StatefulMode mode : {StatefulMode::Simple, StatefulMode::Hash}) {
    SCOPED_TRACE(static_cast<int>(mode));
    layout(mode);
    store_source();
    const std::string lock = test::read_file(side("a", "lock").string());
    const Watched w = watched_move(request(json_call(R"({"to": "b"})")));
    EXPECT_EQ(w.response.status, 200) << w.response.body;
    EXPECT_GE(w.syncs, 8);  // four links and four removals
    EXPECT_EQ(w.faults, std::vector<std::string>{});
    EXPECT_EQ(test::read_file(file("b", true).string()), "urls: [json://localhost/yaml]");
    EXPECT_EQ(test::read_file(side("b", "lock").string()), lock);
    for (const fs::path& gone :
         {file("a"), file("a", true), side("a", "lock"), side("a", "created")})
      EXPECT_FALSE(fs::exists(gone)) << gone;
    fs::remove_all(dir / "cfg");
  }
}

TEST_F(MoveOrder, BrokenOffMovesLeaveEachConfigurationWithItsLogin) {
  for (StatefulMode mode : {StatefulMode::Simple, StatefulMode::Hash}) {
    SCOPED_TRACE(static_cast<int>(mode));
    layout(mode);
    struct Row {
      const char* what;
      std::function<bool()> when;
      std::function<void()> act;
      int status;
      std::string message, field = {};
      std::vector<fs::path> stay = {}, gone = {};
    } rows[] = {
        {"a writer takes a destination after the first configuration is linked",
         [&] { return fs::exists(file("b")); },
         [&] { put(file("b", true), "raced"); },
         409,
         "A configuration already exists at the destination",
         "to",
         {file("a"), file("a", true), side("a", "lock"), side("a", "created"), file("b", true)},
         {file("b"), side("b", "lock"), side("b", "created")}},
        {"a removal takes the source after its login is linked",
         [&] { return fs::exists(side("b", "lock")); },
         [&] { remove_all_of("a"); },
         404,
         "There was no configuration to move",
         "",
         {},
         {file("b"), file("b", true), side("b", "lock"), side("b", "created")}},
        {"a source that cannot be linked",
         [&] { return fs::exists(file("b")); },
         [&] { make_directory_at(file("a", true)); },
         500,
         "The configuration could not be moved",
         "",
         {file("a"), side("a", "lock"), side("a", "created")},
         {file("b"), side("b", "lock"), side("b", "created")}},
        // The text configuration stays at the source when the YAML file before it cannot be
        // removed, and with it the login.
        {"a source that cannot be removed",
         [&] { return fs::exists(side("b", "created")); },
         [&] { make_directory_at(file("a", true)); },
         200,
         "",
         "",
         {file("a"), side("a", "lock"), file("b"), file("b", true), side("b", "lock")},
         {side("a", "created")}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      store_source();
      const ApiRequest r = request(json_call(R"({"to": "b"})"));
      const Watched w = watched_move(r, row.when, row.act);
      if (row.status == 200)
        EXPECT_EQ(w.response.status, 200) << w.response.body;
      else
        expect_error(r, w.response, row.status, row.message, row.field);
      EXPECT_EQ(w.faults, std::vector<std::string>{});
      for (const fs::path& p : row.stay) EXPECT_TRUE(fs::is_regular_file(p)) << p;
      for (const fs::path& p : row.gone) EXPECT_FALSE(fs::exists(p)) << p;
      fs::remove_all(dir / "cfg");
    }
  }
}

}  // namespace move_order_test
}  // namespace tidewing::app::serve
