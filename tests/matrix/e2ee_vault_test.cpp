// The sealed state vault: the stored record, its upgrade and failure paths, and records that
// python3-cryptography seals and opens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "base/warnings.hpp"
#include "e2ee_support.hpp"
#include "matrix_support.hpp"
#include "services/matrix/e2ee/vault.hpp"

namespace tidewing::test::matrix {
namespace e2ee_vault_test {

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

// Compared as a whole, so a change of wording in the vault has to be made here too. The same text
// is expected for every kind of broken record, not only for a changed password.
constexpr std::string_view kVaultFailure =
    "Matrix E2EE: the stored e2ee_account could not be decrypted (the URL's password or token "
    "changed?); starting over";

mx::ConfigHandle vault_config_with_password(const mx::ConfigHandle& cfg,
                                            std::optional<std::string> password) {
  // The copy leaves the handle passed in unchanged. A nullopt password means none is set, which
  // differs from an empty one.
  auto changed = std::make_shared<mx::Config>(*cfg);
  changed->password = std::move(password);
  return changed;
}

TEST(E2eeVault, GoldenSealedRecord) {
  // The salt and the record layout are a stored format: a record sealed by an earlier build
  // (password "pass", nonce bytes 0 to 11) must keep opening. The record was made with
  // python3-cryptography.
  Frame f;
  auto s = f.session();
  // "c" holds 32 base64 characters with one pad, so 23 bytes: the 7 bytes of {"a":1} followed by
  // the 16-byte GCM tag. Different spacing in the serialized JSON would therefore change the
  // record.
  const json golden = {
      {"sealed", 1}, {"n", "AAECAwQFBgcICQoL"}, {"c", "oo3kbc8/oowoP/DqLjkQGpkEgnoSx7s="}};
  f.store->set("e2ee_account", golden);
  EXPECT_EQ(e2::vault_load(s, "e2ee_account"), (json{{"a", 1}}));
  // The test environment's random bytes count up from 0, so the same record comes back.
  Frame fresh;
  auto t = fresh.session();
  // This has to be the first draw of random bytes in the new frame, or the nonce would not be
  // bytes 0 to 11.
  ASSERT_TRUE(e2::vault_store(t, "e2ee_account", json{{"a", 1}}));
  EXPECT_EQ(fresh.store->get("e2ee_account"), golden);
}

TEST(E2eeVault, SealsAndOpensWithFreshNonces) {
  Frame f;
  auto s = f.session();
  const json value = {{"ik", "x"}, {"n", {1, 2, 3}}, {"text", "caf\xc3\xa9"}};
  ASSERT_TRUE(e2::vault_store(s, "e2ee_account", value));
  const json first = *f.store->get("e2ee_account");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first["sealed"], 1);
  EXPECT_EQ(base64_decode(first["n"].get<std::string>()).value().size(), 12u);
  // Only the ASCII start of the text is searched for, so the check holds however the accented
  // letter is written.
  EXPECT_EQ(first.dump().find("caf"), std::string::npos);
  EXPECT_EQ(e2::vault_load(s, "e2ee_account"), value);
  ASSERT_TRUE(e2::vault_store(s, "e2ee_account", value));
  const json second = *f.store->get("e2ee_account");
  // The value and key are the same both times, so only a new nonce can make the ciphertexts
  // differ. AES-GCM loses its protection when a nonce is reused under one key.
  EXPECT_NE(first["n"], second["n"]);
  EXPECT_NE(first["c"], second["c"]);
  EXPECT_EQ(e2::vault_load(s, "e2ee_account"), value);
}

TEST(E2eeVault, RecordsThatDoNotOpenAreReportedAndRemoved) {
  struct Case {
    std::string name;
    std::function<void(Frame&, mx::MatrixSession&)> change;
  };
  // Builds a change that edits one member of the sealed record and leaves the others valid, so
  // each case fails for a single reason. A null value removes the member.
  const auto set_member = [](std::string member, json value) {
    return [member, value](Frame& f, mx::MatrixSession&) {
      json record = *f.store->get("e2ee_account");
      if (value.is_null())
        record.erase(member);
      else
        record[member] = value;
      f.store->set("e2ee_account", record);
    };
  };
  const Case cases[] = {
      {"another store key",
       [](Frame& f, mx::MatrixSession&) {
         // Both records are sealed under the same password, but the store key is authenticated
         // along with the data. A record moved to another store key therefore fails its tag check.
         f.store->set("e2ee_account", *f.store->get("e2ee_megolm_!r"));
       }},
      {"changed password",
       [](Frame&, mx::MatrixSession& s) {
         s.settings = vault_config_with_password(s.settings, "other");
       }},
      {"dropped password",
       [](Frame&, mx::MatrixSession& s) {
         // Without a password there is no key, yet the sealed record must not be handed back as if
         // it were a plain value.
         s.settings = vault_config_with_password(s.settings, std::nullopt);
       }},
      {"empty password",
       [](Frame&, mx::MatrixSession& s) {
         s.settings = vault_config_with_password(s.settings, "");
       }},
      {"only a sealed member",
       [](Frame& f, mx::MatrixSession&) {
         // The presence of "sealed" marks a record, not its value. Read as a plain value, this
         // non-empty object would be returned instead of reported.
         f.store->set("e2ee_account", json{{"sealed", false}});
       }},
      {"nonce of 11 bytes", set_member("n", base64_encode(std::string(11, 'n')))},
      {"nonce not base64", set_member("n", "***")},
      {"nonce not a text", set_member("n", 12)},
      {"no ciphertext", set_member("c", nullptr)},
      {"ciphertext of 15 bytes", set_member("c", base64_encode(std::string(15, 'c')))},
      {"ciphertext of only a tag", set_member("c", base64_encode(std::string(16, 'c')))},
  };
  // Each case gets its own frame, because a failed load removes the record and leaves a warning
  // that would spoil the exact comparisons of the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    auto s = f.session();
    ASSERT_TRUE(e2::vault_store(s, "e2ee_account", json{{"ik", "secret"}}));
    // The second record is there for the first case, which copies it over the account record.
    ASSERT_TRUE(e2::vault_store(s, "e2ee_megolm_!r", json{{"ik", "secret"}}));
    c.change(f, s);
    // Installed only around the load, so the snapshot below holds exactly the one warning it
    // raises. The log sink must receive the same text once.
    WarningsScope installed(f.warnings);
    EXPECT_EQ(e2::vault_load(s, "e2ee_account"), std::nullopt);
    EXPECT_FALSE(f.store->get("e2ee_account"));
    EXPECT_EQ(f.warnings->snapshot(), std::vector<std::string>{std::string(kVaultFailure)});
    EXPECT_EQ(f.sink->messages(log::Level::Warn),
              std::vector<std::string>{std::string(kVaultFailure)});
  }
  // An empty plaintext under a valid tag is no JSON either.
  Frame f;
  auto s = f.session();
  const std::string nonce(12, '\0');
  // Sealing by hand with the vault's own key and the right store key gives a tag that verifies.
  // The load then gets past decryption and fails on parsing the empty text, unlike the 16-byte
  // case above, whose tag is wrong.
  const auto key = e2::vault_key(s);
  ASSERT_TRUE(key);
  f.store->set(
      "e2ee_account",
      json{{"sealed", 1},
           {"n", base64_encode(nonce)},
           {"c", base64_encode(aes_gcm_seal(key->view(), nonce, "", "e2ee_account").value())}});
  EXPECT_EQ(e2::vault_load(s, "e2ee_account"), std::nullopt);
  EXPECT_FALSE(f.store->get("e2ee_account"));
}

TEST(E2eeVault, PlainValuesAndTheUpgrade) {
  Frame f;
  auto s = f.session();
  // Falsy values read as nothing and stay.
  for (const json& falsy :
       {json(nullptr), json(false), json(0), json(""), json::object(), json::array()}) {
    f.store->set("e2ee_account", falsy);
    EXPECT_EQ(e2::vault_load(s, "e2ee_account"), std::nullopt) << falsy.dump();
    // Although a password is set, these values are neither removed nor sealed by the load.
    EXPECT_EQ(f.store->get("e2ee_account"), falsy);
  }
  // A plain value read with a password is returned as it is and sealed from then on.
  f.store->set("e2ee_account", json{{"ik", "plain"}});
  EXPECT_EQ(e2::vault_load(s, "e2ee_account"), (json{{"ik", "plain"}}));
  EXPECT_TRUE(f.store->get("e2ee_account").value().contains("sealed"));
  // The first load replaced the plain value with a sealed record, so this one takes the decrypting
  // path and must give the same result.
  EXPECT_EQ(e2::vault_load(s, "e2ee_account"), (json{{"ik", "plain"}}));
  // Without a password values are written and read plain.
  s.settings = vault_config_with_password(s.settings, std::nullopt);
  EXPECT_FALSE(e2::vault_key(s));
  ASSERT_TRUE(e2::vault_store(s, "e2ee_megolm_!r", json{{"counter", 1}}));
  EXPECT_EQ(f.store->get("e2ee_megolm_!r"), (json{{"counter", 1}}));
  EXPECT_EQ(e2::vault_load(s, "e2ee_megolm_!r"), (json{{"counter", 1}}));
  // Reading without a key must not rewrite the value, so the stored form is checked again after
  // the load.
  EXPECT_EQ(f.store->get("e2ee_megolm_!r"), (json{{"counter", 1}}));
}

TEST(E2eeVault, Python) {
  // Has to stand in the test body itself, because the macro leaves the enclosing function when it
  // skips or fails.
  NEED_E2EE_PEER();
  Frame f;
  auto s = f.session();
  E2eePeerDir dir;
  // The null, the mixed list and the boolean check that JSON types survive the trip. Parsed values
  // are compared, so the two sides may format their text differently.
  const json value = {{"ik", "AAAA"}, {"fallback_otk", nullptr}, {"list", {1, "two", true}}};
  ASSERT_TRUE(e2::vault_store(s, "e2ee_account", value));
  write_file(dir.file("sealed"), f.store->get("e2ee_account").value().dump());
  const std::string salt(e2::kVaultSalt);
  // Password, salt and store key must all match what the vault used, or the peer cannot open the
  // record.
  dir.peer({"vault-open", "pass", salt, "e2ee_account", dir.file("sealed"), dir.file("opened")});
  EXPECT_EQ(json::parse(read_file(dir.file("opened"))), value);

  write_file(dir.file("value"), value.dump());
  dir.peer(
      {"vault-seal", "pass", salt, "e2ee_megolm_!room", dir.file("value"), dir.file("theirs")});
  f.store->set("e2ee_megolm_!room", json::parse(read_file(dir.file("theirs"))));
  // The other direction uses a second store key, which must be the same for the peer's sealing,
  // the store entry and this load.
  EXPECT_EQ(e2::vault_load(s, "e2ee_megolm_!room"), value);
}

}  // namespace e2ee_vault_test
}  // namespace tidewing::test::matrix
