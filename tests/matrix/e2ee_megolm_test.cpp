// The outbound Megolm session: ratchet, message, export and stored form, and python3-olm
// decrypting our messages on both sides of the ratchet's carry points.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/warnings.hpp"
#include "e2ee_support.hpp"
#include "matrix_support.hpp"
#include "services/matrix/e2ee/megolm.hpp"
#include "services/matrix/e2ee/olm.hpp"
#include "services/matrix/e2ee/vault.hpp"

namespace tidewing::test::matrix {
namespace e2ee_megolm_test {

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

// The ratchet is 128 bytes, four 32-byte parts back to back, so part 2 is bytes 64 to 95. The
// result is a copy, which lets a value read before megolm_advance outlive the change to s.ratchet.
std::string megolm_ratchet_part(const e2::MegolmOutboundSession& s, std::size_t part) {
  return std::string(s.ratchet.view().substr(part * 32, 32));
}

// The message is one raw byte, not a digit as text: for part 3 it is 0x03.
std::string megolm_hmac_of_byte(const std::string& key, char byte) {
  return hmac_sha256(key, std::string_view(&byte, 1));
}

// Only the counter is overwritten. The ratchet stays as it was made, so it is not the value that
// many advances would have reached. That is enough here, and it spares the tests some 16 million
// steps to get near the highest carry.
e2::MegolmOutboundSession megolm_session_at(std::uint32_t counter) {
  SystemEnv env;
  e2::MegolmOutboundSession s = e2::fresh_megolm_session(env);
  s.counter = counter;
  return s;
}

// The new counter decides which part seeds the others. Going to 256 clears the low 8 bits and
// picks part 2, going to 65536 clears 16 bits and picks part 1, and going to 16777216 clears 24
// bits and picks part 0. Any other step picks part 3. The cases 511, 131071 and 33554431 show that
// the rule holds at later multiples, not just at the first power.
TEST(E2eeMegolm, RatchetAdvancesFromTheRightPart) {
  struct Case {
    std::uint32_t from;
    std::size_t part;  // the part whose old value seeds the new ones
  };
  const Case cases[] = {{0, 3},      {1, 3},       {254, 3},        {255, 2},       {511, 2},
                        {65'535, 1}, {131'071, 1}, {16'777'215, 0}, {33'554'431, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    e2::MegolmOutboundSession s = megolm_session_at(c.from);
    // These copies have to be taken first: megolm_advance changes the session in place, and the
    // expected values are built from the old part.
    std::string before[4];
    for (std::size_t p = 0; p < 4; ++p) before[p] = megolm_ratchet_part(s, p);
    e2::megolm_advance(s);
    EXPECT_EQ(s.counter, c.from + 1);
    // Parts below c.part must not move. Part c.part and those after it all come from the same old
    // value: from 65535, part 0 stays and parts 1, 2 and 3 become the HMAC of bytes 1, 2 and 3
    // under the old part 1.
    for (std::size_t p = 0; p < 4; ++p) {
      if (p < c.part)
        EXPECT_EQ(megolm_ratchet_part(s, p), before[p]) << p;
      else
        EXPECT_EQ(megolm_ratchet_part(s, p),
                  megolm_hmac_of_byte(before[c.part], static_cast<char>(p)))
            << p;
    }
  }
}

TEST(E2eeMegolm, MessageAndExportLayout) {
  e2::MegolmOutboundSession s = megolm_session_at(300);
  // The size is 1 version byte, 4 counter bytes, 128 of ratchet, 32 of public key and 64 of
  // signature: 229.
  const std::string exported = e2::megolm_export(s);
  ASSERT_EQ(exported.size(), 229u);
  // 0x02 is the version, and 300 follows as four big-endian bytes, 00 00 01 2c.
  EXPECT_EQ(hex_lower(exported.substr(0, 5)), "020000012c");
  EXPECT_EQ(exported.substr(5, 128), s.ratchet.view());
  EXPECT_EQ(exported.substr(133, 32), s.sk.public_key());
  // The signature covers the 165 bytes before it (5 + 128 + 32). The session id serves as the
  // verifying key, as it is the session's public key in base64.
  EXPECT_TRUE(e2::ed25519_verify(s.session_id, exported.substr(0, 165),
                                 e2::unpadded_base64_encode(exported.substr(165))));
  // Built before megolm_encrypt runs, because the session key holds the ratchet and counter of
  // this moment and would no longer equal `exported` afterwards.
  const json key = e2::room_key_content("!r:hs", s);
  EXPECT_EQ(key["algorithm"], "m.megolm.v1.aes-sha2");
  EXPECT_EQ(key["room_id"], "!r:hs");
  EXPECT_EQ(key["session_id"], s.session_id);
  EXPECT_EQ(e2::unpadded_base64_decode(key["session_key"].get<std::string>()).value(), exported);

  // Encrypting uses counter 300 for the message and leaves 301 in the session. In the message 300
  // is a varint, low seven bits first: 300 = 2 * 128 + 44, giving 0xac (44 with the continue bit)
  // and then 0x02.
  const std::string message =
      e2::unpadded_base64_decode(e2::megolm_encrypt(s, json{{"a", 1}})).value();
  EXPECT_EQ(s.counter, 301u);
  // 0x03, field 1 = 300, field 2 = 16 bytes of ciphertext, an 8-byte MAC, the signature.
  EXPECT_EQ(hex_lower(message.substr(0, 6)), "0308ac021210");
  // The plaintext {"a":1} has 7 bytes and is padded to one 16-byte block.
  ASSERT_EQ(message.size(), 6u + 16 + 8 + 64);
  // The signature covers everything in front of it, the MAC included.
  EXPECT_TRUE(e2::ed25519_verify(s.session_id, message.substr(0, message.size() - 64),
                                 e2::unpadded_base64_encode(message.substr(message.size() - 64))));
  // The export follows the counter.
  EXPECT_EQ(hex_lower(e2::megolm_export(s).substr(0, 5)), "020000012d");
}

TEST(E2eeMegolm, StoredFormAndReuseLimits) {
  const e2::MegolmOutboundSession s = megolm_session_at(7);
  const json stored = e2::megolm_session_to_json(s);
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["counter"], 7);
  EXPECT_EQ(stored["ratchet"].size(), 4u);
  EXPECT_EQ(stored["session_id"], s.session_id);
  const auto back = e2::megolm_session_from_json(stored, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ratchet.view(), s.ratchet.view());
  EXPECT_EQ(back->session_id, s.session_id);
  EXPECT_EQ(back->counter, 7u);
  EXPECT_EQ(back->created_at, s.created_at);

  // Gives a copy of the stored form with one member changed, so each case differs from a good
  // session in a single place. A discarded value means "remove the member"; null could not mean
  // that, since it is itself a value JSON can store.
  const auto changed = [&](const std::string& member, const json& value) {
    json out = stored;
    if (value.is_discarded())
      out.erase(member);
    else
      out[member] = value;
    return out;
  };
  const json discarded = json::value_t::discarded;
  // "AAAA" is valid base64 but decodes to 3 bytes, so it fails on length and not on decoding. The
  // counter must be an integer from 0 to 4294967295, which rules out -1, 4294967296 and 1.5.
  const std::pair<std::string, json> refused[] = {
      {"version 2", changed("version", 2)},
      {"version as text", changed("version", "1")},
      {"no version", changed("version", discarded)},
      {"three parts", changed("ratchet", json::array({stored["ratchet"][0], stored["ratchet"][1],
                                                      stored["ratchet"][2]}))},
      {"a short part", changed("ratchet", json::array({stored["ratchet"][0], stored["ratchet"][1],
                                                       stored["ratchet"][2], "AAAA"}))},
      {"negative counter", changed("counter", -1)},
      {"counter past 32 bits", changed("counter", 4'294'967'296LL)},
      {"counter as float", changed("counter", 1.5)},
      {"bad seed", changed("sk", "AAAA")},
      {"not an object", json::array()},
  };
  for (const auto& [name, value] : refused)
    EXPECT_FALSE(e2::megolm_session_from_json(value, 0)) << name;
  // The largest 32-bit value is still accepted, one below the refused case above.
  EXPECT_EQ(e2::megolm_session_from_json(changed("counter", 4'294'967'295LL), 0).value().counter,
            4'294'967'295u);
  // created_at: any JSON number, else now; the stored id is not read.
  EXPECT_EQ(
      e2::megolm_session_from_json(changed("created_at", discarded), 1234.5).value().created_at,
      1234.5);
  EXPECT_EQ(e2::megolm_session_from_json(changed("created_at", "x"), 99).value().created_at, 99);
  EXPECT_EQ(e2::megolm_session_from_json(changed("created_at", 5), 99).value().created_at, 5);
  // The id that comes back belongs to the unchanged seed, whatever text was stored beside it.
  EXPECT_EQ(e2::megolm_session_from_json(changed("session_id", "other"), 0).value().session_id,
            s.session_id);

  // Both limits are exclusive. With counter 99 the session can be reused at an age of 604799
  // seconds but not at 604800, which is seven days; with counter 100 it is refused even at age
  // zero.
  e2::MegolmOutboundSession limits = megolm_session_at(99);
  limits.created_at = 1000;
  EXPECT_TRUE(e2::megolm_session_reusable(limits, 1000 + 604'799));
  EXPECT_FALSE(e2::megolm_session_reusable(limits, 1000 + 604'800));
  limits.counter = 100;
  EXPECT_FALSE(e2::megolm_session_reusable(limits, 1000));
}

TEST(E2eeMegolm, SessionInTheStore) {
  Frame f;
  auto s = f.session();
  // An entry left from an earlier session of the room. Making a new session has to delete it.
  f.store->set("e2ee_key_shared_!r:hs", json{{"session_id", "old"}});
  const e2::MegolmOutboundSession made = e2::new_megolm_session(s, "!r:hs");
  EXPECT_FALSE(f.store->get("e2ee_key_shared_!r:hs"));
  EXPECT_TRUE(f.store->get("e2ee_megolm_!r:hs").value().contains("sealed"));
  auto loaded = e2::load_reusable_megolm_session(s, "!r:hs");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->session_id, made.session_id);
  // Storing a used-up session succeeds; the limit is applied when it is loaded.
  loaded->counter = 100;
  ASSERT_TRUE(e2::store_megolm_session(s, "!r:hs", *loaded));
  EXPECT_FALSE(e2::load_reusable_megolm_session(s, "!r:hs"));
  // Seven days after it was made the session is not reused either.
  loaded->counter = 3;
  ASSERT_TRUE(e2::store_megolm_session(s, "!r:hs", *loaded));
  EXPECT_TRUE(e2::load_reusable_megolm_session(s, "!r:hs"));
  // The counter is 3 and the same load worked just before, so only the age can cause the refusal.
  f.platform->fake_env()->advance(std::chrono::seconds(604'800));
  EXPECT_FALSE(e2::load_reusable_megolm_session(s, "!r:hs"));
  EXPECT_FALSE(e2::load_reusable_megolm_session(s, "!other:hs"));
}

TEST(E2eeMegolm, EncryptedContentAndItsBudget) {
  SystemEnv env;
  const e2::OlmAccount account = e2::new_olm_account(env);
  const json content = e2::encrypted_content(&account, "DEV", "sid", "cipher");
  EXPECT_EQ(content, (json{{"algorithm", "m.megolm.v1.aes-sha2"},
                           {"ciphertext", "cipher"},
                           {"sender_key", account.curve25519_b64()},
                           {"session_id", "sid"},
                           {"device_id", "DEV"}}));
  // Without an account or device id the members stay in the object as empty strings.
  const json bare = e2::encrypted_content(nullptr, std::nullopt, "sid", "cipher");
  EXPECT_EQ(bare["sender_key"], "");
  EXPECT_EQ(bare["device_id"], "");
  EXPECT_EQ(e2::room_message_plaintext("!r", json{{"body", "hi"}}),
            (json{{"type", "m.room.message"}, {"content", {{"body", "hi"}}}, {"room_id", "!r"}}));

  auto warnings = std::make_shared<WarningsList>();
  WarningsScope installed(warnings);
  // The size of the JSON around an empty ciphertext. An 'x' needs no escaping and adds exactly one
  // byte, so filling up to 61536 lands on the budget and one more goes over it.
  const std::size_t overhead = e2::encrypted_content(nullptr, std::nullopt, "", "").dump().size();
  const json at_budget =
      e2::encrypted_content(nullptr, std::nullopt, "", std::string(61'536 - overhead, 'x'));
  EXPECT_TRUE(e2::encrypted_content_fits(at_budget, "!r"));
  const json over =
      e2::encrypted_content(nullptr, std::nullopt, "", std::string(61'537 - overhead, 'x'));
  EXPECT_FALSE(e2::encrypted_content_fits(over, "!r"));
  // One warning in the list also shows that the content exactly at the budget raised none.
  EXPECT_EQ(
      warnings->snapshot(),
      std::vector<std::string>{"Matrix E2EE: encrypted event for room !r is 61537 bytes, over "
                               "the safe 61536-byte budget; message not sent."});
}

// Three messages per start take the session over the carry: from 254 the indexes are 254, 255 and
// 256, so the peer must derive the keys on both sides of it. Start 0 is the plain case with no
// carry.
TEST(E2eeMegolm, PythonOlmDecryptsAcrossTheRatchetCarries) {
  NEED_E2EE_PEER();
  E2eePeerDir dir;
  // A stored session just below each carry point, read back as the flow reads it.
  for (const std::uint32_t start : {0U, 254U, 255U, 65'534U, 65'535U, 16'777'215U}) {
    SCOPED_TRACE(start);
    const auto s =
        e2::megolm_session_from_json(e2::megolm_session_to_json(megolm_session_at(start)), 0);
    ASSERT_TRUE(s);
    e2::MegolmOutboundSession megolm = *s;
    // The key is written before any message is encrypted. An export opens messages from its own
    // counter onwards, so one taken after the loop could not open these three.
    write_file(dir.file("key"), e2::unpadded_base64_encode(e2::megolm_export(megolm)));
    std::string lines;
    json expected = json::array();
    for (std::uint32_t i = 0; i < 3; ++i) {
      const json event =
          e2::room_message_plaintext("!r:hs", json{{"body", "m" + std::to_string(i)}});
      lines += e2::megolm_encrypt(megolm, event) + "\n";
      // The peer reports each message as a pair of index and decrypted text, and the text must
      // match the dumped event byte for byte.
      expected.push_back(json::array({start + i, event.dump()}));
    }
    write_file(dir.file("events"), lines);
    dir.peer({"megolm-decrypt", dir.file("key"), dir.file("events"), dir.file("opened")});
    const json opened = json::parse(read_file(dir.file("opened")));
    EXPECT_EQ(opened["first_known_index"], start);
    EXPECT_EQ(opened["id"], megolm.session_id);
    EXPECT_EQ(opened["messages"], expected);
  }
  // A message of 32 KiB spans many blocks.
  e2::MegolmOutboundSession big = megolm_session_at(5);
  write_file(dir.file("key"), e2::unpadded_base64_encode(e2::megolm_export(big)));
  const json event = e2::room_message_plaintext("!r:hs", json{{"body", std::string(32768, 'z')}});
  write_file(dir.file("events"), e2::megolm_encrypt(big, event) + "\n");
  dir.peer({"megolm-decrypt", dir.file("key"), dir.file("events"), dir.file("opened")});
  // Element [0][1] is the text of the first pair.
  EXPECT_EQ(json::parse(read_file(dir.file("opened")))["messages"][0][1], event.dump());
}

}  // namespace e2ee_megolm_test
}  // namespace tidewing::test::matrix
