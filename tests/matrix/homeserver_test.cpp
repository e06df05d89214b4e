// The Matrix client chain against the loopback homeserver stand-in, over HTTPS through the
// real platform and notifier: sign-in, discovery, rooms and direct-message rooms, the
// encryption state of a room, sending with uploads and transaction ids, retries, split
// messages and the logout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "e2ee_support.hpp"
#include "homeserver_scenario.hpp"
#include "http/runtime/platform.hpp"
#include "support/homeserver/homeserver.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"
#include "support/run_program.hpp"

namespace homeserver_test {

namespace tw = tidewing;
namespace tt = tidewing::test;
using nlohmann::json;
using testing::ElementsAre;
using tt::matrix::add_friend_device;
using tt::matrix::errors_of;
using tt::matrix::has_warning;
using tt::matrix::opened_room_key;
using tt::matrix::requests_of;
using tt::matrix::Scenario;

namespace {

// The answer put in the way of a join in MissingAliasIsCreatedOrFoundInTheDirectory. Its errcode
// M_NOT_FOUND is what Matrix servers send for something that does not exist.
const json kMissing = {{"errcode", "M_NOT_FOUND"}, {"error", "Event not found."}};

// Sign-in

TEST(MatrixHomeserver, UrlTokenAsksWhoamiOnceAndThenNothing) {
  Scenario s;
  // Has to stand before the first use of s.hs: without a homeserver the Scenario constructor
  // returns early, so both hs and notifier are null and the next lines would dereference them.
  NEED_HOMESERVER(s.hs);
  s.room("!r1:hs.test");
  // %21 is the escaped "!" of a room id. Turning discovery and encryption off keeps their requests
  // out, so the lines below can be compared as a complete list.
  s.add(s.url("TOKEN1", "%21r1:hs.test?discovery=no&e2ee=no"));
  auto first = s.send_text("one");
  ASSERT_TRUE(first.delivered()) << testing::PrintToString(errors_of(first));
  auto requests = s.hs->requests();
  // A token in the URL names no user, hence whoami comes first; its answer is the user id found in
  // the store below. ElementsAre also fails on an extra request or another order.
  ASSERT_THAT(s.lines(),
              ElementsAre("GET /account/whoami", "POST /join/%21r1%3Ahs.test",
                          testing::StartsWith("PUT /rooms/%21r1%3Ahs.test/send/m.room.message/")));
  EXPECT_EQ(tt::homeserver_header(requests[0], "Authorization"), "Bearer TOKEN1");
  EXPECT_EQ(tt::homeserver_header(requests[2], "Content-Type"), "application/json");
  EXPECT_EQ(requests[2]["json"], (json{{"msgtype", "m.text"}, {"body", "one"}}));
  // The URL's token is not copied into the store, while the user id is, and that spares the second
  // send its whoami.
  EXPECT_FALSE(s.store()->contains("access_token"));
  EXPECT_EQ(s.store()->get("user_id"), json(s.user_id));
  // The next send signs in with nothing and knows its room.
  ASSERT_TRUE(s.send_text("two").delivered());
  // The request list grows over the whole scenario: three lines from the first send and one from
  // the second, so index 3 is the new event.
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], testing::StartsWith("PUT /rooms/"));
  // A URL token: fresh random transaction ids, never a counter.
  EXPECT_NE(lines[2], lines[3]);
  // The shape of a version 4 UUID: 8, 4 and 4 hex digits, the third group starting with 4.
  EXPECT_THAT(lines[3], testing::MatchesRegex(".*/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-.*"));
  EXPECT_FALSE(s.store()->contains("transaction_id"));
  // A URL token is no login of ours: no logout.
  EXPECT_FALSE(s.teardown());
}

TEST(MatrixHomeserver, StoredTokenAndUserGoStraightToTheRooms) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!r1:hs.test");
  s.add(s.url("bot:pw", "%21r1:hs.test?discovery=no&e2ee=no"));
  // Sets up the store as an earlier login would have left it. With token and user id both present,
  // neither /login nor whoami is needed, although the URL carries a password.
  s.store()->set("access_token", "TOKEN1");
  s.store()->set("user_id", s.user_id);
  ASSERT_TRUE(s.send_text("hi").delivered());
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "POST /join/%21r1%3Ahs.test");
  // No counter is stored yet, so the first transaction id is 0.
  EXPECT_EQ(lines[1], "PUT /rooms/%21r1%3Ahs.test/send/m.room.message/0");
}

TEST(MatrixHomeserver, PasswordLoginBodiesByVersionThenTheStoredDevice) {
  // Each version gets a Scenario of its own, whose constructor resets the homeserver, so the
  // second round does not see the accounts, rooms or requests of the first.
  for (const bool v2 : {false, true}) {
    Scenario s;
    NEED_HOMESERVER(s.hs);
    s.room("!r1:hs.test");
    s.add(s.url("bot:pw", std::string("%21r1:hs.test?discovery=no&e2ee=no") + (v2 ? "&v=2" : "")));
    ASSERT_TRUE(s.send_text("hi").delivered()) << v2;
    auto requests = s.hs->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["path"], v2 ? "/_matrix/client/r0/login" : "/_matrix/client/v3/login");
    // The two versions name the user differently: r0 has a plain "user" field, v3 nests it in an
    // "identifier" object with a type.
    json login = v2 ? json{{"type", "m.login.password"}, {"user", "bot"}, {"password", "pw"}}
                    : json{{"type", "m.login.password"},
                           {"identifier", {{"type", "m.id.user"}, {"user", "bot"}}},
                           {"password", "pw"}};
    json first = login;
    // The display name goes with the first login alone. Once a device id is stored, the login
    // sends that instead, so the server keeps one device and does not add a new one per login.
    first["initial_device_display_name"] = s.notifier->asset.app_id;
    EXPECT_EQ(requests[0]["json"], first);
    const auto device = s.store()->get("device_id");
    ASSERT_TRUE(device && device->is_string());
    // One event was sent with id 0, and the store keeps the next id to use.
    EXPECT_EQ(s.store()->get("transaction_id"), json(1));
    // The login is forgotten (its token only): the next login names the stored device.
    s.store()->remove({"access_token"});
    ASSERT_TRUE(s.send_text("again").delivered());
    requests = s.hs->requests();
    json second = login;
    second["device_id"] = *device;
    // The first send made three requests (login, join, event), so the second login must be at
    // index 3. The room is cached and needs no further join.
    ASSERT_GT(requests.size(), 3u);
    EXPECT_EQ(tt::homeserver_line(requests[3]), "POST /login");
    EXPECT_EQ(requests[3]["json"], second);
  }
}

TEST(MatrixHomeserver, RefusedLoginFallsBackToRegistration) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  // No account "newbie" exists on the homeserver, which the fixture has just reset with
  // registration open. The login is refused and the same name and password are used to register.
  s.add(s.url("newbie:secret", "%23lobby?discovery=no&e2ee=no"));
  s.hs->add_room(json{{"room_id", "!lob:hs.test"}, {"alias", "#lobby:hs.test"}});
  ASSERT_TRUE(s.send_text("hello").delivered());
  auto requests = s.hs->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(tt::homeserver_line(requests[0]), "POST /login");
  EXPECT_EQ(tt::homeserver_line(requests[1]), "POST /register");
  // The kind is sent twice, as a query pair here and as a field of the body below.
  EXPECT_EQ(requests[1]["query"], json::array({json::array({"kind", "user"})}));
  EXPECT_EQ(requests[1]["json"], (json{{"auth", {{"type", "m.login.dummy"}}},
                                       {"kind", "user"},
                                       {"username", "newbie"},
                                       {"password", "secret"},
                                       {"initial_device_display_name", s.notifier->asset.app_id}}));
  EXPECT_EQ(s.store()->get("user_id"), json("@newbie:hs.test"));
  // The URL names just #lobby. The server part comes from the user id that registration returned,
  // @newbie:hs.test.
  EXPECT_EQ(tt::homeserver_line(requests[2]), "POST /join/%23lobby%3Ahs.test");
}

TEST(MatrixHomeserver, RefusedRegistrationEndsTheSend) {
  // With registration closed as well, both ways to sign in are refused.
  Scenario s(false, /*registration=*/false);
  NEED_HOMESERVER(s.hs);
  s.add(s.url("nobody:nopass", "%23lobby?discovery=no&e2ee=no"));
  auto result = s.send_text("hello");
  EXPECT_FALSE(result.delivered());
  EXPECT_THAT(errors_of(result),
              ElementsAre("login: service error: Matrix login and registration failed"));
  // Nothing follows the refused registration: no join and no event is tried without a login.
  EXPECT_THAT(s.lines(), ElementsAre("POST /login", "POST /register"));
}

// Discovery

TEST(MatrixHomeserver, DiscoveredBaseUrlWithPortAndSlash) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!r1:hs.test");
  // The published address ends in a slash. It is stored without it, as the check of
  // __discovery_base shows, so paths can be appended without a double slash.
  s.hs->configure(json{
      {"well_known", {{"m.homeserver", {{"base_url", "https://" + s.hs->authority() + "/"}}}}}});
  // The configured host is "localhost"; the discovered one is the address.
  s.add(fmt::format("matrixs://TOKEN1@localhost:{}/%21r1:hs.test?e2ee=no", s.hs->port()));
  ASSERT_TRUE(s.send_text("hi").delivered());
  auto requests = s.hs->requests();
  // The whole course in order: well-known document, versions, whoami, join, event.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(tt::homeserver_line(requests[0]), "GET /.well-known/matrix/client");
  EXPECT_EQ(tt::homeserver_header(requests[0], "Host"), fmt::format("localhost:{}", s.hs->port()));
  // The versions request tests that the discovered address answers as a Matrix server before a
  // call with the token goes there.
  EXPECT_EQ(tt::homeserver_line(requests[1]), "GET /_matrix/client/versions");
  EXPECT_EQ(requests[2]["path"], "/_matrix/client/v3/account/whoami");
  // The first request went to localhost and this one to the address, so the Host header proves
  // that the client switched to the discovered base.
  EXPECT_EQ(tt::homeserver_header(requests[2], "Host"), s.hs->authority());
  EXPECT_EQ(s.store()->get("__discovery_base"), json("https://" + s.hs->authority()));
  // No identity server was published. That is stored as an empty text, so "none" can be told from
  // "not yet asked".
  EXPECT_EQ(s.store()->get("__discovery_identity"), json(""));
}

TEST(MatrixHomeserver, DiscoveryFailures) {
  // The port is known once the homeserver runs, so the rows write it as this word and the loop
  // below fills in the number.
  const std::string port_text = "PORT";
  // The first three base addresses are refused for their form: plain http, user info, a query. The
  // last two are well formed but fail when asked, one at the versions request and one at the
  // identity server, and a failing identity server fails the whole discovery.
  const struct {
    json well_known;
    json config;
    std::string warning;
  } cases[] = {
      {{{"m.homeserver", {{"base_url", "http://127.0.0.1:PORT"}}}},
       json::object(),
       "Matrix Well-Known Base URI Discovery Failed (m.homeserver)"},
      {{{"m.homeserver", {{"base_url", "https://me@127.0.0.1:PORT"}}}},
       json::object(),
       "Matrix Well-Known Base URI Discovery Failed (m.homeserver)"},
      {{{"m.homeserver", {{"base_url", "https://127.0.0.1:PORT/?x=1"}}}},
       json::object(),
       "Matrix Well-Known Base URI Discovery Failed (m.homeserver)"},
      {{{"m.homeserver", {{"base_url", "https://127.0.0.1:PORT"}}}},
       {{"versions_status", 500}},
       "Matrix Well-Known Base URI Discovery Verification Failed"},
      {{{"m.homeserver", {{"base_url", "https://127.0.0.1:PORT"}}},
        {"m.identity_server", {{"base_url", "https://127.0.0.1:PORT"}}}},
       {{"identity_status", 404}},
       "Matrix Well-Known Identity URI Discovery Failed"},
  };
  for (const auto& c : cases) {
    Scenario s;
    NEED_HOMESERVER(s.hs);
    std::string doc = c.well_known.dump();
    // Replaces on the dumped text, so nested fields are covered too. Every round searches from the
    // start again; this ends because the digits put in cannot contain the word.
    for (auto at = doc.find(port_text); at != std::string::npos; at = doc.find(port_text))
      doc.replace(at, port_text.size(), std::to_string(s.hs->port()));
    json config = c.config;
    config["well_known"] = json::parse(doc);
    s.hs->configure(config);
    s.add(s.url("TOKEN1", "%21r1:hs.test?e2ee=no"));
    auto result = s.send_text("hi");
    EXPECT_FALSE(result.delivered()) << doc;
    EXPECT_TRUE(has_warning(result, c.warning)) << doc;
    // No client-API call is made; every call's discovery runs and fails again.
    for (const auto& line : s.lines())
      EXPECT_THAT(line, testing::AnyOf("GET /.well-known/matrix/client",
                                       "GET /_matrix/client/versions", "GET /_matrix/identity/v2"))
          << doc;
    // A failed discovery leaves nothing in the store. The next call therefore asks again and does
    // not keep using a bad result.
    EXPECT_FALSE(s.store()->contains("__discovery_base")) << doc;
  }
}

TEST(MatrixHomeserver, NoWellKnownIsKeptForADay) {
  // Stored values expire by the test clock, so hours can pass at once. The waits between calls
  // stay real, as no_waits is not set.
  Scenario s(/*clocked=*/true);
  NEED_HOMESERVER(s.hs);
  s.room("!r1:hs.test");
  s.add(s.url("TOKEN1", "%21r1:hs.test?e2ee=no"));
  auto well_known_asks = [&] {
    auto lines = s.lines();
    return std::count(lines.begin(), lines.end(), "GET /.well-known/matrix/client");
  };
  ASSERT_TRUE(s.send_text("one").delivered());
  EXPECT_EQ(well_known_asks(), 1);
  // The absence of a well-known document is itself an answer worth keeping: an empty text, not a
  // missing key.
  EXPECT_EQ(s.store()->get("__discovery_base"), json(""));
  s.clocked_platform->clock->advance(std::chrono::hours(23));
  ASSERT_TRUE(s.send_text("two").delivered());
  EXPECT_EQ(well_known_asks(), 1);
  // Now 25 hours after the first question. The use at 23 hours did not extend the entry's life,
  // otherwise it would still be valid here and the count would stay at 1.
  s.clocked_platform->clock->advance(std::chrono::hours(2));
  ASSERT_TRUE(s.send_text("three").delivered());
  EXPECT_EQ(well_known_asks(), 2);
}

TEST(MatrixHomeserver, DiscoveryOffAsksNothing) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!r1:hs.test");
  // Publishes an address under .invalid, a domain reserved never to resolve. If discovery ran
  // despite discovery=no, the send would fail as well.
  s.hs->configure(
      json{{"well_known", {{"m.homeserver", {{"base_url", "https://elsewhere.invalid"}}}}}});
  s.add(s.url("TOKEN1", "%21r1:hs.test?e2ee=no&discovery=no"));
  ASSERT_TRUE(s.send_text("hi").delivered());
  for (const auto& line : s.lines()) EXPECT_EQ(line.find("well-known"), std::string::npos);
}

// Rooms

TEST(MatrixHomeserver, RoomTextsAndTheirJoins) {
  // %2521 is an escaped "%21", so the last row is encoded twice and must still give the same room.
  // hsreq=no leaves a room id without a server as it is in the join path, yet the cache key has
  // the server in full.
  const struct {
    std::string target;
    std::string query;
    std::string join;       // the join path
    std::string cache_key;  // where the room is kept
  } cases[] = {
      {"general", "", "POST /join/%23general%3Ahs.test", "#general:hs.test"},
      {"%23general:hs.test", "", "POST /join/%23general%3Ahs.test", "#general:hs.test"},
      {"%21abc", "&hsreq=no", "POST /join/%21abc", "!abc:hs.test"},
      {"%21abc", "", "POST /join/%21abc%3Ahs.test", "!abc:hs.test"},
      {"%21abc:hs.test", "&hsreq=no", "POST /join/%21abc%3Ahs.test", "!abc:hs.test"},
      {"%2521abc%253Ahs.test", "", "POST /join/%21abc%3Ahs.test", "!abc:hs.test"},
  };
  for (const auto& c : cases) {
    Scenario s;
    NEED_HOMESERVER(s.hs);
    // Both rooms exist in every round, so a wrong join path fails for its text and not for lack of
    // a room.
    s.hs->add_room(json{{"room_id", "!abc:hs.test"}});
    s.hs->add_room(json{{"room_id", "!gen:hs.test"}, {"alias", "#general:hs.test"}});
    s.add(s.url("TOKEN1", c.target + "?discovery=no&e2ee=no" + c.query));
    auto result = s.send_text("hi");
    ASSERT_TRUE(result.delivered())
        << c.target << ": " << testing::PrintToString(errors_of(result))
        << testing::PrintToString(s.lines()) << testing::PrintToString(result.warnings);
    // whoami, join, event. The second send below adds one line, since the room is found under its
    // cache key.
    auto lines = s.lines();
    ASSERT_EQ(lines.size(), 3u) << c.target;
    EXPECT_EQ(lines[1], c.join) << c.target;
    const auto cached = s.store()->get(c.cache_key);
    ASSERT_TRUE(cached) << c.target;
    EXPECT_EQ((*cached)["home_server"], "hs.test");
    // A second send makes no join.
    ASSERT_TRUE(s.send_text("again").delivered());
    lines = s.lines();
    ASSERT_EQ(lines.size(), 4u) << c.target;
    EXPECT_THAT(lines[3], testing::StartsWith("PUT /rooms/"));
  }
}

TEST(MatrixHomeserver, IllegalNameAndNoRooms) {
  {
    Scenario s;
    NEED_HOMESERVER(s.hs);
    // %24 is "$", which a room alias may not hold. The name is dropped before a request is made
    // for it, so whoami is the sole line.
    s.add(s.url("TOKEN1", "bad%24name?discovery=no&e2ee=no"));
    auto result = s.send_text("hi");
    EXPECT_THAT(errors_of(result),
                ElementsAre("room join: service error: could not join the room"));
    EXPECT_TRUE(
        has_warning(result, "Ignoring illegally formed room bad$name from Matrix server list."));
    EXPECT_THAT(s.lines(), ElementsAre("GET /account/whoami"));
  }
  {
    // No targets: the joined rooms.
    Scenario s;
    NEED_HOMESERVER(s.hs);
    s.room("!one:hs.test");
    s.room("!two:hs.test");
    // No path means no target, so the rooms the account has joined are looked up and each gets the
    // message.
    s.add(s.url("bot:pw", "?discovery=no&e2ee=no"));
    auto result = s.send_text("hi");
    ASSERT_TRUE(result.delivered()) << testing::PrintToString(errors_of(result));
    ASSERT_EQ(result.last_outcomes.size(), 2u);
    EXPECT_EQ(result.last_outcomes[0].label, "!one:hs.test");
    EXPECT_EQ(s.hs->events("!one:hs.test").size(), 1u);
    EXPECT_EQ(s.hs->events("!two:hs.test").size(), 1u);
    EXPECT_THAT(s.lines(), testing::Contains("GET /joined_rooms"));
  }
  {
    Scenario s;
    NEED_HOMESERVER(s.hs);
    // As above, but the bot is in no room. An empty list is an error and not a silent success.
    s.add(s.url("bot:pw", "?discovery=no&e2ee=no"));
    auto result = s.send_text("hi");
    EXPECT_THAT(errors_of(result),
                ElementsAre("room lookup: service error: there were no Matrix rooms to notify"));
    EXPECT_TRUE(has_warning(result, "There were no Matrix rooms specified to notify."));
  }
}

TEST(MatrixHomeserver, DirectMessageRooms) {
  {
    // Listed in m.direct with several rooms: the first, nothing created.
    Scenario s;
    NEED_HOMESERVER(s.hs);
    s.room("!dm1:hs.test");
    s.room("!dm2:hs.test");
    // Writes the account data straight into the homeserver, so the client finds a direct-message
    // list it did not make itself. It maps a user id to a list of rooms.
    s.hs->control(tw::HttpMethod::Post, "/_control/account_data",
                  json{{"user_id", s.user_id},
                       {"type", "m.direct"},
                       {"content", {{"@friend:hs.test", {"!dm1:hs.test", "!dm2:hs.test"}}}}});
    // "@friend" has no server part; it is completed with the bot's own, giving @friend:hs.test,
    // the key used in the list and in the store.
    s.add(s.url("TOKEN1", "@friend?discovery=no&e2ee=no"));
    ASSERT_TRUE(s.send_text("hi").delivered());
    auto lines = s.lines();
    EXPECT_THAT(lines, testing::Contains("GET /user/%40bot%3Ahs.test/account_data/m.direct"));
    EXPECT_THAT(lines, testing::Not(testing::Contains("POST /createRoom")));
    EXPECT_EQ(s.hs->events("!dm1:hs.test").size(), 1u);
    // The chosen room is kept under the full user id, so a later send need not look it up.
    EXPECT_EQ(s.store()->get("dm_room_@friend:hs.test"), json("!dm1:hs.test"));
  }
  {
    // Not listed: a room is created and written back to m.direct.
    Scenario s;
    NEED_HOMESERVER(s.hs);
    s.add(s.url("TOKEN1", "@friend:hs.test?discovery=no&e2ee=no"));
    ASSERT_TRUE(s.send_text("hi").delivered());
    auto requests = s.hs->requests();
    std::vector<std::string> lines;
    for (const auto& r : requests) lines.push_back(tt::homeserver_line(r));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[2], "POST /createRoom");
    // is_direct marks the room as a direct one, and the friend is invited in the same call, so
    // there is no separate invite to fail.
    EXPECT_EQ(requests[2]["json"], (json{{"is_direct", true},
                                         {"preset", "trusted_private_chat"},
                                         {"invite", {"@friend:hs.test"}}}));
    const auto room = s.store()->get("dm_room_@friend:hs.test");
    ASSERT_TRUE(room && room->is_string());
    EXPECT_EQ(lines[3], "PUT /user/%40bot%3Ahs.test/account_data/m.direct");
    // m.direct holds a list of rooms per user, so the single new room goes in as an array of one.
    EXPECT_EQ(requests[3]["json"], (json{{"@friend:hs.test", {*room}}}));
    EXPECT_EQ(s.hs->events(room->get<std::string>()).size(), 1u);
  }
}

TEST(MatrixHomeserver, MissingAliasIsCreatedOrFoundInTheDirectory) {
  {
    Scenario s;
    NEED_HOMESERVER(s.hs);
    // No room has this alias. The failed join leads to a room being created under it.
    s.add(s.url("TOKEN1", "%23fresh?discovery=no&e2ee=no"));
    ASSERT_TRUE(s.send_text("hi").delivered());
    auto requests = s.hs->requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(tt::homeserver_line(requests[1]), "POST /join/%23fresh%3Ahs.test");
    EXPECT_EQ(tt::homeserver_line(requests[2]), "POST /createRoom");
    // The server expects the local part alone: "#fresh:hs.test" becomes "fresh", without the sign
    // and the server. The readable name keeps the sign.
    EXPECT_EQ(requests[2]["json"], (json{{"room_alias_name", "fresh"},
                                         {"name", "#fresh - " + s.notifier->asset.app_desc},
                                         {"visibility", "private"},
                                         {"preset", "trusted_private_chat"}}));
    const auto cached = s.store()->get("#fresh:hs.test");
    ASSERT_TRUE(cached);
    EXPECT_TRUE((*cached)["id"].is_string());
  }
  {
    // Created by someone else meanwhile: the directory has it.
    Scenario s;
    NEED_HOMESERVER(s.hs);
    s.room("!race:hs.test", "#race:hs.test");
    // Makes the first join fail although the room exists. Creating it then fails too, as the alias
    // is taken, which is the state a race with another client would leave.
    s.hs->inject("POST", "/join/", 404, kMissing);
    s.add(s.url("TOKEN1", "%23race?discovery=no&e2ee=no"));
    auto result = s.send_text("hi");
    ASSERT_TRUE(result.delivered()) << testing::PrintToString(errors_of(result));
    auto lines = s.lines();
    // whoami, join, create, directory, event. The directory answer gives the room id, and the
    // event goes there without a second join.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "POST /createRoom");
    EXPECT_EQ(lines[3], "GET /directory/room/%23race%3Ahs.test");
    EXPECT_EQ(s.hs->events("!race:hs.test").size(), 1u);
  }
}

TEST(MatrixHomeserver, JoinAnswerWithoutRoomIdIsNotCached) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!lob:hs.test", "#lobby:hs.test");
  // A 200 without a room_id. The status alone must not count as a join, because there is no room
  // to send to or to remember.
  s.hs->inject("POST", "/join/", 200, json::object());
  s.add(s.url("TOKEN1", "%23lobby?discovery=no&e2ee=no"));
  auto first = s.send_text("hi");
  EXPECT_THAT(errors_of(first), ElementsAre("room join: service error: could not join the room"));
  EXPECT_FALSE(s.store()->contains("#lobby:hs.test"));
  // The next send joins again and gets through.
  ASSERT_TRUE(s.send_text("again").delivered());
  auto lines = s.lines();
  // The first join got the injected answer and the second the real one. Had the empty answer been
  // cached, there would be one join and no event.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /join/%23lobby%3Ahs.test"), 2);
  EXPECT_EQ(s.hs->events("!lob:hs.test").size(), 1u);
}

TEST(MatrixHomeserver, EncryptionStateOfRooms) {
  {
    // No state event: plain, remembered for 300 s.
    Scenario s(/*clocked=*/true);
    NEED_HOMESERVER(s.hs);
    s.room("!p:hs.test");
    s.add(s.url("TOKEN1", "%21p:hs.test?discovery=no"));
    ASSERT_TRUE(s.send_text("one").delivered());
    EXPECT_THAT(s.lines(), testing::Contains("GET /rooms/%21p%3Ahs.test/state/m.room.encryption"));
    // A plain room is stored as the text "unencrypted", an encrypted one as true, as the next
    // block shows.
    EXPECT_EQ(s.store()->get("e2ee_room_enc_!p:hs.test"), json("unencrypted"));
    const auto before = s.lines().size();
    // 290 s lie within the 300 s, so the second send asks nothing; 20 s more make 310 and the
    // entry has expired.
    s.clocked_platform->clock->advance(std::chrono::seconds(290));
    ASSERT_TRUE(s.send_text("two").delivered());
    EXPECT_EQ(s.lines().size(), before + 1);  // the event only
    s.clocked_platform->clock->advance(std::chrono::seconds(20));
    ASSERT_TRUE(s.send_text("three").delivered());
    // One line for the second send, then two for the third: the state question and the event.
    EXPECT_EQ(s.lines().size(), before + 3);  // asked again
  }
  {
    // An encrypted room gets an encrypted event, the plain one a plain event.
    Scenario s;
    NEED_HOMESERVER(s.hs);
    s.room("!p:hs.test");
    // The bot is the sole member, so the encrypted send works here without a device of another
    // user.
    s.room("!e:hs.test", {}, /*encrypted=*/true);
    s.add(s.url("TOKEN1", "%21e:hs.test/%21p:hs.test?discovery=no"));
    auto result = s.send_text("hi");
    ASSERT_EQ(result.last_outcomes.size(), 2u);
    EXPECT_TRUE(result.delivered()) << testing::PrintToString(errors_of(result));
    EXPECT_EQ(s.store()->get("e2ee_room_enc_!e:hs.test"), json(true));
    const auto events = s.hs->events("!e:hs.test");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "m.room.encrypted");
    EXPECT_EQ(s.hs->events("!p:hs.test").size(), 1u);
    EXPECT_EQ(s.hs->events("!p:hs.test")[0]["type"], "m.room.message");
  }
  // Neither answer says that the room has no encryption event: M_UNRECOGNIZED means the server
  // does not know the request, although its status is 404 too. The errcode and not the status
  // decides whether a room counts as plain.
  const struct {
    std::uint16_t status;
    json body;
    std::string error;
  } failures[] = {
      {404,
       {{"errcode", "M_UNRECOGNIZED"}},
       "encryption state: HTTP 404: could not read the room's encryption state"},
      {403,
       {{"errcode", "M_FORBIDDEN"}},
       "encryption state: HTTP 403: could not read the room's encryption state"},
  };
  for (const auto& c : failures) {
    Scenario s;
    NEED_HOMESERVER(s.hs);
    s.room("!p:hs.test");
    s.hs->inject("GET", "/state/m.room.encryption$", c.status, c.body);
    s.add(s.url("TOKEN1", "%21p:hs.test?discovery=no"));
    auto result = s.send_text("hi");
    EXPECT_THAT(errors_of(result), ElementsAre(c.error));
    EXPECT_TRUE(
        has_warning(result, "Matrix E2EE: could not read the encryption state of room !p:hs.test"));
    // An unreadable state must not be taken for a plain room, or a message meant for an encrypted
    // room would go out readable. So nothing is sent, and as nothing is cached the next send asks
    // again.
    EXPECT_TRUE(s.hs->events("!p:hs.test").empty());
    EXPECT_FALSE(s.store()->contains("e2ee_room_enc_!p:hs.test"));
  }
}

// Sending

tw::Notification with_files(std::string body,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  // The content of a file is "bytes of " and its name, so a test can work out the bytes and the
  // size from the name alone.
  tw::Notification n = tt::text_notification(std::move(body));
  for (const auto& [name, mime] : files)
    n.attachments.push_back(tw::attachment_from_parts(name, mime, "bytes of " + name));
  return n;
}

TEST(MatrixHomeserver, OneUploadPostedToEveryRoom) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!a:hs.test");
  s.room("!b:hs.test");
  s.add(s.url("bot:pw", "%21a:hs.test/%21b:hs.test?discovery=no&e2ee=no"));
  auto results = s.send(with_files("text", {{"pic.png", "image/png"}}));
  ASSERT_TRUE(results.at(0).delivered()) << testing::PrintToString(errors_of(results[0]));
  auto requests = s.hs->requests();
  std::vector<std::string> lines;
  for (const auto& r : requests) lines.push_back(tt::homeserver_line(r));
  // The upload does not depend on the room: both rooms get events that point to the same stored
  // file.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /_matrix/media/v3/upload"), 1);
  for (const auto& r : requests)
    if (tt::homeserver_line(r) == "POST /_matrix/media/v3/upload") {
      EXPECT_EQ(r["query"], json::array({json::array({"filename", "pic.png"})}));
      EXPECT_EQ(r["body"], "bytes of pic.png");
      EXPECT_EQ(tt::homeserver_header(r, "Content-Type"), "image/png");
    }
  for (const std::string room : {"!a:hs.test", "!b:hs.test"}) {
    auto events = s.hs->events(room);
    ASSERT_EQ(events.size(), 2u) << room;
    // In a plain room the file comes first and the text second. The size is 16 because "bytes of "
    // has 9 characters and "pic.png" has 7.
    auto media = events[0]["content"];
    EXPECT_EQ(media["msgtype"], "m.image");
    EXPECT_EQ(media["body"], "pic.png");
    EXPECT_EQ(media["info"], (json{{"mimetype", "image/png"}, {"size", 16}}));
    EXPECT_EQ(media["room_id"], room);
    EXPECT_EQ(media["type"], "m.room.message");
    EXPECT_TRUE(media["url"].get<std::string>().starts_with("mxc://hs.test/"));
    EXPECT_EQ(events[1]["content"]["body"], "text");
  }
  // Four events after a login: 0 to 3 in the paths, 4 kept.
  EXPECT_EQ(s.store()->get("transaction_id"), json(4));
}

TEST(MatrixHomeserver, FilesByVersion) {
  // With v=2 files are not uploaded and the text still goes out as the one event. By default the
  // same call gives an upload and two events.
  for (const bool v2 : {true, false}) {
    Scenario s;
    NEED_HOMESERVER(s.hs);
    s.room("!a:hs.test");
    s.add(s.url("TOKEN1", std::string("%21a:hs.test?discovery=no&e2ee=no") + (v2 ? "&v=2" : "")));
    auto results = s.send(with_files("text", {{"doc.pdf", "application/pdf"}}));
    ASSERT_TRUE(results.at(0).delivered());
    auto lines = s.lines();
    auto events = s.hs->events("!a:hs.test");
    if (v2) {
      EXPECT_EQ(
          std::count_if(lines.begin(), lines.end(),
                        [](const std::string& l) { return l.find("upload") != std::string::npos; }),
          0);
      ASSERT_EQ(events.size(), 1u);
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    auto media = events[0]["content"];
    EXPECT_EQ(media["msgtype"], "m.file");
    // A general file carries its name in "filename" as well as in "body".
    EXPECT_EQ(media["filename"], "doc.pdf");
    EXPECT_EQ(media["body"], "doc.pdf");
  }
}

TEST(MatrixHomeserver, TransactionIdsFollowTheStoredCounter) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!a:hs.test");
  s.add(s.url("bot:pw", "%21a:hs.test?discovery=no&e2ee=no"));
  ASSERT_TRUE(s.send_text("warm up").delivered());  // the login; id 0
  // Set after the warm-up, so the login is already behind it and the next send starts counting
  // from this value.
  s.store()->set("transaction_id", 7);
  auto results = s.send(with_files("text", {{"a.png", "image/png"}, {"b.jpg", "image/jpeg"}}));
  ASSERT_TRUE(results.at(0).delivered());
  auto events = s.hs->events("!a:hs.test");
  ASSERT_EQ(events.size(), 4u);
  // The warm-up event is at index 0. The two files take 7 and 8, the text takes 9, and 10 is kept
  // for the next send.
  EXPECT_EQ(events[1]["txn"], "7");
  EXPECT_EQ(events[2]["txn"], "8");
  EXPECT_EQ(events[3]["txn"], "9");
  EXPECT_EQ(s.store()->get("transaction_id"), json(10));
}

TEST(MatrixHomeserver, NotificationImageAdvancesOnlyOnSuccess) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!a:hs.test");
  s.room("!b:hs.test");
  // Refuses the image event of room a. The path says r0 because the URL below chooses v=2.
  s.hs->inject("PUT", "^/_matrix/client/r0/rooms/%21a%3Ahs.test/send/", 500,
               {{"errcode", "M_UNKNOWN"}});
  s.add(s.url("bot:pw", "%21a:hs.test/%21b:hs.test?discovery=no&e2ee=no&v=2&image=yes"));
  auto result = s.send_text("text", "Title");
  EXPECT_THAT(errors_of(result), ElementsAre("send: service error: image post failed"));
  std::vector<std::string> puts;
  for (const auto& line : s.lines())
    if (line.starts_with("PUT /rooms/")) puts.push_back(line);
  // The refused image in room a did not use up its id, so room b starts with 0 again and its text
  // takes 1. Room a gets no text after its failed image.
  EXPECT_THAT(puts, ElementsAre("PUT /rooms/%21a%3Ahs.test/send/m.room.message/0",
                                "PUT /rooms/%21b%3Ahs.test/send/m.room.message/0",
                                "PUT /rooms/%21b%3Ahs.test/send/m.room.message/1"));
  auto events = s.hs->events("!b:hs.test");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["content"]["msgtype"], "m.image");
  EXPECT_EQ(events[0]["content"]["body"], "Title");
  EXPECT_TRUE(events[0]["content"]["url"].get<std::string>().starts_with("http"));
}

TEST(MatrixHomeserver, RetryPostsOnlyToTheFailedTarget) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!a:hs.test");
  s.room("!b:hs.test");
  // The injected answer serves one request, so the first attempt fails for room b and the second
  // gets through. wait=0 takes out the pause between them.
  s.hs->inject("PUT", "/rooms/%21b%3Ahs.test/send/", 500, {{"errcode", "M_UNKNOWN"}});
  s.add(s.url("TOKEN1", "%21a:hs.test/%21b:hs.test?discovery=no&e2ee=no&retry=1&wait=0"));
  auto result = s.send_text("text");
  ASSERT_TRUE(result.delivered()) << testing::PrintToString(errors_of(result));
  // The two attempts belong to the whole URL, not to one room. The delivery memory makes the
  // second attempt skip room a, which is why its event is put once.
  EXPECT_EQ(result.attempts.size(), 2u);
  EXPECT_TRUE(has_warning(result, "Could not send notification Matrix room !b:hs.test."));
  EXPECT_EQ(s.hs->events("!a:hs.test").size(), 1u);
  EXPECT_EQ(s.hs->events("!b:hs.test").size(), 1u);
  auto lines = s.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("PUT /rooms/%21a"); }),
            1);
}

TEST(MatrixHomeserver, SplitMessageReachesEveryTargetWithEveryPiece) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!a:hs.test");
  s.room("!b:hs.test");
  // Retries make the delivery memory that marks delivered targets.
  s.add(s.url("TOKEN1", "%21a:hs.test/%21b:hs.test?discovery=no&e2ee=no&retry=1&overflow=split"));
  // 70,000 characters do not fit one event and become two pieces. Delivered marks must hold per
  // piece: if room a were marked for the message as a whole, the second piece would skip it.
  auto result = s.send_text(std::string(70'000, 'x'));
  ASSERT_TRUE(result.delivered()) << testing::PrintToString(errors_of(result));
  for (const std::string room : {"!a:hs.test", "!b:hs.test"}) {
    auto events = s.hs->events(room);
    ASSERT_EQ(events.size(), 2u) << room;
    // The pieces' lengths add up to the length of the whole, so no character was lost at the cut
    // or sent twice.
    EXPECT_EQ(events[0]["content"]["body"].get<std::string>().size() +
                  events[1]["content"]["body"].get<std::string>().size(),
              70'000u);
  }
}

TEST(MatrixHomeserver, ThrottledEventIsSentAgain) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!a:hs.test");
  // The scenario runs on the real clock, so the delay is kept to 20 ms.
  s.hs->inject("PUT", "/send/", 429, {{"errcode", "M_LIMIT_EXCEEDED"}, {"retry_after_ms", 20}});
  s.add(s.url("TOKEN1", "%21a:hs.test?discovery=no&e2ee=no"));
  auto result = s.send_text("hi");
  ASSERT_TRUE(result.delivered()) << testing::PrintToString(errors_of(result));
  EXPECT_TRUE(
      has_warning(result, "Matrix server requested we throttle back 20ms; retries left 1."));
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 4u);
  // Repeating the path with its id lets a Matrix server recognise a resend and not post the
  // message twice.
  EXPECT_EQ(lines[2], lines[3]);  // the same transaction id
  EXPECT_EQ(s.hs->events("!a:hs.test").size(), 1u);
}

TEST(MatrixHomeserver, FromTheCommandLine) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!a:hs.test");
  tt::TempDir home;
  // The program runs as a process of its own. HOME and XDG_CONFIG_HOME keep it away from the
  // configuration of whoever runs the test, and SSL_CERT_FILE makes it accept the test's
  // certificate authority.
  const std::map<std::string, std::string> env = {{"HOME", home.path},
                                                  {"XDG_CONFIG_HOME", home.path},
                                                  {"SSL_CERT_FILE", tt::test_ca()->ca_cert}};
  const std::vector<std::string> args = {s.url("bot:pw", "%21a:hs.test?e2ee=no&discovery=no"),
                                         "-t",
                                         "Disk",
                                         "-b",
                                         "low",
                                         "-S",
                                         home.file("store")};
  auto run = tt::run_tidewing(args, env);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // Same arguments, new process: what the second run knows can come from the store directory
  // alone. Ids 0 and 1 show that the counter was kept there too.
  run = tt::run_tidewing(args, env);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The second run reuses the stored login and room (a file-backed store: no logout).
  EXPECT_THAT(s.lines(), ElementsAre("POST /login", "POST /join/%21a%3Ahs.test",
                                     "PUT /rooms/%21a%3Ahs.test/send/m.room.message/0",
                                     "PUT /rooms/%21a%3Ahs.test/send/m.room.message/1"));
  auto events = s.hs->events("!a:hs.test");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["content"], (json{{"msgtype", "m.text"}, {"body", "# Disk\r\nlow"}}));
}

// Teardown

TEST(MatrixHomeserver, LogoutForgetsTheLogin) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!a:hs.test");
  s.add(s.url("bot:pw", "%21a:hs.test?discovery=no&e2ee=no"));
  ASSERT_TRUE(s.send_text("hi").delivered());
  // Read before the teardown, which removes it from the store; the checks below need the value.
  const auto token = s.store()->get("access_token");
  ASSERT_TRUE(token && token->is_string());
  auto outcomes = s.teardown();
  ASSERT_TRUE(outcomes);
  auto requests = s.hs->requests();
  EXPECT_EQ(tt::homeserver_line(requests.back()), "POST /logout");
  EXPECT_EQ(tt::homeserver_header(requests.back(), "Authorization"),
            "Bearer " + token->get<std::string>());
  EXPECT_EQ(requests.back()["json"], json::object());
  for (const char* key : {"access_token", "user_id", "device_id", "home_server", "transaction_id"})
    EXPECT_FALSE(s.store()->contains(key)) << key;
  // The homeserver's side: the token is no longer valid there, so the logout did more than clear
  // the local store.
  EXPECT_FALSE(s.hs->state()["tokens"].contains(token->get<std::string>()));
}

}  // namespace

// The encrypted send: the device account and its published keys

TEST(MatrixHomeserver, DeviceKeysUploadedOncePerBinding) {
  // The checks with python3-olm need that peer program, so the test depends on it besides the
  // homeserver.
  NEED_E2EE_PEER();
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!p:hs.test");
  // No e2ee=no here. The device keys are published although the one room is plain, since the
  // upload belongs to the login and not to a room.
  s.add(s.url("TOKEN1", "%21p:hs.test?discovery=no"));
  ASSERT_TRUE(s.send_text("one").delivered());
  auto uploads = requests_of(*s.hs, "POST /keys/upload");
  ASSERT_EQ(uploads.size(), 1u);
  tt::matrix::E2eePeerDir dir;
  tt::write_file(dir.file("body"), uploads[0]["json"].dump());
  // The peer checks the uploaded body on its own, for this user and device. DEVCTL is the device
  // that TOKEN1 belongs to.
  EXPECT_EQ(dir.peer({"verify-upload", dir.file("body"), s.user_id, "DEVCTL"}), "ok\n");
  EXPECT_TRUE(s.hs->state()["device_keys"][s.user_id].contains("DEVCTL"));
  for (const char* key : {"e2ee_account", "e2ee_keys_uploaded", "e2ee_device_binding"})
    EXPECT_TRUE(s.store()->contains(key)) << key;

  // The same login: nothing to publish.
  ASSERT_TRUE(s.send_text("two").delivered());
  EXPECT_EQ(requests_of(*s.hs, "POST /keys/upload").size(), 1u);

  // The login now has another device: the keys go up again, with the same fallback key.
  s.hs->control(
      tw::HttpMethod::Post, "/_control/account",
      json{{"user", "bot"}, {"password", "pw"}, {"token", "TOKEN1"}, {"device_id", "DEVNEW"}});
  // The homeserver's account and the store must change together. The device id no longer matches
  // the stored binding, and that is what sets off a second upload.
  s.store()->set("device_id", "DEVNEW");
  ASSERT_TRUE(s.send_text("three").delivered());
  uploads = requests_of(*s.hs, "POST /keys/upload");
  ASSERT_EQ(uploads.size(), 2u);
  tt::write_file(dir.file("body"), uploads[1]["json"].dump());
  EXPECT_EQ(dir.peer({"verify-upload", dir.file("body"), s.user_id, "DEVNEW"}), "ok\n");
  // Key id and key are compared, not the whole entry. Equal values show that the stored account
  // was used again; a newly made one would have other keys.
  const json& fallback = uploads[1]["json"]["fallback_keys"];
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback.begin().key(), uploads[0]["json"]["fallback_keys"].begin().key());
  EXPECT_EQ(fallback.begin().value()["key"],
            uploads[0]["json"]["fallback_keys"].begin().value()["key"]);
  // The identity key stays the same and just the name it is published under changes, from DEVCTL
  // to DEVNEW.
  EXPECT_EQ(uploads[1]["json"]["device_keys"]["keys"]["curve25519:DEVNEW"],
            uploads[0]["json"]["device_keys"]["keys"]["curve25519:DEVCTL"]);
}

TEST(MatrixHomeserver, RefusedKeyUploadLeavesEncryptedRoomsOut) {
  Scenario s;
  NEED_HOMESERVER(s.hs);
  s.room("!p:hs.test");
  s.room("!e:hs.test", {}, /*encrypted=*/true);
  // The trailing $ ties the pattern to the end of the path, so other requests are left alone.
  s.hs->inject("POST", "/keys/upload$", 403, {{"errcode", "M_FORBIDDEN"}});
  s.add(s.url("TOKEN1", "%21e:hs.test/%21p:hs.test?discovery=no"));
  auto result = s.send_text("hi");
  ASSERT_EQ(result.last_outcomes.size(), 2u);
  // One error for two rooms: the plain room is still served, and the encrypted one is reported as
  // failed instead of getting a readable message.
  EXPECT_THAT(errors_of(result),
              ElementsAre("key upload: HTTP 403: Matrix E2EE device key upload failed"));
  EXPECT_TRUE(has_warning(result, "Matrix E2EE: device key upload failed."));
  EXPECT_TRUE(has_warning(
      result, "Matrix E2EE setup failed; encrypted rooms will not receive the message."));
  EXPECT_TRUE(s.hs->events("!e:hs.test").empty());
  EXPECT_EQ(s.hs->events("!p:hs.test").size(), 1u);
  // Without this mark the next send tries the upload again, and with the account already kept it
  // offers the same keys.
  EXPECT_FALSE(s.store()->contains("e2ee_keys_uploaded"));
  EXPECT_TRUE(s.store()->contains("e2ee_account"));  // made and kept before the upload
}

// The encrypted send of a room with a device of another user, checked by python3-olm: the
// to-device pre-key message opens on the device's account to the m.room_key event, whose
// session key opens the room events.
TEST(MatrixHomeserver, EncryptedRoomEventsOpenOnTheMembersDevice) {
  NEED_E2EE_PEER();
  Scenario s;
  NEED_HOMESERVER(s.hs);
  const std::string friend_id = "@friend:hs.test";
  tt::matrix::E2eePeerDir dir;
  // Has to come before the send: the client asks for the members' devices and claims their
  // one-time key while sending. This device has a single one, so a second claim would find none.
  const json device = add_friend_device(s, dir, friend_id);
  s.add(s.url("TOKEN1", "%21e:hs.test?discovery=no"));
  auto first = s.send_text("hello");
  ASSERT_TRUE(first.delivered()) << testing::PrintToString(errors_of(first));
  ASSERT_TRUE(s.send_text("again").delivered());

  // One claim and one to-device message: the second send reuses the shared session.
  EXPECT_EQ(requests_of(*s.hs, "POST /keys/claim").size(), 1u);
  // Held in a named value because to_device, message and sealed are references into it.
  const json state = s.hs->state();
  ASSERT_EQ(state["to_device"].size(), 1u);
  const json& to_device = state["to_device"][0];
  EXPECT_EQ(to_device["type"], "m.room.encrypted");
  const json& message = to_device["messages"][friend_id]["FDEV"];
  EXPECT_EQ(message["algorithm"], "m.olm.v1.curve25519-aes-sha2");
  const std::string sender_key = message["sender_key"];
  // The ciphertexts are keyed by the receiving device's curve25519 key, so a device finds its own
  // entry by that key.
  const json& sealed = message["ciphertext"][device["curve25519"].get<std::string>()];
  // Type 0 is Olm's pre-key message, the kind that also sets up the session. The friend's device
  // has had no contact with the bot, so it could not open another kind.
  EXPECT_EQ(sealed["type"], 0);
  // The peer works on files: the message goes in through "prekey" and the opened event comes back
  // in "room_key".
  tt::write_file(dir.file("prekey"), sealed["body"].get<std::string>());
  dir.peer(
      {"olm-decrypt", dir.file("device"), sender_key, dir.file("prekey"), dir.file("room_key")});
  const json room_key = json::parse(tt::read_file(dir.file("room_key")));
  EXPECT_EQ(room_key["type"], "m.room_key");
  EXPECT_EQ(room_key["sender"], s.user_id);
  EXPECT_EQ(room_key["recipient"], friend_id);
  // The event names the device's ed25519 key within the encrypted part, which ties the message to
  // the device it was meant for.
  EXPECT_EQ(room_key["recipient_keys"]["ed25519"], device["ed25519"]);
  EXPECT_EQ(room_key["content"]["room_id"], "!e:hs.test");
  EXPECT_EQ(room_key["content"]["algorithm"], "m.megolm.v1.aes-sha2");

  const auto events = s.hs->events("!e:hs.test");
  ASSERT_EQ(events.size(), 2u);
  std::string lines;
  for (const auto& event : events) {
    EXPECT_EQ(event["type"], "m.room.encrypted");
    // Both events carry the session id from the one shared room key, which is why a single
    // to-device message is enough for two sends.
    EXPECT_EQ(event["content"]["session_id"], room_key["content"]["session_id"]);
    EXPECT_EQ(event["content"]["sender_key"], sender_key);
    EXPECT_EQ(event["content"]["device_id"], "DEVCTL");
    // The peer reads one ciphertext per line, in the order of the events.
    lines += event["content"]["ciphertext"].get<std::string>() + "\n";
  }
  tt::write_file(dir.file("session_key"), room_key["content"]["session_key"].get<std::string>());
  tt::write_file(dir.file("events"), lines);
  dir.peer({"megolm-decrypt", dir.file("session_key"), dir.file("events"), dir.file("plain")});
  const json plain = json::parse(tt::read_file(dir.file("plain")));
  // Index 0 means the key was shared from the start of the session, so the device can open the
  // first message too. A higher number would leave earlier ones closed.
  EXPECT_EQ(plain["first_known_index"], 0);
  ASSERT_EQ(plain["messages"].size(), 2u);
  const std::string texts[] = {"hello", "again"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(plain["messages"][i][0], i);
    // The opened text is itself a JSON document held in a string, so it is parsed a second time.
    // It repeats the type and the room id, which the outer event's content type does not reveal.
    const json event = json::parse(plain["messages"][i][1].get<std::string>());
    EXPECT_EQ(event["type"], "m.room.message");
    EXPECT_EQ(event["room_id"], "!e:hs.test");
    EXPECT_EQ(event["content"]["body"], texts[i]);
  }
}

TEST(MatrixHomeserver, EncryptedAttachmentsOpenWithTheirFileKeys) {
  NEED_E2EE_PEER();
  Scenario s;
  NEED_HOMESERVER(s.hs);
  const std::string friend_id = "@friend:hs.test";
  tt::matrix::E2eePeerDir dir;
  const json device = add_friend_device(s, dir, friend_id);
  s.add(s.url("TOKEN1", "%21e:hs.test?discovery=no"));
  auto results = s.send(with_files("see", {{"a.png", "image/png"}, {"b.pdf", "application/pdf"}}));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].delivered()) << testing::PrintToString(errors_of(results[0]));

  const auto uploads = requests_of(*s.hs, "POST /_matrix/media/v3/upload");
  ASSERT_EQ(uploads.size(), 2u);
  // Opens the first to-device message with the friend's device. The file keys travel inside the
  // room events, so the session key must be had before an attachment can be opened.
  const json room_key = opened_room_key(s, dir, device, friend_id);
  const auto events = s.hs->events("!e:hs.test");
  // The order differs from a plain room, where OneUploadPostedToEveryRoom finds the file ahead of
  // the text.
  ASSERT_EQ(events.size(), 3u);  // the text, then one event per attachment
  std::string lines;
  for (const auto& event : events)
    lines += event["content"]["ciphertext"].get<std::string>() + "\n";
  tt::write_file(dir.file("session_key"), room_key["content"]["session_key"].get<std::string>());
  tt::write_file(dir.file("events"), lines);
  dir.peer({"megolm-decrypt", dir.file("session_key"), dir.file("events"), dir.file("plain")});
  const json plain = json::parse(tt::read_file(dir.file("plain")));
  ASSERT_EQ(plain["messages"].size(), 3u);
  const struct { std::string name, msgtype; } files[] = {{"a.png", "m.image"}, {"b.pdf", "m.file"}};
  for (std::size_t i = 0; i < 2; ++i) {
    // The upload says octet-stream and not image/png or application/pdf, so the real type is found
    // inside the encrypted event alone.
    EXPECT_EQ(tt::homeserver_header(uploads[i], "Content-Type"), "application/octet-stream");
    // i + 1 skips the text at index 0: file 0 is message 1 and file 1 is message 2.
    const json content = json::parse(plain["messages"][i + 1][1].get<std::string>())["content"];
    EXPECT_EQ(content["msgtype"], files[i].msgtype);
    EXPECT_EQ(content["body"], files[i].name);
    EXPECT_EQ(content.contains("filename"), files[i].msgtype == "m.file");
    EXPECT_THAT(content["file"]["url"].get<std::string>(), testing::StartsWith("mxc://hs.test/"));
    // The "file" object holds what the peer needs to open the upload; the media server sees the
    // ciphertext without it.
    tt::write_file(dir.file("info"), content["file"].dump());
    tt::write_file(
        dir.file("cipher"),
        tw::base64_decode(uploads[i]["base64"].get<std::string>()).value_or(std::string()));
    dir.peer({"attachment-decrypt", dir.file("info"), dir.file("cipher"), dir.file("out")});
    // The full circle: the bytes taken from the server, opened with the data from the event, must
    // equal what with_files put in.
    EXPECT_EQ(tt::read_file(dir.file("out")), "bytes of " + files[i].name);
  }
}

}  // namespace homeserver_test
