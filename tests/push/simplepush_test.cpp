// Simplepush: the constructor, the key derivation (against python3-nacl, i.e. libsodium's own
// Argon2), the sealing (against @noble/ciphers and the XChaCha draft vector), organisation keys
// boxed by tweetnacl, and the task and attachment chains on the recording platform.
#include "services/push/simplepush.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/sealing.hpp"
#include "core/attachment.hpp"
#include "services/push/simplepush_keys.hpp"
#include "support/paths.hpp"
#include "support/recording_platform.hpp"
#include "tools.hpp"

namespace simplepush_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
using nlohmann::json;

namespace {

// The value is taken without a check, so pass only well-formed hex literals.
std::string unhex(std::string_view t) { return tw::hex_decode(t).value(); }

// Each case goes through both implementations and is compared at three points: the 64-byte
// stretched password, the 32-byte key and the fingerprint. A failure therefore shows whether
// Argon2, the HMAC step or the fingerprint drifted.
TEST(SimplepushKeys, Argon2idMatchesLibsodiumAndTheKeyMatchesPython) {
  PUSH_REQUIRE(
      push_test::shell(std::string(tw::test::kPython) + " -c 'import nacl.pwhash'").code == 0,
      "python3-nacl");
  push_test::ScratchDir dir;
  // The second pair holds multi-byte UTF-8, so both sides must hash the same encoded bytes. The
  // third has an empty salt text, which still yields a full salt because the text is hashed first.
  const std::pair<std::string, std::string> cases[] = {
      {"correct horse", "news"}, {"pässwörd ✓", "Thémen"}, {"p", ""}};
  for (const auto& [password, salt_text] : cases) {
    // Argon2id in libsodium takes a salt of exactly 16 bytes, so a text of whatever length is
    // reduced to the first half of its SHA-256 digest. stretch_simplepush_password must do the
    // same internally, as it receives the text itself further down.
    const std::string salt = tw::sha256_digest(salt_text).substr(0, 16);
    // The empty braces select the wrapper's default cost. They have to equal what the script asks
    // of libsodium: 64 bytes out, 3 passes, and 67108864 bytes of memory, which is 65536 KiB.
    // Changing a default breaks this comparison, and with it every key already derived from a
    // password.
    const auto ours = tw::argon2id(password, salt, {});
    ASSERT_TRUE(ours);
    // The password travels in a JSON file, so its quotes and non-ASCII bytes need no shell
    // escaping. The salt is raw digest bytes, which need not be valid UTF-8, so it is written as
    // hex.
    dir.write("in.json", json{{"p", password}, {"s", tw::hex_lower(salt)}}.dump());
    // The script stretches the password, uses the result as the HMAC-SHA256 key over a label
    // ending in byte 1, and takes the first 8 bytes of that key's SHA-256 as the fingerprint. The
    // code sits inside single quotes for the shell, so it must not contain one itself.
    const auto theirs = push_test::shell(
        std::string(tw::test::kPython) +
        " -c '"
        "import json,sys,hmac,hashlib,base64\n"
        "from nacl import pwhash\n"
        "i = json.load(open(sys.argv[1]))\n"
        "st = pwhash.argon2id.kdf(64, i[\"p\"].encode(), bytes.fromhex(i[\"s\"]), opslimit=3, "
        "memlimit=67108864)\n"
        "k = hmac.new(st, b\"symmetric-key\\x01\", hashlib.sha256).digest()\n"
        "print(st.hex(), k.hex(), base64.b64encode(hashlib.sha256(k).digest()[:8]).decode())\n' " +
        push_test::shell_quote(dir.file("in.json")));
    ASSERT_EQ(theirs.code, 0);
    // Hex and base64 contain no blanks, so reading word by word splits the printed line into its
    // three values.
    std::istringstream words(theirs.out);
    std::string stretched, key, fingerprint;
    words >> stretched >> key >> fingerprint;
    EXPECT_EQ(tw::hex_lower(*ours), stretched) << password;
    const auto derived = sv::stretch_simplepush_password(password, salt_text);
    ASSERT_TRUE(derived);
    EXPECT_EQ(tw::hex_lower(*derived), key);
    EXPECT_EQ(sv::simplepush_fingerprint(*derived), fingerprint);
    // Eight bytes are two full base64 groups and two bytes over: 3 groups of 4 characters, the
    // last ending in a single '='.
    EXPECT_EQ(fingerprint.size(), 12u);
    EXPECT_EQ(fingerprint.back(), '=');
  }
}

// RFC 9106 section 5.3, through the same wrapper with the vector's secret and data.
TEST(SimplepushKeys, Rfc9106Argon2idVector) {
  // Four lanes need at least 8 KiB each, hence 32 KiB in total. This covers the multi-lane path
  // and the secret and data inputs, which the libsodium comparison above can't reach because
  // libsodium fixes the lane count at one.
  const auto tag = tw::argon2id(std::string(32, '\x01'), std::string(16, '\x02'),
                                {.passes = 3, .memory_kib = 32, .lanes = 4, .length = 32},
                                std::string(8, '\x03'), std::string(12, '\x04'));
  ASSERT_TRUE(tag);
  EXPECT_EQ(tw::hex_lower(*tag),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// draft-irtf-cfrg-xchacha-03 A.3.1, through the sealing wrapper with its associated data.
TEST(SimplepushKeys, XChaChaDraftVectorAndSealedSizes) {
  // The key is the 32 bytes 80 to 9f and the nonce the 24 bytes 40 to 57. Both loops count in int
  // because the key values exceed what a signed char can hold; the cast happens only when a byte
  // is stored.
  std::string key, nonce;
  for (int i = 0x80; i < 0xa0; ++i) key.push_back(static_cast<char>(i));
  for (int i = 0x40; i < 0x58; ++i) nonce.push_back(static_cast<char>(i));
  // The result is the ciphertext followed by the 16-byte tag. The nonce is not part of it, so a
  // caller who wants it to travel with the message has to add it.
  const auto sealed = tw::xchacha20poly1305_seal(
      key, nonce,
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.",
      unhex("50515253c0c1c2c3c4c5c6c7"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(tw::hex_lower(*sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a"
            "82f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc"
            "369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd87"
            "80acf49");
  // Short texts too: a sealed text is its own size and the tag, and opens to itself.
  for (const std::string_view text : {"", "hi", "thirteen char", "fourteen chars"}) {
    // Reusing one key and nonce for several texts is tolerable only because these are fixed test
    // values; real messages need a fresh nonce each.
    const auto short_sealed = tw::xchacha20poly1305_seal(key, nonce, text, "");
    ASSERT_TRUE(short_sealed);
    EXPECT_EQ(short_sealed->size(), text.size() + 16) << text;
    // Opening gives an optional, so this comparison fails both when the tag is rejected and when
    // the text comes back different.
    EXPECT_EQ(tw::xchacha20poly1305_open(key, nonce, *short_sealed, ""), std::string(text));
  }
  const tw::test::FakeEnv env;
  // An empty text still costs 24 bytes of nonce and 16 of tag. Those 40 bytes make 14 base64
  // groups, so 56 characters. The size shows that this function, unlike the wrapper above, puts
  // the nonce in its output and returns text.
  EXPECT_EQ(sv::seal_simplepush_text("", std::string(32, 'k'), env).value().size(), 56u);
  // A key one byte short gives no value rather than being padded.
  EXPECT_EQ(sv::seal_simplepush_text("", std::string(31, 'k'), env), std::nullopt);
}

// Organisation keys boxed by tweetnacl: versions 1 and 3 and one blob with a flipped tag byte.
const char* kOrgKeys = R"JS(
const nacl = require('tweetnacl');
const admin = nacl.box.keyPair();
const secret = nacl.randomBytes(32);
const integration = nacl.box.keyPair.fromSecretKey(nacl.hash(secret).slice(0, 32));
const keys = { 1: nacl.randomBytes(32), 3: nacl.randomBytes(32), 2: nacl.randomBytes(32) };
const wrap = (v, tamper) => {
  const nonce = nacl.randomBytes(24);
  const box = nacl.box(keys[v], nonce, integration.publicKey, admin.secretKey);
  if (tamper) box[3] ^= 1;
  const blob = Buffer.concat([Buffer.from(nonce), Buffer.from(box)]);
  return { blob: blob.toString('base64'), version: v };
};
const b64 = x => Buffer.from(x).toString('base64');
process.stdout.write(JSON.stringify({
  secret: Buffer.from(secret).toString('base64url'),
  keys: { 1: Buffer.from(keys[1]).toString('hex'), 3: Buffer.from(keys[3]).toString('hex') },
  good: { adminPubkeyB64: b64(admin.publicKey), enabled: true, scopes: ['send'],
          wrappedKeys: [wrap(1), wrap(2, true), wrap(3)] },
  tampered: { adminPubkeyB64: b64(admin.publicKey), enabled: true, scopes: ['send'],
              wrappedKeys: [wrap(2, true)] },
}));
)JS";

// Opens a sealed text or bytes (base64) with @noble/ciphers.
std::string noble_open(const push_test::ScratchDir& dir, const std::string& key_hex,
                       const std::string& sealed_b64) {
  // The input layout is a 24-byte nonce, then the ciphertext with its tag. The plaintext is
  // printed as base64 so that binary content survives the trip through standard output.
  const std::string script = R"JS(
const { xchacha20poly1305 } = require('@noble/ciphers/chacha');
const i = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const all = Buffer.from(i.sealed, 'base64');
const plain = xchacha20poly1305(Buffer.from(i.key, 'hex'), all.subarray(0, 24)).decrypt(all.subarray(24));
process.stdout.write(Buffer.from(plain).toString('base64'));
)JS";
  // The key and the sealed text go in through standard input, which is where the script reads its
  // JSON from.
  const auto out =
      push_test::run_node(dir, script, json{{"key", key_hex}, {"sealed", sealed_b64}}.dump());
  // The fatal ASSERT macros can't be used in a function that returns a value. A failed run is
  // recorded here, and output that is not base64 turns into a marker text that won't match what
  // the caller expects.
  EXPECT_EQ(out.code, 0);
  return tw::base64_decode(out.out).value_or("<not opened>");
}

// The key table is first opened directly, then through a whole send, and last with a reply in
// which no key can be opened.
TEST(Simplepush, OrganisationKeysFromTweetnacl) {
  PUSH_REQUIRE(push_test::node_modules(), "npm test tools");
  push_test::ScratchDir dir;
  // The script derives the integration key pair from the first 32 bytes of the SHA-512 of the
  // secret, so open_wrapped_keys must derive its private key the same way. Keys are random on each
  // run, hence the comparison with the printed values and not with constants.
  const auto made = push_test::run_node(dir, kOrgKeys);
  ASSERT_EQ(made.code, 0);
  const json org = json::parse(made.out);
  // Node writes base64url without padding, 43 characters for these 32 bytes, so the unpadded
  // decoder is needed.
  const auto secret = tw::base64_decode_unpadded(org["secret"].get<std::string>());
  const auto table = sv::open_wrapped_keys(secret, org["good"]);
  ASSERT_TRUE(table);
  // tweetnacl puts the 16-byte tag at the front of a box, so flipping a bit in byte 3 makes
  // version 2 fail authentication. That entry is left out and the other two survive: one bad blob
  // must not cost the whole table.
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(tw::hex_lower(table->at(1)), org["keys"]["1"]);
  EXPECT_EQ(tw::hex_lower(table->at(3)), org["keys"]["3"]);

  // The part before the dot is sent as the bearer credential, while the part after it is the
  // secret that opens the keys. The path names two targets, a topic and, marked by '@', a member.
  const std::string url = "spush://spi_cred." + org["secret"].get<std::string>() + "/news/@bob";
  const auto sent =
      push_test::send(url, tw::test::text_notification("org body", "org title"),
                      [&](tw::test::RecordingPlatform& p) { p.respond_json(200, org["good"]); });
  ASSERT_EQ(sent.requests.size(), 3u);  // the keys once, then two tasks
  EXPECT_EQ(sent.requests[0].url(), "https://api.simplepush.io/v1/org/integration/keys");
  EXPECT_EQ(sent.requests[0].header("Authorization"), "Bearer spi_cred");
  EXPECT_EQ(sent.requests[0].header("Accept"), "application/json");
  // The topic task comes before the member task, so the indexes here depend on that order.
  const json topic = sent.requests[1].json(), member = sent.requests[2].json();
  EXPECT_EQ(topic["topic"], "news");
  EXPECT_EQ(member["member"], "bob");
  // Versions 1 and 3 both opened, and new messages are sealed with 3. The version number is sent
  // along so that a receiver knows which key to take.
  EXPECT_EQ(topic["encryption"], (json{{"type", "org"}, {"v", 3}}));
  EXPECT_EQ(noble_open(dir, org["keys"]["3"], topic["content"]), "org body");
  EXPECT_EQ(noble_open(dir, org["keys"]["3"], member["title"]), "org title");

  // Two replies are queued because a lookup whose keys could not be opened is not remembered: the
  // second target asks again. Compare the successful send above, where a single lookup served
  // both.
  const auto tampered =
      push_test::send(url, tw::test::text_notification("x"), [&](tw::test::RecordingPlatform& p) {
        p.respond_json(200, org["tampered"]);
        p.respond_json(200, org["tampered"]);
      });
  EXPECT_EQ(tampered.requests.size(), 2u);  // each target asks, none gets a task
  EXPECT_EQ(tampered.errors(),
            std::vector<std::string>(2,
                                     "service error: could not open the Simplepush organization "
                                     "keys with this integration token"));
}

// Thirty-two bytes satisfy the constructor's check of the secret. It is used where no wrapped key
// has to open, so it needs no matching key pair.
const std::string kSecret = tw::base64url_encode(std::string(32, 's'));

// The cases show the order of the checks: the scope first, then whether encryption is enabled,
// then whether keys exist, and last whether one opens. The scope may arrive as an array, a
// blank-separated string or an object of flags.
TEST(Simplepush, ScopesAndEnabledTable) {
  const std::string url = "spush://spi_cred." + kSecret + "/news";
  struct Case {
    // The reply to the key lookup that precedes the task.
    json answer;
    std::string error;  // "" for a plain task
  } cases[] = {
      {{{"scopes", json::array({"send"})}}, ""},
      {{{"scopes", "read send"}}, ""},
      {{{"scopes", {{"send", true}}}, {"enabled", false}}, ""},
      {{{"scopes", json::array({"read"})}},
       "the Simplepush integration token lacks the send scope"},
      {json::object(), "the Simplepush integration token lacks the send scope"},
      {{{"scopes", "send"}, {"enabled", true}},
       "the Simplepush organization holds no keys for this integration token"},
      {{{"scopes", "send"}, {"enabled", 1}, {"wrappedKeys", json::array({{{"blob", "!"}}})}},
       "could not open the Simplepush organization keys with this integration token"},
  };
  // A missing or false "enabled" leads to an unencrypted task. The number 1 counts as enabled,
  // since that case gets as far as trying to open its blob and fails there.
  for (const auto& c : cases) {
    const auto sent =
        push_test::send(url, tw::test::text_notification("b", "t"),
                        [&](tw::test::RecordingPlatform& p) { p.respond_json(200, c.answer); });
    if (c.error.empty()) {
      // One request is the lookup, the other the task.
      ASSERT_EQ(sent.requests.size(), 2u) << c.answer;
      EXPECT_FALSE(sent.requests[1].json().contains("encryption"));
      EXPECT_EQ(sent.requests[1].json()["content"], "b");
    } else {
      // A refusal ends after the lookup. In particular, an organization that has encryption
      // enabled but yields no usable key must not fall back to a plain task.
      EXPECT_EQ(sent.requests.size(), 1u) << c.answer;
      EXPECT_EQ(sent.errors(), std::vector<std::string>{"service error: " + c.error}) << c.answer;
    }
  }
}

// With a password, the salt text is the topic when there is one and otherwise the account's own
// salt, which has to be fetched first. The blocks cover both sources, then the size limit and
// unusable salts.
TEST(Simplepush, PasswordKeysLookupsAndSizes) {
  {
    // No targets: one user lookup for the salt, also for two pieces of one message.
    const auto sent = push_test::send("spush://pw@tok?overflow=split",
                                      tw::test::text_notification(std::string(7500, 'x'), "t"),
                                      [](tw::test::RecordingPlatform& p) {
                                        p.respond_json(200, {{"passwordSalt", "acct-salt"}});
                                      });
    // The 7500 characters split into two pieces, so the requests are one lookup and two tasks. The
    // salt must be kept between pieces, or a fourth request would appear.
    ASSERT_EQ(sent.requests.size(), 3u);
    EXPECT_EQ(sent.requests[0].url(), "https://api.simplepush.io/v1/user");
    EXPECT_EQ(sent.requests[0].header("API-Token"), "tok");
    const auto key = sv::stretch_simplepush_password("pw", "acct-salt");
    // Index 0 is the lookup, so the pieces are at 1 and 2. Both carry the same fingerprint because
    // they share the key.
    for (int i = 1; i <= 2; ++i)
      EXPECT_EQ(sent.requests[i].json()["encryption"],
                (json{{"keyFingerprint", sv::simplepush_fingerprint(*key)}, {"type", "personal"}}));
  }
  {
    // Topic targets derive from their own topic text and look nothing up.
    const auto sent = push_test::send_text("spush://pw@tok/alpha/beta");
    // Two topics give two requests, which leaves no room for a lookup.
    ASSERT_EQ(sent.requests.size(), 2u);
    const auto a = sv::stretch_simplepush_password("pw", "alpha");
    const auto b = sv::stretch_simplepush_password("pw", "beta");
    // Without this, the two fingerprint checks could pass even if the topic had no influence on
    // the key.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(sent.requests[0].json()["encryption"]["keyFingerprint"],
              sv::simplepush_fingerprint(*a));
    EXPECT_EQ(sent.requests[1].json()["encryption"]["keyFingerprint"],
              sv::simplepush_fingerprint(*b));
  }
  {
    // The limit applies to the sealed form. These 900 bytes grow by 40 for nonce and tag, and the
    // 940 become 1256 base64 characters, although the title is only 300 characters long.
    std::string title;
    for (int i = 0; i < 300; ++i) title += "\xe2\x9c\x93";  // 900 bytes
    const auto sent = push_test::send_text("spush://pw@tok/alpha", "b", title);
    // The length is checked before anything is sent, so a title that is too long leaves no partial
    // delivery behind.
    EXPECT_TRUE(sent.requests.empty());
    EXPECT_EQ(sent.errors(),
              std::vector<std::string>{
                  "invalid message: the Simplepush title is too long once encrypted"});
  }
  // Three distinct failures: a reply that is not an object, an empty salt, and a salt of the wrong
  // type. An empty one must be refused, since as shown at the top an empty salt text would still
  // derive a key without complaint.
  const std::pair<json, std::string> bad_salts[] = {
      {json::array(), "Simplepush returned an unreadable response"},
      {{{"passwordSalt", ""}}, "Simplepush returned no password salt"},
      {{{"passwordSalt", 5}}, "Simplepush returned an unusable password salt"},
  };
  for (const auto& [answer, error] : bad_salts) {
    const auto sent =
        push_test::send("spush://pw@tok", tw::test::text_notification("b"),
                        [&](tw::test::RecordingPlatform& p) { p.respond_json(200, answer); });
    EXPECT_EQ(sent.errors(), std::vector<std::string>{"service error: " + error}) << answer;
  }
}

// The first two arguments of each attachment are left empty, so the service has to supply a file
// name and content type itself. The contents are numbered to make swapped files visible.
tw::Notification with_files(std::string body, std::string title, std::size_t n) {
  tw::Notification note = tw::test::text_notification(std::move(body), std::move(title));
  for (std::size_t i = 0; i < n; ++i)
    note.attachments.push_back(tw::attachment_from_parts("", "", "content " + std::to_string(i)));
  return note;
}

// Queues the reply to the task request, which assigns an id to each file. It has to be called
// before the replies of the upload steps are queued, because replies are handed out in order. The
// count is independent of the files in the message, so a mismatch can be set up.
void upload_answers(tw::test::RecordingPlatform& p, int n) {
  json listed = json::array();
  for (int i = 0; i < n; ++i) listed.push_back({{"id", "att" + std::to_string(i)}});
  p.respond_json(200, {{"attachments", listed}});
}

TEST(Simplepush, AttachmentChains) {
  push_test::ScratchDir dir;
  // Only the decryption checks depend on the node tools; the order and the contents of the
  // requests are checked without them.
  const bool noble = push_test::have_node_tools();
  {
    // Three listed for two files: two chains of upload-url, PUT, complete.
    const auto sent = push_test::send(
        "spush://pw@tok/alpha", with_files("", "", 2), [](tw::test::RecordingPlatform& p) {
          // The replies follow the requests one by one: the task, then for each file the presigned
          // address, the PUT and the completion. A 204 without a body has to count as success for
          // the last.
          upload_answers(p, 3);
          for (int i = 0; i < 2; ++i) {
            p.respond_json(200,
                           {{"presignedPutUrl", "https://127.0.0.1:9/put" + std::to_string(i)}});
            p.respond(200).respond(204);
          }
        });
    // One task and two chains of three. The surplus id att2 starts no chain.
    ASSERT_EQ(sent.requests.size(), 7u);
    EXPECT_TRUE(sent.delivered());
    const json task = sent.requests[0].json();
    EXPECT_EQ(task["files"].size(), 2u);
    EXPECT_EQ(task["files"][0]["filename"], "file001.dat");
    EXPECT_EQ(task["files"][1]["contentType"], "application/octet-stream");
    const auto key = sv::stretch_simplepush_password("pw", "alpha");
    if (noble) {
      // The message had neither title nor body, so the content falls back to the list of generated
      // file names.
      EXPECT_EQ(noble_open(dir, tw::hex_lower(*key), task["content"]), "file001.dat, file002.dat");
    }
    const std::vector<std::string> urls = {
        "https://api.simplepush.io/v1/attachments/att0/upload-url",
        "https://127.0.0.1:9/put0",
        "https://api.simplepush.io/v1/attachments/att0/complete",
        "https://api.simplepush.io/v1/attachments/att1/upload-url",
        "https://127.0.0.1:9/put1",
        "https://api.simplepush.io/v1/attachments/att1/complete"};
    // The offset skips the task. The list also fixes that the first chain is completed before the
    // second begins.
    for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(sent.requests[i + 1].url(), urls[i]);
    // The presigned PUT carries the sealed content and no credential of the account.
    const auto& put = sent.requests[2];
    EXPECT_EQ(put.method(), tw::HttpMethod::Put);
    // The whole list is compared, so an additional API-Token or Authorization header would fail
    // here.
    EXPECT_EQ(put.request.headers, (tw::HeaderList{{"Content-Type", "application/octet-stream"}}));
    // The checksum covers the sealed bytes, not the plain content. As it is already part of the
    // task, each file must be sealed once before the task is posted, and those same bytes
    // uploaded; sealing again under a new nonce would not match.
    EXPECT_EQ(tw::base64_encode(tw::sha256_digest(put.body())), task["files"][0]["checksumSha256"]);
    if (noble) {
      // The PUT body is raw bytes with the nonce in front, and is encoded here only because
      // noble_open takes base64.
      EXPECT_EQ(noble_open(dir, tw::hex_lower(*key), tw::base64_encode(put.body())), "content 0");
    }
  }
  // A failure at each stage posts "failed" and reports the stage.
  const std::string stage_texts[] = {"Simplepush attachment could not be presigned",
                                     "Simplepush attachment upload failed",
                                     "Simplepush attachment could not be completed"};
  // Stage 0 fails when asking for the address, stage 1 at the PUT, stage 2 at the completion.
  for (int stage = 0; stage < 3; ++stage) {
    const auto sent = push_test::send(
        "spush://tok", with_files("b", "t", 1), [&](tw::test::RecordingPlatform& p) {
          upload_answers(p, 1);
          if (stage == 0) {
            p.respond(500);
          } else {
            // The later stages need a usable address first, so that the failure lands where it is
            // meant to.
            p.respond_json(200, {{"presignedPutUrl", "https://127.0.0.1:9/put"}});
            if (stage == 1)
              p.respond(403);
            else
              p.respond(200).respond(500);
          }
        });
    // The task, the address request and the final "failed" post make 3 for stage 0. Each later
    // stage adds one request that was reached, giving 4 with the PUT and 5 with the completion.
    ASSERT_EQ(sent.requests.size(), static_cast<std::size_t>(3 + stage)) << stage;
    EXPECT_EQ(sent.requests.back().url(), "https://api.simplepush.io/v1/attachments/att0/failed");
    // Exactly one error is expected, so the "failed" post must not add a second one of its own.
    EXPECT_EQ(sent.errors(), std::vector<std::string>{"service error: " + stage_texts[stage]})
        << stage;
  }
}

TEST(Simplepush, ConstructorTable) {
  // The "spi_" prefix decides whether a token is an organisation one, and such a token needs both
  // a credential and a secret around its dot. Priority "m" is refused because it begins both "max"
  // and "min", whereas "h" is accepted further down.
  const std::pair<std::string, std::string> refused[] = {
      {"spush://tok/@bob",
       "Simplepush members and broadcast require an organization integration token"},
      {"spush://spi_." + kSecret + "/news",
       "an invalid Simplepush integration token was specified"},
      {"spush://spi_cred/news", "an invalid Simplepush integration token was specified"},
      {"spush://spi_cred." + kSecret,
       "a Simplepush organization send requires a topic, a member or broadcast"},
      {"spush://spi_cred." + kSecret + "/news?broadcast=yes",
       "a Simplepush broadcast can not be combined with topics or members"},
      {"spush://pw@spi_cred." + kSecret + "/news",
       "Simplepush organization sends can not be encrypted with a password"},
      {"spush://tok/@%20", "an invalid Simplepush member was specified"},
      {"spush://tok?priority=6", "an invalid Simplepush priority was specified"},
      {"spush://tok?priority=m", "an invalid Simplepush priority was specified"},
      {"spush://tok?critical_volume=0.5", "the Simplepush critical volume requires priority 5"},
      {"spush://tok?critical_volume=0&priority=5",
       "an invalid Simplepush critical volume was specified; it must be greater than 0 and at most "
       "1"},
  };
  for (const auto& [url, error] : refused)
    EXPECT_EQ(push_test::url_error(url), "Simplepush: " + error) << url;
  // The first 25 links go into one string and the last into the other, each followed by an encoded
  // blank as separator. Together they step exactly across the limit.
  std::string links, links26;
  for (int i = 0; i < 26; ++i)
    (i < 25 ? links : links26) += "https://l.example/" + std::to_string(i) + "%20";
  // An empty text means the URL was accepted.
  EXPECT_EQ(push_test::url_error("spush://tok?links=" + links), "");
  EXPECT_EQ(push_test::url_error("spush://tok?links=" + links + links26),
            "Simplepush: at most 25 Simplepush links can be specified");

  // Words match regardless of case, and a shortened word or a digit works too.
  const std::pair<std::string, int> priorities[] = {
      {"max", 5}, {"Min", 1}, {"normal", 3}, {"3", 3}, {"h", 4}};
  for (const auto& [word, value] : priorities) {
    const auto sent = push_test::send_text("spush://tok?priority=" + word);
    ASSERT_EQ(sent.requests.size(), 1u) << word;
    EXPECT_EQ(sent.requests[0].json()["priority"], value) << word;
  }
  const auto plain = push_test::send_text(
      "spush://tok?links=a,b%20c&sptag=%20t%20&critical_volume=1&priority=5", "body", "ti");
  ASSERT_EQ(plain.requests.size(), 1u);
  // The full body is compared, so an unexpected member fails. Links are split at blanks only,
  // which keeps "a,b" whole, and the tag loses its surrounding blanks. A volume of 1 is the upper
  // bound and still allowed.
  EXPECT_EQ(plain.requests[0].json(), (json{{"content", "body"},
                                            {"contentFormat", "markdown"},
                                            {"criticalVolume", 1.0},
                                            {"links", {"a,b", "c"}},
                                            {"priority", 5},
                                            {"tag", "t"},
                                            {"title", "ti"}}));
  const auto org = push_test::service_of("spush://spi_cred." + kSecret + "/news/@bob");
  ASSERT_TRUE(org);
  // The credential is masked, and the secret does not appear in any form.
  EXPECT_EQ(org->debug(),
            "SimplePush { integration: true, credential: \"***\", password: None, topics: "
            "[\"news\"], members: [\"bob\"], broadcast: false }");
}

// Both sends are answered with a 500, so the error path, which builds texts from the request and
// reply, is the one searched.
TEST(Simplepush, SecretsStayOutOfLogs) {
  const std::string url = "spush://secret-password@tokensecret/alpha";
  const auto sent =
      push_test::send(url, tw::test::text_notification("plain body text", "plain title text"),
                      [](tw::test::RecordingPlatform& p) { p.respond(500, "no"); });
  EXPECT_FALSE(sent.delivered());
  // The derived key is as sensitive as the password, so it is looked for in both hex and base64.
  const auto key = sv::stretch_simplepush_password("secret-password", "alpha");
  EXPECT_EQ(
      push_test::leaked_secret(push_test::visible_texts(sent),
                               {"secret-password", "tokensecret", tw::hex_lower(*key),
                                tw::base64_encode(*key), "plain body text", "plain title text"}),
      std::nullopt);
  // Here the failing request is the key lookup, and both halves of the token are searched for.
  const auto org =
      push_test::send("spush://spi_cred." + kSecret + "/news", tw::test::text_notification("x"),
                      [](tw::test::RecordingPlatform& p) { p.respond(500, "no"); });
  EXPECT_EQ(push_test::leaked_secret(push_test::visible_texts(org), {kSecret, "spi_cred"}),
            std::nullopt);
}

}  // namespace

}  // namespace simplepush_test
