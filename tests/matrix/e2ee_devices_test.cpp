// The member devices that may receive a room key: signature and cross-signing checks, pins,
// and the key-sharing decisions made before each encrypted send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/warnings.hpp"
#include "e2ee_support.hpp"
#include "matrix_support.hpp"
#include "services/matrix/e2ee/devices.hpp"
#include "services/matrix/e2ee/sharing.hpp"

namespace tidewing::test::matrix {
namespace e2ee_devices_test {

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

// A user with a master and a self-signing key, whose devices are made and signed here.
struct CrossSignedUser {
  std::string user;
  e2::Ed25519KeyPair master = e2::new_ed25519_key(*system_env());
  e2::Ed25519KeyPair self_signing = e2::new_ed25519_key(*system_env());

  static json key_object(const std::string& user, const char* usage,
                         const e2::Ed25519KeyPair& key) {
    const std::string pub = key.public_key_b64();
    return json{{"user_id", user}, {"usage", {usage}}, {"keys", {{"ed25519:" + pub, pub}}}};
  }
  json master_object() const { return key_object(user, "master", master); }
  json self_signing_object(bool signed_by_master = true) const {
    json object = key_object(user, "self_signing", self_signing);
    if (signed_by_master) e2::add_signature(object, master, user, master.public_key_b64());
    return object;
  }
  // Device keys signed by the device, and by the self-signing key when asked.
  json device(const std::string& id, const e2::OlmAccount& account,
              bool cross_signed = true) const {
    json keys = e2::signed_device_keys(account, user, id);
    if (cross_signed) e2::add_signature(keys, self_signing, user, self_signing.public_key_b64());
    return keys;
  }
  void add_to(json& answer, bool self_signing_signed = true) const {
    answer["master_keys"][user] = master_object();
    answer["self_signing_keys"][user] = self_signing_object(self_signing_signed);
  }
};

TEST(E2eeDevices, SignatureChecks) {
  const e2::OlmAccount account = e2::new_olm_account(*system_env());
  json keys = e2::signed_device_keys(account, "@a:hs", "DEV");
  EXPECT_TRUE(e2::verify_device_keys(keys, "@a:hs", "DEV"));
  keys["unsigned"] = {{"device_display_name", "changed"}};
  EXPECT_TRUE(e2::verify_device_keys(keys, "@a:hs", "DEV"));
  EXPECT_FALSE(e2::verify_device_keys(keys, "@b:hs", "DEV"));
  EXPECT_FALSE(e2::verify_device_keys(keys, "@a:hs", "OTHER"));
  EXPECT_FALSE(e2::verify_device_keys(json::array(), "@a:hs", "DEV"));
  json tampered = keys;
  tampered["algorithms"].push_back("x");
  EXPECT_FALSE(e2::verify_device_keys(tampered, "@a:hs", "DEV"));
  json no_signature = keys;
  no_signature["signatures"]["@a:hs"]["ed25519:DEV"] = "";
  EXPECT_FALSE(e2::verify_device_keys(no_signature, "@a:hs", "DEV"));

  CrossSignedUser u{"@a:hs"};
  const std::string master = u.master.public_key_b64();
  EXPECT_EQ(e2::find_cross_signing_key(u.master_object(), "@a:hs", "master"), master);
  EXPECT_FALSE(e2::find_cross_signing_key(u.master_object(), "@a:hs", "self_signing"));
  EXPECT_FALSE(e2::find_cross_signing_key(u.master_object(), "@b:hs", "master"));
  json two_keys = u.master_object();
  two_keys["keys"]["ed25519:other"] = "other";
  EXPECT_FALSE(e2::find_cross_signing_key(two_keys, "@a:hs", "master"));
  json wrong_value = u.master_object();
  wrong_value["keys"] = {{"ed25519:" + master, "else"}};
  EXPECT_FALSE(e2::find_cross_signing_key(wrong_value, "@a:hs", "master"));
  json usage_text = u.master_object();
  usage_text["usage"] = "master";
  EXPECT_FALSE(e2::find_cross_signing_key(usage_text, "@a:hs", "master"));

  EXPECT_TRUE(e2::verify_cross_signature(u.self_signing_object(), "@a:hs", master));
  EXPECT_FALSE(e2::verify_cross_signature(u.self_signing_object(false), "@a:hs", master));
  EXPECT_FALSE(e2::verify_cross_signature(u.self_signing_object(), "@b:hs", master));
  EXPECT_TRUE(e2::verify_cross_signature(u.device("DEV", account), "@a:hs",
                                         u.self_signing.public_key_b64()));
  EXPECT_FALSE(e2::verify_cross_signature(u.device("DEV", account, false), "@a:hs",
                                          u.self_signing.public_key_b64()));
}

struct E2eeDeviceQuery : ::testing::Test {
  Frame f;
  mx::MatrixSession s = f.session();
  WarningsScope installed{f.warnings};
  std::vector<e2::OlmAccount> accounts;

  const e2::OlmAccount& account(std::size_t i) {
    while (accounts.size() <= i) accounts.push_back(e2::new_olm_account(*system_env()));
    return accounts[i];
  }
  e2::DeviceKeys keys_of(std::size_t i) {
    return {account(i).curve25519_b64(), account(i).ed25519_b64()};
  }
  std::vector<std::string> warnings() { return f.warnings->take(); }
};

TEST_F(E2eeDeviceQuery, DevicesWithoutCrossSigningAndPins) {
  s.user_id = "@bot:hs";
  s.device_id = "OWN";
  json answer;
  answer["device_keys"]["@a:hs"]["ONE"] = e2::signed_device_keys(account(0), "@a:hs", "ONE");
  answer["device_keys"]["@a:hs"]["BAD"] = e2::signed_device_keys(account(1), "@a:hs", "OTHER");
  answer["device_keys"]["@bot:hs"]["OWN"] = e2::signed_device_keys(account(2), "@bot:hs", "OWN");
  answer["device_keys"]["@empty:hs"] = json::object();
  const auto map = e2::room_devices_from_query(s, "!r:hs", answer);
  EXPECT_EQ(map, (e2::RoomDeviceMap{{"@a:hs", {{"ONE", keys_of(0)}}},
                                    {"@bot:hs", {{"OWN", keys_of(2)}}},
                                    {"@empty:hs", {}}}));
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(f.sink->messages(log::Level::Debug),
            std::vector<std::string>{
                "Matrix E2EE: device key signature invalid for @a:hs / BAD; device skipped."});
  // Pins for the new device; none for the own device; the map cached for the room.
  EXPECT_EQ(
      f.store->get("e2ee_pin_@a:hs"),
      (json{{"ONE", {{"curve25519", keys_of(0).curve25519}, {"ed25519", keys_of(0).ed25519}}}}));
  EXPECT_FALSE(f.store->get("e2ee_pin_@bot:hs"));
  EXPECT_EQ(e2::room_device_map_from_json(*f.store->get("e2ee_members_!r:hs")), map);

  // ONE comes back with a new curve25519 key: refused; a new device TWO is pinned.
  json again;
  const std::string old_curve = keys_of(0).curve25519;
  e2::OlmAccount rekeyed(e2::SecretBytes::random(*system_env(), 32), account(0).sk);
  again["device_keys"]["@a:hs"]["ONE"] = e2::signed_device_keys(rekeyed, "@a:hs", "ONE");
  again["device_keys"]["@a:hs"]["TWO"] = e2::signed_device_keys(account(3), "@a:hs", "TWO");
  const auto second = e2::room_devices_from_query(s, "!r:hs", again);
  EXPECT_EQ(second, (e2::RoomDeviceMap{{"@a:hs", {{"TWO", keys_of(3)}}}}));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Matrix E2EE: device @a:hs / ONE presents keys that differ from the "
                            "ones first seen; not sharing room keys with it."});
  const json pins = *f.store->get("e2ee_pin_@a:hs");
  EXPECT_EQ(pins["ONE"]["curve25519"], old_curve);
  EXPECT_TRUE(pins.contains("TWO"));
}

TEST_F(E2eeDeviceQuery, CrossSigningDecisions) {
  s.user_id = "@bot:hs";
  s.device_id = "OWN";
  CrossSignedUser carol{"@carol:hs"};
  CrossSignedUser dave{"@dave:hs"};
  CrossSignedUser bot{"@bot:hs"};
  json answer;
  carol.add_to(answer);
  answer["device_keys"]["@carol:hs"]["SIGNED"] = carol.device("SIGNED", account(0));
  answer["device_keys"]["@carol:hs"]["LOOSE"] = carol.device("LOOSE", account(1), false);
  dave.add_to(answer, false);  // the self-signing key lacks the master's signature
  answer["device_keys"]["@dave:hs"]["D"] = dave.device("D", account(2));
  bot.add_to(answer);
  answer["device_keys"]["@bot:hs"]["OWN"] = bot.device("OWN", account(3), false);
  answer["device_keys"]["@bot:hs"]["MINE2"] = bot.device("MINE2", account(4), false);
  const auto map = e2::room_devices_from_query(s, "!r:hs", answer);
  EXPECT_EQ(map, (e2::RoomDeviceMap{{"@bot:hs", {{"OWN", keys_of(3)}}},
                                    {"@carol:hs", {{"SIGNED", keys_of(0)}}},
                                    {"@dave:hs", {}}}));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "Matrix E2EE: device @bot:hs / MINE2 is not cross-signed; not sharing room keys "
                "with it.",
                "Matrix E2EE: device @carol:hs / LOOSE is not cross-signed; not sharing room keys "
                "with it.",
                "Matrix E2EE: the self-signing key of @dave:hs is missing or not signed by their "
                "master key; not sharing room keys with their devices."}));
  EXPECT_EQ(f.store->get("e2ee_master_@carol:hs"), json(carol.master.public_key_b64()));

  // Carol's master key changes: all her devices are refused, with one warning.
  CrossSignedUser impostor{"@carol:hs"};
  json changed;
  impostor.add_to(changed);
  changed["device_keys"]["@carol:hs"]["SIGNED"] = impostor.device("SIGNED", account(0));
  changed["device_keys"]["@carol:hs"]["NEW"] = impostor.device("NEW", account(5));
  EXPECT_EQ(e2::room_devices_from_query(s, "!r:hs", changed),
            (e2::RoomDeviceMap{{"@carol:hs", {}}}));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Matrix E2EE: the cross-signing master key of @carol:hs differs from "
                            "the one first seen; not sharing room keys with their devices."});
  EXPECT_EQ(f.store->get("e2ee_master_@carol:hs"), json(carol.master.public_key_b64()));
  EXPECT_FALSE(f.store->get("e2ee_pin_@carol:hs").value().contains("NEW"));
}

TEST_F(E2eeDeviceQuery, PythonCrossSignedUser) {
  NEED_E2EE_PEER();
  E2eePeerDir dir;
  dir.peer({"make-cross-signed", "@erin:hs", dir.file("answer")});
  const json answer = json::parse(read_file(dir.file("answer")));
  const auto map = e2::room_devices_from_query(s, "!r:hs", answer);
  ASSERT_EQ(map.at("@erin:hs").size(), 1u);
  const json& signed_device = answer["device_keys"]["@erin:hs"]["SIGNED"];
  EXPECT_EQ(map.at("@erin:hs").at("SIGNED"),
            (e2::DeviceKeys{signed_device["keys"]["curve25519:SIGNED"],
                            signed_device["keys"]["ed25519:SIGNED"]}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"Matrix E2EE: device @erin:hs / LOOSE is not "
                                                 "cross-signed; not sharing room keys with it."});
}

TEST(E2eeDevices, CachedMapForm) {
  const e2::RoomDeviceMap map{{"@a:hs", {{"D1", {"c1", "e1"}}, {"D2", {"c2", "e2"}}}},
                              {"@b:hs", {}}};
  const json cached = e2::room_device_map_to_json(map);
  EXPECT_EQ(cached,
            json::parse(R"({"@a:hs": {"D1": ["c1", "e1"], "D2": ["c2", "e2"]}, "@b:hs": {}})"));
  EXPECT_EQ(e2::room_device_map_from_json(cached), map);
  EXPECT_EQ(e2::room_device_map_from_json(json::object()), e2::RoomDeviceMap{});
  for (const char* bad :
       {R"([])", R"({"@a:hs": []})", R"({"@a:hs": {"D": ["c"]}})", R"({"@a:hs": {"D": ["c", 1]}})"})
    EXPECT_FALSE(e2::room_device_map_from_json(json::parse(bad))) << bad;
}

TEST(E2eeSharing, DeviceTableDecisions) {
  const e2::RoomDeviceMap map{{"@a:hs", {{"A1", {"ca1", "ea1"}}, {"A2", {"", "ea2"}}}},
                              {"@bot:hs", {{"OWN", {"co", "eo"}}, {"OTHER", {"cx", "ex"}}}}};
  const e2::DeviceTable current = e2::current_devices(map, "@bot:hs", "OWN");
  EXPECT_EQ(current, (e2::DeviceTable{{"@a:hs", {{"A1", {"ca1", "ea1"}}}},
                                      {"@bot:hs", {{"OTHER", {"cx", "ex"}}}}}));
  EXPECT_TRUE(e2::served_devices_current({{"@a:hs", {{"A1", "ca1"}}}}, current));
  EXPECT_FALSE(e2::served_devices_current({{"@a:hs", {{"A1", "changed"}}}}, current));
  EXPECT_FALSE(e2::served_devices_current({{"@a:hs", {{"GONE", "c"}}}}, current));
  EXPECT_FALSE(e2::served_devices_current({{"@left:hs", {{"X", "c"}}}}, current));

  e2::KeySharedState state{"sid", {{"@a:hs", {{"A1", "ca1"}}}}, {{"@bot:hs", {{"OTHER", "old"}}}}};
  EXPECT_TRUE(e2::devices_needing_key(current, state).empty());
  state.skipped.clear();
  EXPECT_EQ(e2::devices_needing_key(current, state),
            (e2::DeviceTable{{"@bot:hs", {{"OTHER", {"cx", "ex"}}}}}));
  e2::merge_key_shared(state, {{"@bot:hs", {{"OTHER", "cx"}}}}, {{"@a:hs", {{"A9", "c9"}}}});
  EXPECT_EQ(state.devices,
            (e2::DeviceCurveTable{{"@a:hs", {{"A1", "ca1"}}}, {"@bot:hs", {{"OTHER", "cx"}}}}));
  EXPECT_EQ(state.skipped, (e2::DeviceCurveTable{{"@a:hs", {{"A9", "c9"}}}}));
  const json stored = e2::key_shared_to_json(state);
  const auto back = e2::key_shared_from_json(stored, "sid");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->devices, state.devices);
  EXPECT_EQ(back->skipped, state.skipped);
  EXPECT_FALSE(e2::key_shared_from_json(stored, "other"));
  EXPECT_FALSE(e2::key_shared_from_json(json("text"), "sid"));
  const auto partial = e2::key_shared_from_json(json{{"session_id", "sid"}, {"devices", 3}}, "sid");
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->devices.empty());
}

TEST(E2eeSharing, RequestBodies) {
  EXPECT_EQ(e2::keys_query_body(
                json::parse(R"({"joined": {"@b:hs": {}, "@a:hs": {"display_name": "A"}}})")),
            json::parse(R"({"device_keys": {"@a:hs": [], "@b:hs": []}})"));
  for (const char* none : {R"({"joined": {}})", R"({})", R"({"joined": []})", R"([])"})
    EXPECT_FALSE(e2::keys_query_body(json::parse(none))) << none;
  EXPECT_EQ(
      e2::keys_claim_body({{"@a:hs", {{"A1", {"c", "e"}}, {"A2", {"c", "e"}}}}}),
      json::parse(
          R"({"one_time_keys": {"@a:hs": {"A1": "signed_curve25519", "A2": "signed_curve25519"}}})"));
}

TEST(E2eeSharing, ReuseAndRotation) {
  Frame f;
  auto s = f.session();
  s.user_id = "@bot:hs";
  s.device_id = "OWN";
  const e2::RoomDeviceMap map{{"@a:hs", {{"A1", {"ca1", "ea1"}}, {"A2", {"ca2", "ea2"}}}}};
  // First send: a new session, every device needs the key.
  e2::MegolmPlan first = e2::plan_megolm_session(s, "!r:hs", map, true);
  EXPECT_FALSE(first.rotated);
  EXPECT_EQ(first.needed, map);
  e2::merge_key_shared(first.state, {{"@a:hs", {{"A1", "ca1"}}}}, {{"@a:hs", {{"A2", "ca2"}}}});
  e2::store_key_shared(s, "!r:hs", first.state);

  // Same devices from the cache: the session is reused and nobody needs the key.
  const e2::MegolmPlan cached = e2::plan_megolm_session(s, "!r:hs", map, false);
  EXPECT_EQ(cached.megolm.session_id, first.megolm.session_id);
  EXPECT_TRUE(cached.needed.empty());
  // A fresh lookup tries the skipped device again; a new device is served alone.
  e2::RoomDeviceMap grown = map;
  grown["@b:hs"]["B1"] = {"cb1", "eb1"};
  const e2::MegolmPlan fresh = e2::plan_megolm_session(s, "!r:hs", grown, true);
  EXPECT_EQ(fresh.megolm.session_id, first.megolm.session_id);
  EXPECT_EQ(fresh.needed, (e2::DeviceTable{{"@a:hs", {{"A2", {"ca2", "ea2"}}}},
                                           {"@b:hs", {{"B1", {"cb1", "eb1"}}}}}));
  EXPECT_TRUE(fresh.state.skipped.empty());

  // A served device that left or changed its key rotates the session; all are served again.
  for (const auto& changed :
       {e2::RoomDeviceMap{{"@a:hs", {{"A2", {"ca2", "ea2"}}}}},
        e2::RoomDeviceMap{{"@a:hs", {{"A1", {"new", "ea1"}}, {"A2", {"ca2", "ea2"}}}}}}) {
    e2::MegolmPlan before = e2::plan_megolm_session(s, "!r:hs", map, false);
    before.state.devices = {{"@a:hs", {{"A1", "ca1"}}}};
    e2::store_key_shared(s, "!r:hs", before.state);
    ASSERT_FALSE(e2::plan_megolm_session(s, "!r:hs", map, false).rotated);
    f.sink->clear();
    const e2::MegolmPlan rotated = e2::plan_megolm_session(s, "!r:hs", changed, false);
    EXPECT_TRUE(rotated.rotated);
    EXPECT_NE(rotated.megolm.session_id, before.megolm.session_id);
    EXPECT_EQ(rotated.needed, changed);
    EXPECT_FALSE(f.store->get("e2ee_key_shared_!r:hs"));
    EXPECT_EQ(f.sink->messages(log::Level::Info),
              std::vector<std::string>{"Matrix E2EE: a device left room !r:hs or changed keys; "
                                       "rotating the Megolm session."});
  }
  // The state of another session, or none, rotates a reused session as well.
  const e2::MegolmPlan current = e2::plan_megolm_session(s, "!r:hs", map, false);
  e2::store_key_shared(s, "!r:hs", first.state);
  EXPECT_TRUE(e2::plan_megolm_session(s, "!r:hs", map, false).rotated);
  s.remove({"e2ee_key_shared_!r:hs"});
  EXPECT_TRUE(e2::plan_megolm_session(s, "!r:hs", map, false).rotated);
  // A session past its 100 messages is replaced without the rotation line.
  e2::MegolmPlan worn = e2::plan_megolm_session(s, "!r:hs", map, false);
  worn.megolm.counter = 100;
  ASSERT_TRUE(e2::store_megolm_session(s, "!r:hs", worn.megolm));
  e2::store_key_shared(s, "!r:hs", worn.state);
  f.sink->clear();
  const e2::MegolmPlan replaced = e2::plan_megolm_session(s, "!r:hs", map, false);
  EXPECT_FALSE(replaced.rotated);
  EXPECT_NE(replaced.megolm.session_id, worn.megolm.session_id);
  EXPECT_EQ(replaced.megolm.counter, 0u);
  EXPECT_TRUE(f.sink->messages(log::Level::Info).empty());
  EXPECT_NE(current.megolm.session_id, replaced.megolm.session_id);
}

}  // namespace e2ee_devices_test
}  // namespace tidewing::test::matrix
