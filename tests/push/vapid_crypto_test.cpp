// Web Push cryptography against published vectors (RFC 5869, RFC 8291) and independent
// implementations (python3-cryptography, the openssl tool).
#include <gtest/gtest.h>

#include <sstream>

#include "base/digest.hpp"
#include "base/p256.hpp"
#include "services/push/webpush.hpp"
#include "support/paths.hpp"
#include "support/recording_platform.hpp"
#include "tools.hpp"

namespace vapid_crypto_test {

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

std::string unhex(std::string_view text) { return tw::hex_decode(text).value(); }
std::string range(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<char>(i));
  return out;
}

bool have_python_crypto() {
  return push_test::shell(std::string(tw::test::kPython) + " -c 'import cryptography'").code == 0;
}

TEST(WebPushCrypto, Rfc5869TestCases) {
  struct Case {
    std::string salt, ikm, info;
    std::size_t length;
    std::string okm;
  } cases[] = {
      {range(0, 13), std::string(22, '\x0b'), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"", std::string(22, '\x0b'), "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tw::hex_lower(sv::vapid_hkdf(c.salt, c.ikm, c.info, c.length)), c.okm);
}

// RFC 8291 section 5 and Appendix A: the sender's key pair and salt given, our body is the
// RFC's encrypted message byte for byte.
TEST(WebPushCrypto, Rfc8291Example) {
  const auto d = [](std::string_view t) { return *tw::base64_decode_unpadded(t); };
  const auto sender = tw::P256KeyPair::from_parts(
      d("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
      d("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8"));
  ASSERT_TRUE(sender);
  const auto body = sv::encrypt_webpush_payload_with(
      "When I grow up, I want to be a watermelon",
      d("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
      d("BTBZMqHH6r4Tts7J_aSIgg"), *sender, d("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(body);
  EXPECT_EQ(tw::base64url_encode(*body),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocI"
            "nmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWG"
            "NWQexSgSxsj_Qulcy4a-fN");
  // An empty payload is still one record: 16 + 4 + 1 + 65 + 1 + 16 bytes.
  auto receiver = tw::P256KeyPair::generate();
  ASSERT_TRUE(receiver);
  const tw::test::FakeEnv env;
  EXPECT_EQ(sv::encrypt_webpush_payload("", receiver->public_key(), "0123456789abcdef", env)
                .value()
                .size(),
            103u);
}

TEST(WebPushCrypto, PointExpansionMatchesPythonCryptography) {
  PUSH_REQUIRE(have_python_crypto(), "python3-cryptography");
  const auto made =
      push_test::shell(std::string(tw::test::kPython) +
                       " -c '"
                       "from cryptography.hazmat.primitives.asymmetric import ec\n"
                       "from cryptography.hazmat.primitives import serialization as s\n"
                       "for _ in range(300):\n"
                       "  k = ec.generate_private_key(ec.SECP256R1()).public_key()\n"
                       "  c = k.public_bytes(s.Encoding.X962, s.PublicFormat.CompressedPoint)\n"
                       "  u = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), c)"
                       ".public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)\n"
                       "  print(c.hex(), u.hex())\n'");
  ASSERT_EQ(made.code, 0);
  std::istringstream lines(made.out);
  std::string compressed, uncompressed;
  int count = 0;
  while (lines >> compressed >> uncompressed) {
    const auto expanded = sv::decompress_p256_point(unhex(compressed));
    ASSERT_TRUE(expanded) << compressed;
    EXPECT_EQ(tw::hex_lower(*expanded), uncompressed);
    ++count;
  }
  EXPECT_EQ(count, 300);
}

TEST(WebPushCrypto, PointsOffTheCurve) {
  // X = p, and X = 1 (1 - 3 + b has no square root modulo p).
  const std::string at_p = "02ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
  EXPECT_EQ(sv::decompress_p256_point(unhex(at_p)), std::nullopt);
  const std::string one = "03" + std::string(62, '0') + "01";
  EXPECT_EQ(sv::decompress_p256_point(unhex(one)), std::nullopt);
  // Other lengths pass through untouched.
  EXPECT_EQ(sv::decompress_p256_point("abc"), "abc");
  auto good = tw::P256KeyPair::generate();
  ASSERT_TRUE(good);
  EXPECT_TRUE(sv::is_valid_p256_public_key(good->public_key()));
  std::string off = good->public_key();
  off[64] = static_cast<char>(off[64] ^ 1);
  EXPECT_FALSE(sv::is_valid_p256_public_key(off));
  EXPECT_FALSE(sv::is_valid_p256_public_key(std::string(65, '\x04')));
}

TEST(WebPushCrypto, KeyFiles) {
  PUSH_REQUIRE(push_test::shell("openssl version").code == 0, "openssl");
  push_test::ScratchDir dir;
  const auto q = [&](const std::string& name) { return push_test::shell_quote(dir.file(name)); };
  ASSERT_EQ(
      push_test::shell("openssl ecparam -name prime256v1 -genkey -noout -out " + q("sec1.pem"))
          .code,
      0);
  ASSERT_EQ(push_test::shell("openssl pkcs8 -topk8 -nocrypt -in " + q("sec1.pem") + " -out " +
                             q("p8.pem"))
                .code,
            0);
  ASSERT_EQ(
      push_test::shell("openssl ec -in " + q("sec1.pem") + " -no_public -out " + q("nopub.pem"))
          .code,
      0);
  ASSERT_EQ(
      push_test::shell("openssl ecparam -name secp384r1 -genkey -noout -out " + q("p384.pem")).code,
      0);
  const auto sec1 = sv::vapid_key_from_pem(dir.read("sec1.pem"));
  const auto p8 = sv::vapid_key_from_pem(dir.read("p8.pem"));
  ASSERT_TRUE(sec1);
  ASSERT_TRUE(p8);
  EXPECT_EQ(sec1->public_key(), p8->public_key());
  EXPECT_FALSE(sv::vapid_key_from_pem(dir.read("nopub.pem")));
  EXPECT_FALSE(sv::vapid_key_from_pem(dir.read("p384.pem")));

  // Truncated and over-long DER lengths.
  const auto pem = tw::pem_body(dir.read("sec1.pem"));
  ASSERT_TRUE(pem);
  std::string der = pem->second;
  EXPECT_TRUE(sv::read_sec1_private_key(der));
  EXPECT_FALSE(sv::read_sec1_private_key(der.substr(0, der.size() - 1)));
  std::string longer = der;
  longer[1] = static_cast<char>(static_cast<unsigned char>(longer[1]) + 1);
  EXPECT_FALSE(sv::read_sec1_private_key(longer));
  std::string five_byte_length = der;
  five_byte_length[1] = '\x85';
  EXPECT_FALSE(sv::read_sec1_private_key(five_byte_length));

  // A scalar of 31 bytes: keys until one has a leading zero byte, re-encoded without it.
  const auto reencoded = push_test::shell(
      std::string(tw::test::kPython) +
      " -c '"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "import base64\n"
      "while True:\n"
      "  k = ec.generate_private_key(ec.SECP256R1())\n"
      "  d = k.private_numbers().private_value.to_bytes(32, \"big\")\n"
      "  if d[0] == 0: break\n"
      "pub = k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)\n"
      "def tlv(t, b):\n"
      "  n = len(b)\n"
      "  return bytes([t]) + (bytes([n]) if n < 128 else bytes([0x81, n])) + b\n"
      "oid = bytes.fromhex(\"06082a8648ce3d030107\")\n"
      "body = tlv(2, b\"\\x01\") + tlv(4, d[1:]) + tlv(0xa0, oid) + tlv(0xa1, tlv(3, b\"\\x00\" + "
      "pub))\n"
      "der = tlv(0x30, body)\n"
      "print(\"-----BEGIN EC PRIVATE KEY-----\")\n"
      "print(base64.b64encode(der).decode())\n"
      "print(\"-----END EC PRIVATE KEY-----\")\n"
      "print(pub.hex())\n'");
  if (reencoded.code == 0) {
    const auto end = reencoded.out.find("-----END EC PRIVATE KEY-----\n");
    ASSERT_NE(end, std::string::npos);
    const std::string text = reencoded.out.substr(0, end + 29);
    const std::string pub = reencoded.out.substr(end + 29, 130);
    const auto short_key = sv::vapid_key_from_pem(text);
    ASSERT_TRUE(short_key);
    EXPECT_EQ(tw::hex_lower(short_key->public_key()), pub);
  } else {
    PUSH_REQUIRE(false, "python3-cryptography");
  }
}

TEST(WebPushCrypto, GeneratedFilesPassOpensslChecks) {
  PUSH_REQUIRE(push_test::shell("openssl version").code == 0, "openssl");
  const auto key = sv::generate_vapid_keypair();
  ASSERT_TRUE(key);
  push_test::ScratchDir dir;
  std::string spki(sv::kP256SpkiPrefix);
  spki += key->pair.public_key();
  const auto priv = std::get<tw::fileop::Write>(
      sv::vapid_pem_file(dir.path, "private_key.pem", sv::kPemPkcs8Label, key->pkcs8));
  const auto pub = std::get<tw::fileop::Write>(
      sv::vapid_pem_file(dir.path, "public_key.pem", sv::kPemPublicLabel, spki));
  EXPECT_TRUE(priv.owner_only);
  EXPECT_TRUE(pub.owner_only);
  dir.write("private_key.pem", priv.bytes);
  dir.write("public_key.pem", pub.bytes);
  for (std::size_t pos = 0; pos < priv.bytes.size();) {
    const auto nl = priv.bytes.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_LE(nl - pos, 64u);
    pos = nl + 1;
  }
  const auto q = [&](const std::string& name) { return push_test::shell_quote(dir.file(name)); };
  EXPECT_EQ(push_test::shell("openssl pkey -check -noout -in " + q("private_key.pem")).code, 0);
  EXPECT_EQ(push_test::shell("openssl pkey -pubin -noout -in " + q("public_key.pem")).code, 0);
  const auto decoded = tw::pem_body(pub.bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->second.size(), 91u);
  EXPECT_EQ(decoded->second.substr(0, 26), sv::kP256SpkiPrefix);
  // The file we wrote loads back as the same key.
  const auto loaded = sv::vapid_key_from_pem(priv.bytes);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), key->pair.public_key());
}

TEST(WebPushCrypto, TokenHeaderAndSignatureForm) {
  auto key = tw::P256KeyPair::generate();
  ASSERT_TRUE(key);
  const auto token = sv::vapid_token(*key, "https://push.example", "me@example.org", 1000);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with(tw::base64url_encode(R"({"alg":"ES256","typ":"JWT"})") + "."));
  const auto signature = tw::base64_decode_unpadded(token->substr(token->rfind('.') + 1));
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_EQ(tw::ecdsa_der_to_raw("\x30\x06\x02\x01\x01\x02\x01\x02"),
            std::string(31, '\0') + "\x01" + std::string(31, '\0') + "\x02");
  EXPECT_FALSE(tw::ecdsa_der_to_raw("\x30\x06\x02\x01\x01\x02\x02\x02"));
}

}  // namespace

}  // namespace vapid_crypto_test
