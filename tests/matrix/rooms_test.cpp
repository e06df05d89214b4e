// Room texts on the recording platform: the written forms of a room id (entities and percent
// escapes a URL cannot carry), and cached values that end a target without a join.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix_support.hpp"
#include "services/matrix/server/rooms.hpp"
#include "services/matrix/server/send.hpp"

namespace rooms_test {

namespace tw = tidewing;
namespace mx = tidewing::services::matrix;
using nlohmann::json;
using tw::test::matrix::Frame;

namespace {

TEST(MatrixRooms, WrittenFormsOfARoomId) {
  for (const std::string text :
       {"&#33;abc", "%21abc%3Ahs.example", "%21abc%3ahs.example", "  !abc:hs.example "}) {
    Frame f("matrixs://u:p@hs.example/!r?discovery=no&e2ee=no");
    f.platform->respond_json(200, json{{"room_id", "!abc:hs.example"}});
    f.platform->respond_json(200, json{{"event_id", "$1"}});
    auto s = f.session();
    s.home_server = "hs.example";
    ASSERT_TRUE(f.run(mx::resolve_next_room(std::move(s), json(text), text))) << text;
    ASSERT_EQ(f.platform->requests.size(), 2u) << text;
    EXPECT_THAT(f.platform->requests[0].url(), testing::EndsWith("/join/%21abc%3Ahs.example"))
        << text;
    EXPECT_TRUE(f.store->get("!abc:hs.example")) << text;
  }
}

TEST(MatrixRooms, UnusableCachedValueFailsWithoutAJoin) {
  for (const json& stored : {json("!abc:hs.example"), json{{"id", nullptr}}, json(true)}) {
    Frame f("matrixs://u:p@hs.example/!r?discovery=no&e2ee=no");
    f.store->set("#lobby:hs.example", stored);
    auto s = f.session();
    s.home_server = "hs.example";
    EXPECT_FALSE(f.run(mx::resolve_next_room(std::move(s), json("lobby"), "lobby")));
    EXPECT_TRUE(f.platform->requests.empty()) << stored.dump();
    ASSERT_EQ(f.plan.outcomes.size(), 1u);
    EXPECT_EQ(f.plan.outcomes[0].error->display(),
              "room join: service error: could not join the room");
  }
}

}  // namespace

}  // namespace rooms_test
