// OpenPGP encryption: the AES key wrap and X25519 vectors, our RSA exponentiation against
// Python's pow, messages to gpg-made keys that gpg and sqop decrypt, and the keys refused.
#include <gtest/gtest.h>

#include <array>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "email/pgp_peer.hpp"
#include "services/email/pgp/bigint.hpp"
#include "services/email/pgp/encrypt.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/pgp/packets.hpp"

namespace pgp_encrypt_test {

namespace tw = tidewing;
using namespace tw::services;
using namespace tw::test::pgp;

namespace {

std::string hex(const char* text) { return tw::hex_decode(text).value(); }

std::string reason_text(std::string_view name) {
  return "PGP Public Key encrypts with " + std::string(name) +
         "; tidewing encrypts to Curve25519 (cv25519) and RSA keys";
}

// A key text of one primary key packet of the given body (no signatures).
std::string key_of(const std::string& body) { return write_pgp_packet(6, body); }

std::string rsa_body(int version, int algorithm, const std::string& n, const std::string& e) {
  std::string body;
  body.push_back(static_cast<char>(version));
  body += std::string(4, '\x01');
  body.push_back(static_cast<char>(algorithm));
  write_pgp_mpi(body, n);
  write_pgp_mpi(body, e);
  return body;
}

// Decrypts our CFB (for the check of the prefix bytes) with the session key gpg shows.
std::string cfb_decrypt(const std::string& key, const std::string& ciphertext) {
  auto aes = tw::AesBlockEncryptor::make(key);
  std::string out(ciphertext.size(), '\0');
  std::array<std::uint8_t, 16> reg{};
  for (std::size_t at = 0; at < ciphertext.size(); at += 16) {
    aes->encrypt_block(reg, reg);
    for (std::size_t i = 0; i < 16 && at + i < ciphertext.size(); ++i) {
      out[at + i] = static_cast<char>(reg[i] ^ static_cast<std::uint8_t>(ciphertext[at + i]));
      reg[i] = static_cast<std::uint8_t>(ciphertext[at + i]);
    }
  }
  return out;
}

}  // namespace

TEST(PgpEncryptPrimitives, PublishedVectors) {
  // RFC 3394 section 4.1.
  EXPECT_EQ(tw::hex_upper(aes_key_wrap(hex("000102030405060708090A0B0C0D0E0F"),
                                       hex("00112233445566778899AABBCCDDEEFF"))
                              .value()),
            "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5");
  EXPECT_EQ(aes_key_wrap(hex("000102030405060708090A0B0C0D0E0F"), "12345678"), std::nullopt);
  // RFC 7748 section 5.2, and the Diffie-Hellman of section 6.1.
  EXPECT_EQ(tw::hex_lower(*tw::x25519_shared_secret(
                hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  const std::string alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(tw::hex_lower(*tw::x25519_public_key(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(tw::hex_lower(*tw::x25519_shared_secret(alice, *tw::x25519_public_key(bob))),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(tw::x25519_shared_secret(alice, std::string(32, '\0')), std::nullopt);
}

TEST(PgpEncryptPrimitives, ModularPowerAgreesWithPython) {
  // Random inputs of RSA sizes (and a few small ones), each also given to Python's pow.
  ContextFixture fixture;
  std::string program =
      "import sys\nfor line in sys.stdin:\n    b, e, n = (int(x, 16) for x in line.split())\n    "
      "print(format(pow(b, e, n), 'x'))\n";
  std::string input;
  std::vector<std::string> ours;
  const std::size_t sizes[] = {1, 7, 64, 256, 384, 512};
  for (const std::size_t size : sizes) {
    for (int round = 0; round < 3; ++round) {
      std::string n = fixture.env->random_text(size), base = fixture.env->random_text(size + 3),
                  e = round == 0 ? std::string("010001") : fixture.env->random_text(4);
      n.back() = n.back() | 1;
      if (n.substr(0, 2) == "00") n[0] = '8';
      const auto result = be_mod_pow(tw::hex_decode(base).value(), tw::hex_decode(e).value(),
                                     tw::hex_decode(n).value());
      ASSERT_TRUE(result);
      std::string text = tw::hex_lower(*result);
      text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
      ours.push_back(text);
      input += base + " " + e + " " + n + "\n";
    }
  }
  EXPECT_EQ(be_mod_pow("\x05", "", "\x07"), std::string("\x01"));
  EXPECT_EQ(be_mod_pow("\x05", "\x01", std::string("\x00", 1)), std::nullopt);
  tw::test::TempDir dir;
  tw::test::write_file(dir.file("pow.py"), program);
  const Exec python = sh("/usr/bin/python3 " + shell_word(dir.file("pow.py")), input);
  ASSERT_EQ(python.code, 0) << python.err;
  std::vector<std::string> theirs;
  for (std::size_t at = 0; at < python.out.size();) {
    const auto end = python.out.find('\n', at);
    theirs.push_back(python.out.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(ours, theirs);
}

TEST(PgpEncrypt, MessagesToGpgKeysDecryptWithGpgAndSqop) {
  PGP_NEED_GPG();
  ContextFixture fixture;
  std::string data = "Content-Type: text/plain\r\n\r\n";
  for (int i = 0; i < 300; ++i) data += "line " + std::to_string(i) + " \x01\x02\xFF\r\n";
  const GpgHome& home = keys->home;
  for (const std::string name : {"ed", "rsa2048", "rsa4096"}) {
    SCOPED_TRACE(name);
    const auto message = encrypt_pgp_data(keys->public_key(name), data, *fixture.env);
    ASSERT_TRUE(message) << message.error();
    EXPECT_TRUE(message->starts_with("-----BEGIN PGP MESSAGE-----\r\n\r\n"));
    const std::string file = home.file(name + ".msg");
    tw::test::write_file(file, *message);
    const Exec decrypted = home.gpg("--show-session-key --decrypt " + shell_word(file));
    ASSERT_EQ(decrypted.code, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, data);

    const Exec listed = home.gpg("--list-packets " + shell_word(file));
    const Exec subkeys = home.gpg("--with-colons --list-keys " + keys->fingerprints.at(name));
    const auto sub = subkeys.out.find("\nsub:");
    ASSERT_NE(sub, std::string::npos);
    // sub:u:bits:algo:KEYID:...
    std::size_t field = sub + 1;
    for (int i = 0; i < 4; ++i) field = subkeys.out.find(':', field) + 1;
    const std::string subkey_id = subkeys.out.substr(field, 16);
    EXPECT_NE(listed.out.find(":pubkey enc packet: version 3, algo " +
                              std::string(name == "ed" ? "18" : "1") + ", keyid " + subkey_id),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(":encrypted data packet:"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("mdc_method: 2"), std::string::npos) << listed.out;

    // Bytes 16 and 17 of the plaintext repeat bytes 14 and 15.
    const auto at = decrypted.err.find("session key: '9:");
    ASSERT_NE(at, std::string::npos) << decrypted.err;
    const std::string session = tw::hex_decode(decrypted.err.substr(at + 16, 64)).value();
    const std::string bytes = read_pgp_armor(*message).value();
    const auto first = parse_pgp_packet_header(bytes);
    const auto second = parse_pgp_packet_header(first->rest);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tag, 18);
    EXPECT_EQ(second->body[0], '\x01');
    const std::string plain = cfb_decrypt(session, std::string(second->body.substr(1)));
    EXPECT_EQ(plain.substr(16, 2), plain.substr(14, 2));
    EXPECT_EQ(plain.substr(plain.size() - 22, 2), "\xD3\x14");
    EXPECT_EQ(plain.substr(plain.size() - 20), tw::sha1_digest(plain.substr(0, plain.size() - 20)));

    if (tw::test::have_peer("sqop")) {
      tw::test::write_file(home.file(name + ".key"), keys->secret(name));
      const Exec sqop = sh("sqop decrypt " + shell_word(home.file(name + ".key")), *message);
      EXPECT_EQ(sqop.code, 0) << sqop.err;
      EXPECT_EQ(sqop.out, data);
    }
  }
  // A binary key file serves as well as an armored one.
  const auto binary =
      encrypt_pgp_data(read_pgp_armor(keys->public_key("ed")).value(), "x", *fixture.env);
  EXPECT_TRUE(binary) << binary.error();
}

TEST(PgpEncrypt, KeysThatCannotBeEncryptedTo) {
  PGP_NEED_GPG();
  ContextFixture fixture;
  const std::string big_n = "\x80" + std::string(2048, '\x01');  // 16392 bits
  const std::string n4096 = "\xC1" + std::string(511, '\x03');
  const std::pair<std::string, std::string> rows[] = {
      {keys->public_key("signonly"), "PGP Public Key has no key that may encrypt"},
      {keys->public_key("nist"), reason_text("ECDH on a curve other than Curve25519")},
      {key_of(rsa_body(5, 1, n4096, std::string("\x01\x00\x01", 3))),
       reason_text("a version 5 key")},
      {key_of(std::string("\x06\x01\x01\x01\x01\x19", 6) + std::string(32, 'x')),
       "PGP Public Key has no key that may encrypt"},
      {key_of(rsa_body(4, 1, big_n, std::string("\x01\x00\x01", 3))),
       reason_text("RSA-16392 with a 17-bit exponent")},
      {key_of(rsa_body(4, 1, n4096, std::string(9, '\x01'))),
       reason_text("RSA-4096 with a 65-bit exponent")},
      {key_of(rsa_body(4, 1, "\xC1" + std::string(44, '\x03'), std::string("\x01\x00\x01", 3))),
       "PGP Public Key file could not be parsed"},
      {write_pgp_packet(14, rsa_body(4, 1, n4096, std::string("\x01\x00\x01", 3))),
       "PGP Public Key file could not be parsed"},
      {"\xC6\x30 short", "PGP Public Key file could not be parsed"},
  };
  for (const auto& [key, reason] : rows) {
    SCOPED_TRACE(reason);
    auto warnings = std::make_shared<tw::WarningsList>();
    tw::WarningsScope scope(warnings);
    const auto result = encrypt_pgp_message(key, "data", fixture.context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "service error: " + std::string(kPgpEncryptError));
    EXPECT_EQ(warnings->take(), std::vector<std::string>{reason});
  }
  // Without key flags a subkey of algorithm 1 is used; 64 bytes of modulus leave 26 padding.
  const std::string n512 = "\xC1" + std::string(63, '\x03');
  const std::string flagless =
      key_of(std::string("\x04\x01\x01\x01\x01\x11", 6) + "dsa") +
      write_pgp_packet(14, rsa_body(4, 1, n512, std::string("\x01\x00\x01", 3)));
  EXPECT_TRUE(encrypt_pgp_data(flagless, "data", *fixture.env));
}

}  // namespace pgp_encrypt_test
