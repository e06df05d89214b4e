// The Olm account, its upload body and the room-key sharing, checked by python3-olm.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "base/warnings.hpp"
#include "e2ee_support.hpp"
#include "matrix_support.hpp"
#include "services/matrix/e2ee/megolm.hpp"
#include "services/matrix/e2ee/olm.hpp"
#include "services/matrix/e2ee/vault.hpp"
#include "support/recording_platform.hpp"

namespace tidewing::test::matrix {
namespace e2ee_olm_test {

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

// The fields of a protobuf-style body after its version byte: field -> bytes (wire type 2)
// or the varint as decimal text (wire type 0), plus the bytes left after the last field that
// `tail` asks to keep apart.
struct OlmFields {
  std::uint8_t version = 0;
  // A field number that occurs twice keeps its last value.
  std::map<std::uint64_t, std::string> fields;
  std::string tail;
};

// Each byte carries seven bits, lowest first, and a set high bit means another byte follows: 0xac
// 0x02 gives 44 + (2 << 7) = 300. `at` is left just past the last byte read, so calls can be
// chained. Reading also stops at the end of the input and returns what was gathered so far, which
// is 0 if nothing was left.
std::uint64_t read_varint_at(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; at < bytes.size(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= std::uint64_t{byte & 0x7FU} << shift;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// `bytes` must hold at least the version byte, as at(0) throws on an empty view, and `tail` must
// not exceed its size, since the start of the tail is found by subtraction.
OlmFields parse_olm_fields(std::string_view bytes, std::size_t tail = 0) {
  OlmFields out;
  out.version = static_cast<std::uint8_t>(bytes.at(0));
  out.tail = std::string(bytes.substr(bytes.size() - tail));
  // The tail has no key or length of its own, so it is cut off before the loop; otherwise its
  // bytes would be read as further fields.
  const std::string_view body = bytes.substr(0, bytes.size() - tail);
  std::size_t at = 1;
  while (at < body.size()) {
    // The low three bits are the wire type and the rest is the field number: 0x22 is 34, so type 2
    // and field 4.
    const std::uint64_t key = read_varint_at(body, at);
    if ((key & 7) == 0) {
      out.fields[key >> 3] = std::to_string(read_varint_at(body, at));
    } else {
      // Whatever is not type 0 is read as a length followed by that many bytes.
      const std::uint64_t length = read_varint_at(body, at);
      out.fields[key >> 3] = std::string(body.substr(at, length));
      at += length;
    }
  }
  return out;
}

// Signatures are made over the object without these two members. The parameter is a copy, so the
// caller can still read the signatures from its own object afterwards.
json olm_unsigned_form(json object) {
  object.erase("signatures");
  object.erase("unsigned");
  return object;
}

TEST(E2eeOlm, AccountStoredFormAndBinding) {
  SystemEnv env;
  const e2::OlmAccount account = e2::new_olm_account(env);
  EXPECT_EQ(account.identity_public().size(), 32u);
  const json stored = e2::olm_account_to_json(account);
  // A new account has no fallback key, and the stored form says so with an explicit null.
  EXPECT_EQ(stored["fallback_otk"], nullptr);
  const auto back = e2::olm_account_from_json(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->curve25519_b64(), account.curve25519_b64());
  EXPECT_EQ(back->ed25519_b64(), account.ed25519_b64());
  // Comparing the whole stored form covers the secret keys too, which the public-key checks above
  // reach only indirectly.
  EXPECT_EQ(e2::olm_account_to_json(*back), stored);

  // A well-formed key text, reused below as "ik" as well, so that a case fails only for the member
  // it is about.
  const std::string seed = stored["sk"];
  // "ik" is judged before "sk", and a value that is not text counts as missing. A lone "A" is too
  // short to encode a byte, while "AAAA" decodes to 3 bytes and so gets as far as the length
  // check.
  const std::pair<json, std::string_view> refusals[] = {
      {json::array(), "account is not an object"},
      {json{{"sk", seed}}, "missing ik"},
      {json{{"ik", 5}, {"sk", seed}}, "missing ik"},
      {json{{"ik", "A"}, {"sk", seed}}, "invalid base64"},
      {json{{"ik", "AAAA"}, {"sk", seed}}, "x25519 key must be 32 bytes"},
      {json{{"ik", seed}}, "missing sk"},
      {json{{"ik", seed}, {"sk", "AAAA"}}, "ed25519 key must be 32 bytes"},
  };
  for (const auto& [value, error] : refusals) {
    const auto got = e2::olm_account_from_json(value);
    ASSERT_FALSE(got) << value.dump();
    EXPECT_EQ(got.error(), error);
  }
  // The fallback entry is carried through loading unchanged, made-up id included.
  json with_fallback = stored;
  with_fallback["fallback_otk"] = {{"id", "abc"}, {"sk", seed}};
  EXPECT_EQ(e2::olm_account_from_json(with_fallback).value().fallback_otk,
            with_fallback["fallback_otk"]);

  // The binding joins user id, device id and both public keys with bars. Missing ids leave empty
  // places but keep the bars; with no account the whole text is empty.
  EXPECT_EQ(e2::device_binding_text("@u:hs", "DEV", &account),
            "@u:hs|DEV|" + account.curve25519_b64() + "|" + account.ed25519_b64());
  EXPECT_EQ(e2::device_binding_text(std::nullopt, std::nullopt, &account),
            "||" + account.curve25519_b64() + "|" + account.ed25519_b64());
  EXPECT_EQ(e2::device_binding_text("@u:hs", "DEV", nullptr), "");
}

TEST(E2eeOlm, UploadBodyIsSignedAndKeepsItsFallbackKey) {
  SystemEnv env;
  // Not const, because keys_upload_body puts the fallback key it makes into the account.
  e2::OlmAccount account = e2::new_olm_account(env);
  const json body = e2::keys_upload_body(account, env, "@bot:hs", "DEV1");
  EXPECT_FALSE(body.contains("one_time_keys"));
  EXPECT_EQ(body.size(), 2u);
  const json& keys = body["device_keys"];
  EXPECT_EQ(keys["algorithms"],
            json::array({"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}));
  EXPECT_EQ(keys["device_id"], "DEV1");
  EXPECT_EQ(keys["user_id"], "@bot:hs");
  EXPECT_EQ(keys["keys"], (json{{"curve25519:DEV1", account.curve25519_b64()},
                                {"ed25519:DEV1", account.ed25519_b64()}}));
  // The signature is checked with the account's own ed25519 key, which the same object publishes.
  EXPECT_TRUE(e2::ed25519_verify(account.ed25519_b64(), e2::canonical_json(olm_unsigned_form(keys)),
                                 keys["signatures"]["@bot:hs"]["ed25519:DEV1"].get<std::string>()));
  ASSERT_EQ(body["fallback_keys"].size(), 1u);
  const std::string key_id = body["fallback_keys"].begin().key();
  const json fallback = body["fallback_keys"].begin().value();
  ASSERT_TRUE(key_id.starts_with("signed_curve25519:"));
  // The part after the prefix is a 10-character id.
  EXPECT_EQ(key_id.size(), std::string_view("signed_curve25519:").size() + 10);
  // The two members are the key and its signatures, so the signed form can be rebuilt from the key
  // alone.
  EXPECT_EQ(fallback.size(), 2u);
  EXPECT_TRUE(
      e2::ed25519_verify(account.ed25519_b64(), e2::canonical_json(json{{"key", fallback["key"]}}),
                         fallback["signatures"]["@bot:hs"]["ed25519:DEV1"].get<std::string>()));
  ASSERT_TRUE(account.fallback_otk);
  // The id kept in the account is the one that was uploaded, which is what lets a later call name
  // the same key again.
  EXPECT_EQ(key_id, "signed_curve25519:" + (*account.fallback_otk)["id"].get<std::string>());

  // A new device id uploads the same fallback key again; an unreadable one is replaced.
  const json again = e2::keys_upload_body(account, env, "@bot:hs", "DEV2");
  EXPECT_EQ(again["fallback_keys"].begin().key(), key_id);
  EXPECT_EQ(again["fallback_keys"].begin().value()["key"], fallback["key"]);
  account.fallback_otk = json{{"id", "x"}, {"sk", "AAAA"}};
  const json replaced = e2::keys_upload_body(account, env, "@bot:hs", "DEV2");
  EXPECT_NE(replaced["fallback_keys"].begin().key(), "signed_curve25519:x");
  EXPECT_NE(replaced["fallback_keys"].begin().value()["key"], fallback["key"]);
}

TEST(E2eeOlm, UploadBodyVerifiesWithPythonOlm) {
  NEED_E2EE_PEER();
  SystemEnv env;
  e2::OlmAccount account = e2::new_olm_account(env);
  E2eePeerDir dir;
  // Both rounds use one account, so the second signs the same fallback key under another device
  // id, and the peer must accept that too.
  for (const std::string device : {"DEVICEONE", "DEVICETWO"}) {
    write_file(dir.file("body"), e2::keys_upload_body(account, env, "@bot:hs", device).dump());
    EXPECT_EQ(dir.peer({"verify-upload", dir.file("body"), "@bot:hs", device}), "ok\n");
  }
}

TEST(E2eeOlm, AccountInTheStoreAndThePublishedMark) {
  Frame f;
  auto s = f.session();
  s.user_id = "@bot:hs";
  s.device_id = "DEV1";
  const e2::OlmAccount first = e2::load_or_create_olm_account(s);
  const auto stored = f.store->get("e2ee_account");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->contains("sealed"));
  // Getting the same key twice shows that the first call stored the account it made.
  EXPECT_EQ(e2::load_or_create_olm_account(s).ed25519_b64(), first.ed25519_b64());

  EXPECT_FALSE(e2::device_keys_published(s, first));
  // keys_upload_body gives this copy a fallback key that neither `first` nor the store has yet.
  // record_keys_uploaded is what writes it to the store, as the reload below confirms.
  e2::OlmAccount uploaded = first;
  e2::keys_upload_body(uploaded, *s.env, "@bot:hs", "DEV1");
  e2::record_keys_uploaded(s, uploaded);
  EXPECT_EQ(f.store->get("e2ee_keys_uploaded"), json(true));
  // The binding is stored beside the mark, so a later check can tell which login and keys the
  // upload was for.
  EXPECT_EQ(f.store->get("e2ee_device_binding"),
            json(e2::device_binding_text(s.user_id, s.device_id, &uploaded)));
  EXPECT_TRUE(e2::device_keys_published(s, uploaded));
  const e2::OlmAccount reloaded = e2::load_or_create_olm_account(s);
  EXPECT_EQ(reloaded.fallback_otk, uploaded.fallback_otk);

  // A new login (device id) changes the binding: the mark goes and the keys go up again.
  s.device_id = "DEV2";
  // This check does more than read: when the binding no longer matches, it also removes the mark
  // from the store, as the next line shows.
  EXPECT_FALSE(e2::device_keys_published(s, reloaded));
  EXPECT_FALSE(f.store->get("e2ee_keys_uploaded"));

  // An account that no longer parses is replaced without a message.
  ASSERT_TRUE(e2::vault_store(s, "e2ee_account", json{{"ik", "AAAA"}}));
  // Installed so that a warning from the load below would end up in the list that is then checked
  // for being empty.
  WarningsScope installed(f.warnings);
  EXPECT_NE(e2::load_or_create_olm_account(s).ed25519_b64(), first.ed25519_b64());
  EXPECT_TRUE(f.warnings->snapshot().empty());
}

TEST(E2eeOlm, UploadOutcome) {
  Frame f;
  auto s = f.session();
  s.user_id = "@bot:hs";
  s.device_id = "DEV1";
  e2::OlmAccount account = e2::load_or_create_olm_account(s);
  // Only called for its effect on the account: it now holds a fallback key that the store does not
  // have.
  e2::keys_upload_body(account, *s.env, "@bot:hs", "DEV1");
  WarningsScope installed(f.warnings);
  mx::MatrixResponse refused;
  refused.status = 400;
  // A refused upload returns false and leaves its trace in two places: the session's e2ee_failure,
  // with step and HTTP status, and the warnings list, with a shorter text.
  EXPECT_FALSE(e2::record_keys_upload_outcome(s, account, refused));
  ASSERT_TRUE(s.e2ee_failure);
  EXPECT_EQ(s.e2ee_failure->display(),
            "key upload: HTTP 400: Matrix E2EE device key upload failed");
  EXPECT_EQ(f.warnings->snapshot(),
            std::vector<std::string>{"Matrix E2EE: device key upload failed."});
  EXPECT_FALSE(f.store->get("e2ee_keys_uploaded"));
  EXPECT_FALSE(e2::load_or_create_olm_account(s).fallback_otk);  // not stored before success

  // The same account is tried again after the refusal, and this time the mark and the fallback key
  // both reach the store.
  mx::MatrixResponse accepted;
  accepted.status = 200;
  accepted.ok = true;
  EXPECT_TRUE(e2::record_keys_upload_outcome(s, account, accepted));
  EXPECT_TRUE(e2::device_keys_published(s, account));
  EXPECT_EQ(e2::load_or_create_olm_account(s).fallback_otk, account.fallback_otk);
}

// A recipient device made in this program: its account, device keys and signed one-time key.
struct LocalDevice {
  e2::OlmAccount account;
  std::string user;
  std::string device;
  // Signs whatever public key it is given with this device's own account. A test can therefore
  // offer an unusable point under a valid signature, or file the entry under another device's
  // name.
  json claim_entry(std::string key_b64) const {
    json key{{"key", std::move(key_b64)}};
    e2::add_signature(key, account.sk, user, device);
    return json{{"signed_curve25519:AAAAAQ", key}};
  }
};

TEST(E2eeOlm, PreKeyMessageLayout) {
  SystemEnv env;
  const e2::OlmAccount ours = e2::new_olm_account(env);
  // Only the public halves are kept, so nothing could decrypt the message. This test looks at its
  // layout alone.
  const std::string one_time_key = e2::x25519_public_key_of(e2::SecretBytes::random(env, 32));
  const std::string identity = e2::x25519_public_key_of(e2::SecretBytes::random(env, 32));
  const auto prekey = e2::olm_prekey_message(ours, one_time_key, identity, "{\"a\":1}", env);
  ASSERT_TRUE(prekey) << prekey.error().message;
  const OlmFields outer = parse_olm_fields(*prekey);
  EXPECT_EQ(outer.version, 3);
  ASSERT_EQ(outer.fields.size(), 4u);
  // The outer fields are, in order, the recipient's one-time key, the fresh base key, our identity
  // key and the inner message.
  EXPECT_EQ(outer.fields.at(1), one_time_key);
  EXPECT_EQ(outer.fields.at(2).size(), 32u);
  EXPECT_EQ(outer.fields.at(3), ours.identity_public());
  // The last 8 bytes of the inner message are its MAC, which has no field key and must be split
  // off.
  const OlmFields inner = parse_olm_fields(outer.fields.at(4), 8);
  EXPECT_EQ(inner.version, 3);
  EXPECT_EQ(inner.fields.at(1), outer.fields.at(2));  // the ratchet key is the base key
  // The first message of the chain has index 0, given as text because parse_olm_fields turns
  // varints into decimal strings.
  EXPECT_EQ(inner.fields.at(2), "0");
  EXPECT_EQ(inner.fields.at(4).size(), 16u);  // 7 bytes of plaintext, padded
  EXPECT_EQ(inner.tail.size(), 8u);
  // A fresh ephemeral key every time.
  const auto second = e2::olm_prekey_message(ours, one_time_key, identity, "{\"a\":1}", env);
  EXPECT_NE(parse_olm_fields(*second).fields.at(2), outer.fields.at(2));
}

TEST(E2eeOlm, ShareRoomKeySkipsDevicesWithoutUsableKeys) {
  SystemEnv env;
  const e2::OlmAccount ours = e2::new_olm_account(env);
  std::vector<LocalDevice> devices;
  // The order matters: the code below reaches the devices by index, 0 for A up to 5 for F.
  for (const char* name : {"A", "B", "C", "D", "E", "F"})
    devices.push_back({e2::new_olm_account(env), "@peer:hs", name});
  // Makes a new valid public key on each call and drops the secret, as no device here decrypts
  // anything.
  const auto key_b64 = [&] {
    return e2::unpadded_base64_encode(e2::x25519_public_key_of(e2::SecretBytes::random(env, 32)));
  };
  // The point with coordinate 1, little-endian. It has low order, so the shared secret comes out
  // as zero whatever the private key is.
  std::string low_order(32, '\0');
  low_order[0] = 1;
  json claim = {{"one_time_keys", {{"@peer:hs", json::object()}}}};
  // A reference into `claim`: the entries set through it are what share_room_key later receives.
  auto& claimed = claim["one_time_keys"]["@peer:hs"];
  claimed["A"] = devices[0].claim_entry(key_b64());
  // B has no key at all; C's key is signed by another device; D's key is a low-order point;
  // E's own identity key is not 32 bytes; F's key is only an unsigned curve25519 key.
  claimed["C"] = devices[0].claim_entry(key_b64());
  // D signs the bad point itself, so the entry passes the signature check and fails only when the
  // session is built.
  claimed["D"] = devices[3].claim_entry(e2::unpadded_base64_encode(low_order));
  claimed["E"] = devices[4].claim_entry(key_b64());
  claimed["F"] = {{"curve25519:AAAAAQ", key_b64()}};
  e2::DeviceTable needed;
  for (const auto& d : devices)
    needed[d.user][d.device] = {d.account.curve25519_b64(), d.account.ed25519_b64()};
  // The one-time key of E is in order; it is the identity key in the table that decodes to 3
  // bytes.
  needed["@peer:hs"]["E"].curve25519 = "AAAA";
  // Files A's signature under C's key name. Without this, C's entry would merely lack a signature
  // of its own, and the case of one that is present but wrong would go untested.
  claimed["C"]["signed_curve25519:AAAAAQ"]["signatures"]["@peer:hs"]["ed25519:C"] =
      claimed["C"]["signed_curve25519:AAAAAQ"]["signatures"]["@peer:hs"]["ed25519:A"];

  // The reason for skipping a device goes to the debug log, while the warnings list gets one line
  // with a count, so both are captured.
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  auto warnings = std::make_shared<WarningsList>();
  WarningsScope installed(warnings);
  const e2::RoomKeyShare share =
      e2::share_room_key(ours, "@bot:hs", "!room:hs", json{{"k", 1}}, needed, claim, env);
  EXPECT_EQ(share.messages.size(), 1u);
  EXPECT_EQ(share.messages["@peer:hs"].size(), 1u);
  ASSERT_TRUE(share.messages["@peer:hs"].contains("A"));
  // `served` records the curve25519 key along with the device, and so does `skipped`, which keeps
  // even the malformed key of E as it was in the table.
  EXPECT_EQ(share.served,
            (e2::DeviceCurveTable{{"@peer:hs", {{"A", devices[0].account.curve25519_b64()}}}}));
  EXPECT_EQ(share.skipped.at("@peer:hs").size(), 5u);
  EXPECT_EQ(share.skipped.at("@peer:hs").at("E"), "AAAA");
  // Five devices are skipped but three are counted here. D and E did have a signed one-time key
  // and failed later, while the session was being built.
  EXPECT_EQ(share.without_key, 3u);  // B, C and F
  const std::string warning =
      "Matrix E2EE: 3 device(s) in !room:hs had no one-time key available; those device(s) "
      "will not be able to decrypt this message.";
  EXPECT_EQ(warnings->snapshot(), std::vector<std::string>{warning});
  const auto debug = sink->messages(log::Level::Debug);
  const auto has = [&](std::string_view text) {
    return std::find(debug.begin(), debug.end(), text) != debug.end();
  };
  EXPECT_TRUE(has("Matrix E2EE: OTK signature invalid for @peer:hs / C; skipped."));
  EXPECT_TRUE(
      has("Matrix E2EE: failed to build Olm session for @peer:hs / D: x25519 shared "
          "secret is zero"));
  EXPECT_TRUE(
      has("Matrix E2EE: failed to build Olm session for @peer:hs / E: curve25519 keys "
          "must be 32 bytes"));
  const json& content = share.messages["@peer:hs"]["A"];
  EXPECT_EQ(content["algorithm"], "m.olm.v1.curve25519-aes-sha2");
  EXPECT_EQ(content["sender_key"], ours.curve25519_b64());
  // The ciphertext is filed under the recipient's curve25519 key, and type 0 marks a pre-key
  // message.
  EXPECT_EQ(content["ciphertext"][devices[0].account.curve25519_b64()]["type"], 0);
}

TEST(E2eeOlm, PythonOlmOpensTheRoomKeyAndItsSession) {
  NEED_E2EE_PEER();
  SystemEnv env;
  const e2::OlmAccount ours = e2::new_olm_account(env);
  E2eePeerDir dir;
  json claim = {{"one_time_keys", json::object()}};
  e2::DeviceTable needed;
  for (const auto& [user, device] :
       {std::pair{"@alice:hs", "PHONE"}, {"@alice:hs", "LAPTOP"}, {"@bob:hs", "DESK"}}) {
    const std::string path = dir.file(std::string(user) + device);
    // The peer writes the new device to this path. The file is handed back to it for olm-decrypt
    // below, so its name must be built the same way there.
    dir.peer({"make-device", user, device, path});
    json info = json::parse(read_file(path));
    // Each device file has a claim of its own; they are merged into one answer, as if a single
    // claim had covered both users.
    claim["one_time_keys"][user][device] = info["claim"]["one_time_keys"][user][device];
    needed[user][device] = {info["curve25519"], info["ed25519"]};
  }
  e2::MegolmOutboundSession megolm = e2::fresh_megolm_session(env);
  // Taken before the two events are encrypted. A key made after them would start at index 2 and
  // open neither.
  const json room_key = e2::room_key_content("!room:hs", megolm);
  const e2::RoomKeyShare share =
      e2::share_room_key(ours, "@bot:hs", "!room:hs", room_key, needed, claim, env);
  EXPECT_EQ(share.without_key, 0u);
  EXPECT_TRUE(share.skipped.empty());
  // Counts users, not devices: Alice has two devices and Bob one.
  ASSERT_EQ(share.served.size(), 2u);
  // Two events after the key was made, both readable from index 0.
  const std::string first = e2::megolm_encrypt(megolm, json{{"n", 0}});
  const std::string second = e2::megolm_encrypt(megolm, json{{"n", 1}});
  write_file(dir.file("events"), first + "\n" + second + "\n");
  // Each device opens its own copy of the room key and then reads the same two events with the
  // session key found inside.
  for (const auto& [user, devices] : needed) {
    for (const auto& [device, keys] : devices) {
      SCOPED_TRACE(user + " " + device);
      const json& content = share.messages[user][device];
      write_file(dir.file("body"),
                 content["ciphertext"][keys.curve25519]["body"].get<std::string>());
      dir.peer({"olm-decrypt", dir.file(user + device), ours.curve25519_b64(), dir.file("body"),
                dir.file("plain")});
      const std::string plain = read_file(dir.file("plain"));
      // The plaintext differs for each device, because it names the recipient and that device's
      // ed25519 key; the comparison therefore rebuilds it for the device at hand.
      EXPECT_EQ(plain,
                e2::room_key_plaintext(room_key, "@bot:hs", user, keys.ed25519, ours).dump());
      const json event = json::parse(plain);
      EXPECT_EQ(event["recipient"], user);
      // The sender's ed25519 key travels inside the encrypted event.
      EXPECT_EQ(event["keys"]["ed25519"], ours.ed25519_b64());
      write_file(dir.file("session_key"), event["content"]["session_key"].get<std::string>());
      dir.peer({"megolm-decrypt", dir.file("session_key"), dir.file("events"), dir.file("opened")});
      const json opened = json::parse(read_file(dir.file("opened")));
      EXPECT_EQ(opened["id"], megolm.session_id);
      // The second item of each pair is the event as JSON text, not as an object, hence the
      // escaped quotes.
      EXPECT_EQ(opened["messages"], json::parse(R"([[0, "{\"n\":0}"], [1, "{\"n\":1}"]])"));
    }
  }
}

}  // namespace e2ee_olm_test
}  // namespace tidewing::test::matrix
