// Which keys the OpenPGP protection uses: keys named by http:// URLs are neither fetched nor
// used, and keys that gpg made revoked or expired are neither encrypted to nor signed with,
// while a key whose expiry was lifted again is.
#include <gtest/gtest.h>

#include <chrono>

#include "email/pgp_peer.hpp"
#include "services/email/pgp/encrypt.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/protect.hpp"

namespace pgp_key_use_test {

namespace tw = tidewing;
using namespace tw::services;
using namespace tw::test::pgp;

namespace {

const std::string kHttpPublic =
    "PGP Public Key is not fetched over http://: a key fetched in the clear can be replaced on "
    "the way; give a file or an https:// URL";
const std::string kHttpPrivate =
    "PGP Private Key is not fetched over http://: the private key would cross the network in "
    "the clear; give a file or an https:// URL";

std::vector<std::string> fetched_urls(const Email& email, const ContextFixture& fixture) {
  std::vector<std::string> out;
  for (const auto& request : email_remote_fetches(email, fixture.context()))
    out.push_back(request.url);
  return out;
}

// The fingerprint gpg gives the key of `uid` in `home`.
std::string fingerprint_of(const GpgHome& home, const std::string& uid) {
  const Exec listed = home.gpg("--with-colons --list-keys " + shell_word(uid));
  const auto at = listed.out.find("\nfpr:");
  if (at == std::string::npos) return {};
  const auto start = listed.out.find_first_not_of(':', at + 5);
  return listed.out.substr(start, listed.out.find(':', start) - start);
}

// An Ed25519 key with a cv25519 subkey, made at `made` (seconds since 1970);
// `primary_expiry` and `subkey_expiry` as gpg takes them ("0" never, "1d" one day).
std::string make_key_pair(const GpgHome& home, std::int64_t made, const std::string& name,
                          const std::string& primary_expiry, const std::string& subkey_expiry) {
  const std::string uid = name + " <" + name + "@example.org>";
  const std::string at = "--faked-system-time " + std::to_string(made) + " ";
  const Exec generated =
      home.gpg(at + "--quick-gen-key " + shell_word(uid) + " ed25519 sign,cert " + primary_expiry);
  EXPECT_EQ(generated.code, 0) << generated.err;
  const std::string fingerprint = fingerprint_of(home, uid);
  const Exec added =
      home.gpg(at + "--quick-add-key " + fingerprint + " cv25519 encr " + subkey_expiry);
  EXPECT_EQ(added.code, 0) << added.err;
  return fingerprint;
}

}  // namespace

TEST(PgpKeyUse, KeysNamedByHttpUrlsAreNeitherFetchedNorUsed) {
  struct Row {
    std::string query;
    std::vector<std::string> fetched;
    std::string warning;  // empty: the build succeeds
  };
  const std::string to = "mailto://smtp.example.net/a@example.org?from=me@example.org";
  const Row rows[] = {
      {"&pgp=encrypt&pgppub=http://keys.example.org/a.asc", {}, kHttpPublic},
      {"&pgp=encrypt&pgppub= HTTP://keys.example.org/a.asc", {}, kHttpPublic},
      {"&pgp=sign&pgpprv=http://keys.example.org/me.asc", {}, kHttpPrivate},
      // The https:// forms are fetched; with nothing fetched the key is missing as before.
      {"&pgp=encrypt&pgppub=https://keys.example.org/a.asc",
       {"https://keys.example.org/a.asc"},
       "PGP Public Key could not be accessed"},
      {"&pgp=sign&pgpprv=https://keys.example.org/me.asc&pgppub=http://keys.example.org/a.asc",
       {"https://keys.example.org/me.asc"},
       "PGP Private Key could not be accessed"},
  };
  ContextFixture fixture;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const Email email = email_of(to + row.query);
    EXPECT_EQ(fetched_urls(email, fixture), row.fetched);
    const auto run = build_with(email, fixture);
    EXPECT_FALSE(run.build);
    EXPECT_EQ(run.warnings, std::vector<std::string>{row.warning});
  }
}

TEST(PgpKeyUse, SignedMailIsNotEncryptedToAKeyNamedByAnHttpUrl) {
  PGP_NEED_GPG();
  ContextFixture fixture;
  fixture.add_file("/keys/me.asc", keys->secret("ed"));
  fixture.add_fetch("http://keys.example.org/a.asc", 200, keys->public_key("ed"));
  const auto run =
      build_with(email_of("mailto://smtp.example.net/a@example.org?from=ed@example.org"
                          "&pgp=sign&pgpprv=/keys/me.asc&pgppub=http://keys.example.org/a.asc"),
                 fixture);
  ASSERT_TRUE(run.build) << run.build.error().display();
  EXPECT_EQ(run.warnings, std::vector<std::string>{kHttpPublic});
  const std::string& content = run.build->messages.at(0).content;
  EXPECT_NE(content.find("multipart/signed"), std::string::npos);
  EXPECT_EQ(content.find("multipart/encrypted"), std::string::npos);
}

TEST(PgpKeyUse, RevokedAndExpiredKeysAreRefusedByAddress) {
  NEED_PEER("gpg");
  GpgHome home;
  // The keys were made three days ago; those that expire after a day have expired since.
  const auto now = std::chrono::system_clock::now();
  const std::int64_t made =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 3 * 86400;
  make_key_pair(home, made, "old", "1d", "0");
  make_key_pair(home, made, "subold", "0", "1d");
  const std::string renewed = make_key_pair(home, made, "renewed", "1d", "0");
  // Today's self-signature without expiry lifts the first one's.
  ASSERT_EQ(home.gpg("--quick-set-expire " + renewed + " 0").code, 0);
  const std::string revoked = make_key_pair(home, made, "gone", "0", "0");
  // gpg keeps a revocation certificate of every key it makes; importing it revokes the key.
  std::string certificate = tw::test::read_file(home.file("openpgp-revocs.d/" + revoked + ".rev"));
  const auto begin = certificate.find(":-----BEGIN");
  ASSERT_NE(begin, std::string::npos);
  certificate.erase(begin, 1);
  ASSERT_EQ(home.gpg("--import", certificate).code, 0);

  struct Row {
    std::string name;
    std::string encrypt_reason, sign_reason;  // empty: it works
  };
  const Row rows[] = {
      {"old", "PGP Public Key of old@example.org has expired; not encrypting to it",
       "PGP Private Key of old@example.org has expired; not signing with it"},
      // Only the encryption subkey expired: signing goes on.
      {"subold", "PGP Public Key of subold@example.org has expired; not encrypting to it", ""},
      {"renewed", "", ""},
      {"gone", "PGP Public Key of gone@example.org is revoked; not encrypting to it",
       "PGP Private Key of gone@example.org is revoked; not signing with it"},
  };
  for (const bool fresh : {true, false}) {
    ContextFixture fixture;
    // An hour after they were made, only the revoked key is refused.
    if (fresh)
      fixture.env->set_now(
          std::chrono::system_clock::time_point(std::chrono::seconds(made + 3600)));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + (fresh ? " when made" : " three days later"));
      const std::string address = row.name + "@example.org";
      fixture.files.clear();
      fixture.add_file("/keys/pub.asc", home.public_key(address));
      fixture.add_file("/keys/prv.asc", home.secret_key(address));
      const bool refused = !fresh || row.name == "gone";
      const std::string want_encrypt = refused ? row.encrypt_reason : "";
      const std::string want_sign = refused ? row.sign_reason : "";

      auto run = build_with(email_of("mailto://smtp.example.net/" + address +
                                     "?from=me@example.org"
                                     "&pgp=encrypt&pgppub=/keys/pub.asc"),
                            fixture);
      EXPECT_EQ(run.build.has_value(), want_encrypt.empty());
      EXPECT_EQ(run.warnings, want_encrypt.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{want_encrypt});

      run = build_with(email_of("mailto://smtp.example.net/a@example.net?from=" + address +
                                "&pgp=sign&pgpprv=/keys/prv.asc"),
                       fixture);
      EXPECT_EQ(run.build.has_value(), want_sign.empty());
      EXPECT_EQ(run.warnings, want_sign.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{want_sign});
    }
  }
}

}  // namespace pgp_key_use_test
