// OpenPGP signatures: the packet layout, signed mail that gpg and sqv verify for Ed25519 and
// RSA keys made by gpg, and the reasons keys are refused for.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "email/pgp_peer.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/pgp/packets.hpp"
#include "services/email/pgp/sign.hpp"

namespace pgp_sign_test {

namespace tw = tidewing;
using namespace tw::services;
using namespace tw::test::pgp;

namespace {

// `char` may be signed, so without this cast an octet of 0x80 or above would come out negative in
// the length sums below.
std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// (type, data) of each subpacket of an area written with one-octet lengths.
std::vector<std::pair<int, std::string>> subpackets(std::string_view area) {
  std::vector<std::pair<int, std::string>> out;
  while (!area.empty()) {
    // The length octet counts the type octet and the data but not itself. For `05 02 01 02 03 04`
    // it is 5: type 2, then 5 - 1 = 4 octets of data, and the next subpacket starts 1 + 5 = 6
    // octets on.
    const std::size_t length = at(area, 0);
    out.emplace_back(at(area, 1), std::string(area.substr(2, length - 1)));
    area.remove_prefix(1 + length);
  }
  return out;
}

// A signer with fixed values, so the packet can be checked octet by octet. The fingerprint is made
// up and not computed from the seed's key; it just has to be recognisable in the subpackets.
PgpSigner ed25519_signer() {
  PgpSigner signer;
  signer.algorithm = 22;
  signer.fingerprint = std::string(20, '\x11');
  // A version 4 key ID is the last eight octets of the 20-octet fingerprint, hence the offset 12.
  signer.key_id = signer.fingerprint.substr(12);
  signer.ed25519 = tw::Ed25519Key::from_seed(std::string(32, '\x07'));
  return signer;
}

}  // namespace

TEST(PgpSignature, LayoutSubpacketsAndDigestBytes) {
  const std::string data = "the signed bytes\r\n";
  const auto packet = make_pgp_signature(ed25519_signer(), 0x00, {}, data, 0x01020304);
  ASSERT_TRUE(packet);
  const auto parsed = parse_pgp_packet_header(*packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tag, 2);
  const std::string_view body = parsed->body;
  // Version 4, signature type 0x00 for a binary document, public-key algorithm 22 (EdDSA) and hash
  // algorithm 8 (SHA-256).
  EXPECT_EQ(at(body, 0), 4);
  EXPECT_EQ(at(body, 1), 0x00);
  EXPECT_EQ(at(body, 2), 22);
  EXPECT_EQ(at(body, 3), 8);
  // The area length is two octets, high one first. Here it is 6 for the creation time plus 23 for
  // the issuer fingerprint, 29 in all, so the length of the unhashed area starts at 6 + 29 = 35.
  const std::size_t hashed_length = at(body, 4) * 256 + at(body, 5);
  const auto hashed = subpackets(body.substr(6, hashed_length));
  ASSERT_EQ(hashed.size(), 2u);
  EXPECT_EQ(hashed[0], (std::pair<int, std::string>{2, "\x01\x02\x03\x04"}));
  EXPECT_EQ(hashed[1], (std::pair<int, std::string>{33, "\x04" + std::string(20, '\x11')}));
  const std::size_t unhashed_at = 6 + hashed_length;
  const std::size_t unhashed_length = at(body, unhashed_at) * 256 + at(body, unhashed_at + 1);
  const auto unhashed = subpackets(body.substr(unhashed_at + 2, unhashed_length));
  ASSERT_EQ(unhashed.size(), 1u);
  EXPECT_EQ(unhashed[0], (std::pair<int, std::string>{16, std::string(8, '\x11')}));

  // The two digest bytes: SHA-256 over the data, the header and the trailer.
  std::string header(body.substr(0, 6 + hashed_length));
  std::string trailer = "\x04\xFF";
  for (int shift = 24; shift >= 0; shift -= 8)
    trailer.push_back(static_cast<char>((header.size() >> shift) & 0xFF));
  const std::string digest = tw::sha256_digest(data + header + trailer);
  const std::size_t left = unhashed_at + 2 + unhashed_length;
  EXPECT_EQ(body.substr(left, 2), digest.substr(0, 2));

  // R and S as two MPIs; Ed25519 signs the digest.
  const std::string signature = ed25519_signer().ed25519->sign(digest);
  std::string mpis;
  write_pgp_mpi(mpis, signature.substr(0, 32));
  write_pgp_mpi(mpis, signature.substr(32));
  EXPECT_EQ(body.substr(left + 2), mpis);
}

TEST(PgpSignature, SignedMailVerifiesWithGpgAndSqv) {
  PGP_NEED_GPG();
  for (const std::string name : {"ed", "rsa2048", "rsa4096"}) {
    SCOPED_TRACE(name);
    const std::string secret = keys->secret(name);
    const auto signer = read_pgp_signer(secret);
    ASSERT_TRUE(signer) << signer.error();
    if (name != "ed") {
      EXPECT_EQ(signer->rsa->bits, name == "rsa2048" ? 2048u : 4096u);
    }
    EXPECT_EQ(tw::hex_upper(signer->fingerprint), keys->fingerprints.at(name));

    ContextFixture fixture;
    fixture.add_file("/keys/sender.asc", secret);
    const auto run = build_with(email_of("mailto://smtp.example.net/to@example.org?from=" + name +
                                         "@example.org&pgp=sign&pgpprv=/keys/sender.asc"),
                                fixture);
    ASSERT_TRUE(run.build) << run.build.error().display();
    const std::string& content = run.build->messages.at(0).content;
    EXPECT_NE(content.find("Content-Type: multipart/signed; micalg=\"pgp-sha256\"; "
                           "protocol=\"application/pgp-signature\"; boundary="),
              std::string::npos);
    const auto parts = top_parts(content);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[1].find("Content-Disposition: attachment; filename=\"signature.asc\""),
              std::string::npos);
    const GpgHome& home = keys->home;
    // File names start with the key's name, so the rounds do not overwrite each other's files in
    // the shared home.
    tw::test::write_file(home.file(name + ".data"), parts[0]);
    tw::test::write_file(home.file(name + ".sig"), part_body(parts[1]));
    tw::test::write_file(home.file(name + ".pub"), keys->public_key(name));
    const Exec gpg = home.gpg("--verify " + shell_word(home.file(name + ".sig")) + " " +
                              shell_word(home.file(name + ".data")));
    EXPECT_EQ(gpg.code, 0) << gpg.err;
    EXPECT_NE(gpg.err.find("Good signature"), std::string::npos) << gpg.err;
    // sqv is an optional second check; without it the gpg result stands alone. It does not look
    // into the GnuPG home, so it gets the public key as a keyring file.
    if (tw::test::have_peer("sqv")) {
      const Exec sqv =
          sh("sqv --keyring " + shell_word(home.file(name + ".pub")) + " " +
             shell_word(home.file(name + ".sig")) + " " + shell_word(home.file(name + ".data")));
      EXPECT_EQ(sqv.code, 0) << sqv.err;
    }
  }
}

TEST(PgpSignature, RefusedKeysGiveTheirReasonAndTheSignError) {
  PGP_NEED_GPG();
  const std::string kSignError =
      "service error: Unable to sign email via PGP; supply a private key via pgpprv= or place one "
      "in the cache directory";
  // Key name and expected warning; the empty name stands for a file whose text is not a key. The
  // build error is the same for each row, so the warning alone tells the reasons apart.
  const std::pair<std::string, std::string> rows[] = {
      {"locked",
       "PGP Private Key is passphrase-protected; Bellcry does not support passphrase-protected "
       "keys"},
      {"rsa1024",
       "PGP Private Key is RSA-1024; tidewing signs with Ed25519 keys (GnuPG's EdDSA encoding) and "
       "RSA keys of 2048 to 8192 bits"},
      {"dsa",
       "PGP Private Key is DSA; tidewing signs with Ed25519 keys (GnuPG's EdDSA encoding) and RSA "
       "keys of 2048 to 8192 bits"},
      {"", "PGP Private Key file could not be parsed"},
  };
  for (const auto& [name, reason] : rows) {
    SCOPED_TRACE(name);
    ContextFixture fixture;
    fixture.add_file("/keys/sender.asc",
                     name.empty() ? std::string("not a key") : keys->secret(name));
    const auto run =
        build_with(email_of("mailto://smtp.example.net/to@example.org?from=me@example.org&pgp=sign"
                            "&pgpprv=/keys/sender.asc"),
                   fixture);
    ASSERT_FALSE(run.build);
    EXPECT_EQ(run.build.error().display(), kSignError);
    EXPECT_EQ(run.warnings, std::vector<std::string>{reason});
  }
  // A key named but not there, and none at all.
  ContextFixture fixture;
  // The path is named in the URL but absent from the fixture. The next run names none and has no
  // storage folder to search, which gives a different warning.
  auto run = build_with(email_of("mailto://smtp.example.net/to@example.org?from=me@example.org"
                                 "&pgp=sign&pgpprv=/keys/missing.asc"),
                        fixture);
  ASSERT_FALSE(run.build);
  EXPECT_EQ(run.warnings, std::vector<std::string>{"PGP Private Key could not be accessed"});
  run = build_with(
      email_of("mailto://smtp.example.net/to@example.org?from=me@example.org&pgp=sign"), fixture);
  ASSERT_FALSE(run.build);
  EXPECT_EQ(run.warnings, std::vector<std::string>{"No PGP private key found"});
}

}  // namespace pgp_sign_test
