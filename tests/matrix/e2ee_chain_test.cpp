// The encrypted send through the real platform against the homeserver stand-in, with
// recipient devices of python3-olm: who gets the room key when devices come, go or change
// keys, devices without one-time keys, the event over the size budget, the cross-signing
// checks on /keys/query answers, and failing key calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2ee_support.hpp"
#include "homeserver_scenario.hpp"

namespace e2ee_chain_test {

namespace tw = tidewing;
namespace tt = tidewing::test;
using nlohmann::json;
using testing::ElementsAre;
using tt::matrix::add_peer_device;
using tt::matrix::E2eePeerDir;
using tt::matrix::errors_of;
using tt::matrix::has_warning;
using tt::matrix::open_room_events;
using tt::matrix::open_room_key;
using tt::matrix::requests_of;

// On the test clock, without the kind's throttle between calls (these tests make many).
struct Scenario : tt::matrix::Scenario {
  Scenario() : tt::matrix::Scenario(/*clocked=*/true, /*registration=*/true, /*no_waits=*/true) {}
};

const std::string kRoom = "!e:hs.test";
const std::string kFriend = "@friend:hs.test";
const std::string kOther = "@other:hs.test";
// Past the life of the cached member devices: the next send queries them again.
constexpr auto kPastMemberCache = std::chrono::seconds(301);

void add_encrypted_room(Scenario& s, std::vector<std::string> members) {
  members.insert(members.begin(), s.user_id);
  s.hs->add_room(json{{"room_id", kRoom}, {"members", members}, {"encrypted", true}});
}

// The "user/device" names of a { user: { device: ... } } object.
std::vector<std::string> device_names(const json& by_user) {
  std::vector<std::string> out;
  for (const auto& [user, devices] : by_user.items())
    for (const auto& [device, _] : devices.items()) out.push_back(user + "/" + device);
  return out;
}

std::vector<std::string> claimed(const json& claim_request) {
  return device_names(claim_request["json"]["one_time_keys"]);
}

json to_device(Scenario& s) { return s.hs->state()["to_device"]; }

TEST(MatrixE2eeChain, NewDeviceIsServedAlone) {
  NEED_E2EE_PEER();
  Scenario s;
  NEED_HOMESERVER(s.hs);
  E2eePeerDir dir;
  add_peer_device(*s.hs, dir, kFriend, "FDEV", "fdev");
  add_encrypted_room(s, {kFriend});
  s.add(s.url("TOKEN1", "%21e:hs.test?discovery=no"));
  ASSERT_TRUE(s.send_text("one").delivered());

  // A second device of the same user appears; the device list is asked for again.
  add_peer_device(*s.hs, dir, kFriend, "GDEV", "gdev");
  s.advance(kPastMemberCache);
  auto second = s.send_text("two");
  ASSERT_TRUE(second.delivered()) << testing::PrintToString(errors_of(second));

  const auto claims = requests_of(*s.hs, "POST /keys/claim");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_THAT(claimed(claims[0]), ElementsAre(kFriend + "/FDEV"));
  EXPECT_THAT(claimed(claims[1]), ElementsAre(kFriend + "/GDEV"));
  const json sent = to_device(s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(device_names(sent[1]["messages"]), ElementsAre(kFriend + "/GDEV"));

  // The same session: the new device's key starts at the second message and opens it.
  const auto events = s.hs->events(kRoom);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["content"]["session_id"], events[1]["content"]["session_id"]);
  const json key = open_room_key(s, dir, "gdev", kFriend, "GDEV", 1);
  EXPECT_EQ(key["content"]["session_id"], events[1]["content"]["session_id"]);
  const json plain = open_room_events(dir, key, {events[1]});
  EXPECT_EQ(plain["first_known_index"], 1);
  ASSERT_EQ(plain["messages"].size(), 1u);
  EXPECT_EQ(plain["messages"][0][0], 1);
  EXPECT_EQ(json::parse(plain["messages"][0][1].get<std::string>())["content"]["body"], "two");
}

TEST(MatrixE2eeChain, DeviceLeavingOrReKeyedRotatesTheSession) {
  const struct {
    std::string change;
    std::string warning;  // "" for none
  } cases[] = {
      {"leaves", ""},
      {"re-keyed",
       "Matrix E2EE: device @other:hs.test / ODEV presents keys that differ from the ones first "
       "seen; not sharing room keys with it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    NEED_E2EE_PEER();
    Scenario s;
    NEED_HOMESERVER(s.hs);
    E2eePeerDir dir;
    add_peer_device(*s.hs, dir, kFriend, "FDEV", "fdev", /*one_time_keys=*/2);
    add_peer_device(*s.hs, dir, kOther, "ODEV", "odev");
    add_encrypted_room(s, {kFriend, kOther});
    s.add(s.url("TOKEN1", "%21e:hs.test?discovery=no"));
    ASSERT_TRUE(s.send_text("one").delivered());
    ASSERT_EQ(to_device(s).size(), 1u);
    EXPECT_THAT(device_names(to_device(s)[0]["messages"]),
                ElementsAre(kFriend + "/FDEV", kOther + "/ODEV"));

    if (c.change == "leaves")
      s.hs->control(tw::HttpMethod::Post, "/_control/leave",
                    json{{"room_id", kRoom}, {"user_id", kOther}});
    else
      add_peer_device(*s.hs, dir, kOther, "ODEV", "odev-new");
    s.advance(kPastMemberCache);
    auto second = s.send_text("two");
    ASSERT_TRUE(second.delivered()) << testing::PrintToString(errors_of(second));
    if (!c.warning.empty())
      EXPECT_TRUE(has_warning(second, c.warning)) << testing::PrintToString(second.warnings);
    else
      EXPECT_FALSE(has_warning(second, "presents keys")) << testing::PrintToString(second.warnings);

    // A new session, whose key went to every device still there.
    const auto events = s.hs->events(kRoom);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0]["content"]["session_id"], events[1]["content"]["session_id"]);
    const auto claims = requests_of(*s.hs, "POST /keys/claim");
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_THAT(claimed(claims[1]), ElementsAre(kFriend + "/FDEV"));
    const json sent = to_device(s);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_THAT(device_names(sent[1]["messages"]), ElementsAre(kFriend + "/FDEV"));
    const json key = open_room_key(s, dir, "fdev", kFriend, "FDEV", 1);
    EXPECT_EQ(key["content"]["session_id"], events[1]["content"]["session_id"]);
    const json plain = open_room_events(dir, key, {events[1]});
    EXPECT_EQ(plain["first_known_index"], 0);
    EXPECT_EQ(plain["messages"][0][0], 0);
    const json shared = s.store()->get("e2ee_key_shared_" + kRoom).value_or(json());
    EXPECT_EQ(shared["session_id"], events[1]["content"]["session_id"]);
    EXPECT_THAT(device_names(shared["devices"]), ElementsAre(kFriend + "/FDEV"));
  }
}

TEST(MatrixE2eeChain, DevicesWithoutOneTimeKeyAreSkippedWithTheCount) {
  const struct {
    int gdev_keys;  // FDEV has none
    std::size_t to_device_calls;
    std::string warning;
  } cases[] = {
      {1, 1,
       "Matrix E2EE: 1 device(s) in !e:hs.test had no one-time key available; those device(s) "
       "will not be able to decrypt this message."},
      {0, 0,
       "Matrix E2EE: 2 device(s) in !e:hs.test had no one-time key available; those device(s) "
       "will not be able to decrypt this message."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gdev_keys);
    NEED_E2EE_PEER();
    Scenario s;
    NEED_HOMESERVER(s.hs);
    E2eePeerDir dir;
    add_peer_device(*s.hs, dir, kFriend, "FDEV", "fdev", 0);
    add_peer_device(*s.hs, dir, kFriend, "GDEV", "gdev", c.gdev_keys);
    add_encrypted_room(s, {kFriend});
    s.add(s.url("TOKEN1", "%21e:hs.test?discovery=no"));
    auto first = s.send_text("one");
    // The event is sent all the same.
    ASSERT_TRUE(first.delivered()) << testing::PrintToString(errors_of(first));
    EXPECT_TRUE(has_warning(first, c.warning)) << testing::PrintToString(first.warnings);
    EXPECT_EQ(s.hs->events(kRoom).size(), 1u);
    const json sent = to_device(s);
    ASSERT_EQ(sent.size(), c.to_device_calls);
    if (c.to_device_calls) {
      EXPECT_THAT(device_names(sent[0]["messages"]), ElementsAre(kFriend + "/GDEV"));
    }

    // While the member devices are cached the skipped ones stay skipped: nothing is claimed.
    ASSERT_TRUE(s.send_text("two").delivered());
    EXPECT_EQ(requests_of(*s.hs, "POST /keys/claim").size(), 1u);
    // Asked afresh, they are tried again (and are still without keys).
    s.advance(kPastMemberCache);
    auto third = s.send_text("three");
    ASSERT_TRUE(third.delivered());
    const auto claims = requests_of(*s.hs, "POST /keys/claim");
    ASSERT_EQ(claims.size(), 2u);
    std::vector<std::string> again = {kFriend + "/FDEV"};
    if (c.gdev_keys == 0) again.push_back(kFriend + "/GDEV");
    EXPECT_EQ(claimed(claims[1]), again);
    EXPECT_EQ(s.hs->events(kRoom).size(), 3u);
  }
}

TEST(MatrixE2eeChain, EventOverTheBudgetIsNotSent) {
  NEED_E2EE_PEER();
  Scenario s;
  NEED_HOMESERVER(s.hs);
  E2eePeerDir dir;
  add_peer_device(*s.hs, dir, kFriend, "FDEV", "fdev");
  add_encrypted_room(s, {kFriend});
  // The body is handed on uncut.
  s.add(s.url("TOKEN1", "%21e:hs.test?discovery=no&overflow=upstream"));
  auto big = s.send_text(std::string(70'000, 'x'));
  EXPECT_THAT(errors_of(big), ElementsAre("send: service error: encrypted message not sent"));
  EXPECT_TRUE(has_warning(big, "Matrix E2EE: encrypted event for room !e:hs.test is "));
  EXPECT_TRUE(has_warning(big, " bytes, over the safe 61536-byte budget; message not sent."));
  EXPECT_TRUE(s.hs->events(kRoom).empty());
  for (const auto& line : s.lines()) EXPECT_EQ(line.find("/send/"), std::string::npos) << line;

  // The refused message used up its index: the next one is message 1 of the same session.
  ASSERT_TRUE(s.send_text("small").delivered());
  const auto events = s.hs->events(kRoom);
  ASSERT_EQ(events.size(), 1u);
  const json key = open_room_key(s, dir, "fdev", kFriend, "FDEV");
  const json plain = open_room_events(dir, key, events);
  EXPECT_EQ(plain["first_known_index"], 0);
  EXPECT_EQ(plain["messages"][0][0], 1);
  EXPECT_EQ(to_device(s).size(), 1u);
}

// The cross-signing checks on what /keys/query answers for a user with python3-olm master and
// self-signing keys and two devices: SIGNED (signed by the self-signing key) and LOOSE.
TEST(MatrixE2eeChain, CrossSigningOfTheQueryAnswer) {
  enum class Keys { AsMade, None, UnsignedSelfSigning, MasterSeenBefore };
  const struct {
    std::string name;
    Keys keys;
    bool own_user;  // the user is the bot itself (its own device comes from our upload)
    std::vector<std::string> accepted;
    std::string warning;
  } cases[] = {
      {"cross-signed",
       Keys::AsMade,
       false,
       {"SIGNED"},
       "Matrix E2EE: device @cs:hs.test / LOOSE is not cross-signed; not sharing room keys with "
       "it."},
      {"no master key", Keys::None, false, {"LOOSE", "SIGNED"}, ""},
      {"self-signing key not signed",
       Keys::UnsignedSelfSigning,
       false,
       {},
       "Matrix E2EE: the self-signing key of @cs:hs.test is missing or not signed by their "
       "master key; not sharing room keys with their devices."},
      {"master key changed",
       Keys::MasterSeenBefore,
       false,
       {},
       "Matrix E2EE: the cross-signing master key of @cs:hs.test differs from the one first "
       "seen; not sharing room keys with their devices."},
      {"own device not cross-signed",
       Keys::AsMade,
       true,
       {"DEVCTL", "SIGNED"},
       "Matrix E2EE: device @bot:hs.test / LOOSE is not cross-signed; not sharing room keys "
       "with it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NEED_E2EE_PEER();
    Scenario s;
    NEED_HOMESERVER(s.hs);
    E2eePeerDir dir;
    const std::string user = c.own_user ? s.user_id : "@cs:hs.test";
    dir.peer({"make-cross-signed", user, dir.file("answer")});
    json answer = json::parse(tt::read_file(dir.file("answer")));
    for (const auto& [device, keys] : answer["device_keys"][user].items())
      s.hs->control(tw::HttpMethod::Post, "/_control/device",
                    json{{"user_id", user},
                         {"device_id", device},
                         {"device_keys", keys},
                         {"one_time_keys", json::object()}});
    json cross{{"user_id", user}};
    if (c.keys != Keys::None) {
      cross["master_keys"] = answer["master_keys"][user];
      cross["self_signing_keys"] = answer["self_signing_keys"][user];
      if (c.keys == Keys::UnsignedSelfSigning) cross["self_signing_keys"].erase("signatures");
    }
    s.hs->control(tw::HttpMethod::Post, "/_control/cross_signing", cross);
    s.hs->add_room(
        json{{"room_id", "!cs:hs.test"},
             {"members", c.own_user ? json::array({user}) : json::array({s.user_id, user})},
             {"encrypted", true}});
    s.add(s.url("TOKEN1", "%21cs:hs.test?discovery=no"));
    if (c.keys == Keys::MasterSeenBefore)
      s.store()->set("e2ee_master_" + user, "AnotherMasterKeyFirstSeenAAAAAAAAAAAAAAAAAA");
    auto result = s.send_text("hi");
    ASSERT_TRUE(result.delivered()) << testing::PrintToString(errors_of(result));
    if (!c.warning.empty()) {
      EXPECT_TRUE(has_warning(result, c.warning)) << testing::PrintToString(result.warnings);
    } else {
      EXPECT_FALSE(has_warning(result, "cross-sign")) << testing::PrintToString(result.warnings);
    }

    const json members = s.store()->get("e2ee_members_!cs:hs.test").value_or(json());
    ASSERT_TRUE(members.contains(user)) << members.dump();
    std::vector<std::string> accepted;
    for (const auto& [device, pair] : members[user].items()) accepted.push_back(device);
    EXPECT_EQ(accepted, c.accepted);
    // The accepted devices carry their keys, and the master key seen first is kept.
    for (const auto& device : accepted) {
      if (device == "DEVCTL") continue;
      EXPECT_EQ(members[user][device],
                (json{answer["device_keys"][user][device]["keys"]["curve25519:" + device],
                      answer["device_keys"][user][device]["keys"]["ed25519:" + device]}));
    }
    if (c.keys == Keys::AsMade) {
      EXPECT_EQ(s.store()->get("e2ee_master_" + user),
                answer["master_keys"][user]["keys"].begin().value());
    }
    // Only the accepted devices of others are asked for a one-time key.
    const auto claims = requests_of(*s.hs, "POST /keys/claim");
    std::vector<std::string> others;
    for (const auto& device : accepted)
      if (device != "DEVCTL") others.push_back(user + "/" + device);
    if (others.empty()) {
      EXPECT_TRUE(claims.empty());
    } else {
      ASSERT_EQ(claims.size(), 1u);
      EXPECT_EQ(claimed(claims[0]), others);
    }
  }
}

TEST(MatrixE2eeChain, FailingKeyCallsEndTheRoom) {
  enum class How { Status, NotAnObject, Dropped };
  const struct {
    std::string method, path;
    How how;
    std::string error;
    std::string warning;
  } cases[] = {
      {"POST", "/keys/query$", How::Status, "key query",
       "Matrix E2EE: failed to query room members for !e:hs.test."},
      {"POST", "/keys/query$", How::NotAnObject, "key query",
       "Matrix E2EE: failed to query room members for !e:hs.test."},
      {"POST", "/keys/query$", How::Dropped, "key query",
       "Matrix E2EE: failed to query room members for !e:hs.test."},
      {"POST", "/keys/claim$", How::Status, "key claim",
       "Matrix E2EE: failed to claim one-time keys."},
      {"POST", "/keys/claim$", How::Dropped, "key claim",
       "Matrix E2EE: failed to claim one-time keys."},
      {"PUT", "/sendToDevice/", How::Status, "key share",
       "Matrix E2EE: failed to deliver room key to devices in !e:hs.test."},
      {"PUT", "/sendToDevice/", How::Dropped, "key share",
       "Matrix E2EE: failed to deliver room key to devices in !e:hs.test."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(static_cast<int>(c.how)));
    NEED_E2EE_PEER();
    Scenario s;
    NEED_HOMESERVER(s.hs);
    E2eePeerDir dir;
    add_peer_device(*s.hs, dir, kFriend, "FDEV", "fdev", /*one_time_keys=*/2);
    add_encrypted_room(s, {kFriend});
    s.room("!p:hs.test");
    switch (c.how) {
      case How::Status:
        s.hs->inject(c.method, c.path, 500, {{"errcode", "M_UNKNOWN"}});
        break;
      case How::NotAnObject:
        s.hs->inject_raw(c.method, c.path, 200, "[]");
        break;
      // A PUT whose reused connection closes without an answer is sent once more.
      case How::Dropped:
        s.hs->inject_drop(c.method, c.path, c.method == "PUT" ? 2 : 1);
        break;
    }
    s.add(s.url("TOKEN1", "%21e:hs.test/%21p:hs.test?discovery=no"));
    auto result = s.send_text("hi");
    ASSERT_EQ(result.last_outcomes.size(), 2u);
    EXPECT_THAT(errors_of(result),
                ElementsAre(c.error + ": service error: encrypted message not sent"));
    EXPECT_TRUE(has_warning(result, c.warning)) << testing::PrintToString(result.warnings);
    EXPECT_TRUE(s.hs->events(kRoom).empty());
    EXPECT_EQ(s.hs->events("!p:hs.test").size(), 1u);  // the plain room is not held up

    // Nothing of the failed round is kept: the next send shares the key and gets through.
    auto again = s.send_text("again");
    ASSERT_TRUE(again.delivered()) << testing::PrintToString(errors_of(again));
    EXPECT_EQ(s.hs->events(kRoom).size(), 1u);
    const json sent = to_device(s);
    ASSERT_FALSE(sent.empty());
    EXPECT_THAT(device_names(sent.back()["messages"]), ElementsAre(kFriend + "/FDEV"));
    const json key = open_room_key(s, dir, "fdev", kFriend, "FDEV", sent.size() - 1);
    EXPECT_EQ(key["content"]["session_id"], s.hs->events(kRoom)[0]["content"]["session_id"]);
  }
}

}  // namespace e2ee_chain_test
