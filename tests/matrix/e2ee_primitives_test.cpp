// The building blocks of the end-to-end encryption against published vectors, and canonical
// JSON against python3-canonicaljson.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "e2ee_support.hpp"
#include "services/matrix/e2ee/mod.hpp"
#include "services/matrix/server/frame.hpp"
#include "support/peers.hpp"

namespace tidewing::test::matrix {
namespace e2ee_primitives_test {

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

// Vectors are written in hex but the functions take raw bytes, which may include zeros, so the
// result is a std::string that carries its own length.
std::string e2ee_hex(std::string_view hex) { return hex_decode(hex).value(); }

// The range is half open: 0 to 13 gives the 13 bytes 00 to 0c, and 0xb0 to 0x100 ends at ff
// because the counter is an int and can reach 256. Equal bounds give an empty string, which the
// base64 round trip uses for its zero-length case.
std::string e2ee_byte_range(int from, int to) {
  std::string out;
  for (int b = from; b < to; ++b) out.push_back(static_cast<char>(b));
  return out;
}

TEST(E2eePrimitives, HkdfRfc5869Vectors) {
  struct Case {
    std::string ikm;
    // An absent salt and an empty one are different values here. The table holds only present
    // salts; the absent one is covered after the loop.
    std::optional<std::string> salt;
    std::string info;
    std::size_t length;
    std::string_view okm;
  };
  // The lengths make the expansion run over several 32-byte SHA-256 blocks and cut the last one:
  // 42 is 32 + 10, and 82 is 32 + 32 + 18. The 80-byte salt of the second case is longer than
  // HMAC's 64-byte block, so HMAC has to hash it first.
  const Case cases[] = {
      {std::string(22, '\x0b'), e2ee_byte_range(0, 13), e2ee_byte_range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {e2ee_byte_range(0, 80), e2ee_byte_range(0x60, 0xb0), e2ee_byte_range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), std::string(), "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const auto okm = e2::hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    EXPECT_EQ(hex_lower(okm.view()), c.okm) << c.length;
  }
  // No salt is 32 zero bytes, which HMAC reads like the empty salt.
  const auto none = e2::hkdf_sha256("ikm", std::nullopt, "OLM_ROOT", 64);
  EXPECT_EQ(none.view(), e2::hkdf_sha256("ikm", std::string(32, '\0'), "OLM_ROOT", 64).view());
  EXPECT_EQ(none.view(), e2::hkdf_sha256("ikm", std::string(), "OLM_ROOT", 64).view());
  // A salt of 32 one-bytes must change the output; otherwise the two equalities above would also
  // hold for code that ignores the salt.
  EXPECT_NE(none.view(), e2::hkdf_sha256("ikm", std::string(32, '\1'), "OLM_ROOT", 64).view());
}

// The CBC and CTR tests share this 32-byte key and the plaintext below.
constexpr std::string_view kNistKey =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// 64 bytes, exactly four AES blocks: CBC adds a fifth block for padding, while CTR keeps the
// length.
constexpr std::string_view kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(E2eePrimitives, CbcAes256Sp80038aWithPadding) {
  const std::string out =
      e2::aes256_cbc_encrypt(e2ee_hex(kNistKey), e2ee_byte_range(0, 16), e2ee_hex(kNistPlain));
  // F.2.5, then the whole block of padding that a multiple of 16 bytes gets.
  EXPECT_EQ(hex_lower(out),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
            "3f461796d6b0d6b2e0c2a72b4d80e644");
  const std::string key(32, 'k');
  const std::string iv(16, 'i');
  // Padding adds 1 to 16 bytes: 15 becomes 16, while 16 becomes 32 and even empty input becomes
  // 16. Only the first pair spells out its type; the braced ones after it take the same type.
  for (const auto& [size, expected] : {std::pair{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}})
    EXPECT_EQ(e2::aes256_cbc_encrypt(key, iv, std::string(size, 'p')).size(),
              static_cast<std::size_t>(expected))
        << size;
  // A 31-byte key is refused with an empty string. That can't be mistaken for a ciphertext, since
  // even an empty plaintext encrypts to 16 bytes.
  EXPECT_EQ(e2::aes256_cbc_encrypt(std::string(31, 'k'), iv, "x"), "");
}

TEST(E2eePrimitives, CtrAes256Sp80038a) {
  const auto out = e2::aes256_ctr(e2ee_hex(kNistKey), e2ee_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
                                  e2ee_hex(kNistPlain));
  // A fatal check, because the next statement dereferences the result.
  ASSERT_TRUE(out);
  EXPECT_EQ(hex_lower(*out),
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
            "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  // The counter carries out of the low half into the high half; a short tail uses the first
  // bytes of its key stream; the mode is its own inverse.
  const std::string key(32, 'k');
  // The low eight bytes are all ones, so the second block must use 00..02 00..00 as its counter.
  // Code that counts only in the low 64 bits would go back to 00..01 00..00.
  const std::string carry = e2ee_hex("0000000000000001ffffffffffffffff");
  // 4100 bytes are 256 whole blocks and a tail of 4 bytes.
  const std::string text(4097 + 3, 'x');
  const auto sealed = e2::aes256_ctr(key, carry, text);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), text.size());
  // A round trip alone also passes with a wrong key stream, as long as it is wrong the same way
  // twice. The block check below closes that gap.
  EXPECT_EQ(e2::aes256_ctr(key, carry, *sealed), text);
  // The first two key stream blocks are made again straight from the block cipher, without the CTR
  // code.
  auto aes = e2::aes256_key_schedule(key);
  ASSERT_TRUE(aes);
  std::string blocks = e2ee_hex(
      "0000000000000001ffffffffffffffff0000000000000002000000000000000"
      "0");
  // The two counter blocks are encrypted in place, input and output being the same buffer. The
  // last argument counts blocks, so 2 covers all 32 bytes.
  aes->encrypt_blocks(reinterpret_cast<const std::uint8_t*>(blocks.data()),
                      reinterpret_cast<std::uint8_t*>(blocks.data()), 2);
  // Each sealed byte is 'x' XOR its key stream byte, so XOR with the stream gives back 'x'. Index
  // 16 is the first byte after the carry.
  for (std::size_t i = 0; i < 32; ++i)
    ASSERT_EQ(static_cast<char>((*sealed)[i] ^ blocks[i]), 'x') << i;
  // Empty text is a success with an empty result, unlike the 15-byte counter on the next line,
  // which gives no result at all.
  EXPECT_EQ(e2::aes256_ctr(key, carry, ""), "");
  EXPECT_FALSE(e2::aes256_ctr(key, std::string(15, '\0'), "x"));
}

// FIPS 180-2's examples, and a long input against the core's own digest.
TEST(E2eePrimitives, Sha256Vectors) {
  EXPECT_EQ(hex_lower(e2::e2ee_sha256_digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(e2::e2ee_sha256_digest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This message is 56 bytes long. The 0x80 byte and the 8-byte length need 9 more, which makes
  // 65, so the padding spills into a second 64-byte block.
  EXPECT_EQ(
      hex_lower(e2::e2ee_sha256_digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 3 MiB is a multiple of the 64-byte block, so the extra 7 bytes leave a partial block at the
  // end.
  std::string long_input(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats after 251 bytes, which doesn't line up with 64-byte blocks, so a block
  // that is skipped or read twice changes the digest.
  for (std::size_t i = 0; i < long_input.size(); ++i)
    long_input[i] = static_cast<char>(i * 131 % 251);
  EXPECT_EQ(e2::e2ee_sha256_digest(long_input), sha256_digest(long_input));
}

TEST(E2eePrimitives, Ed25519Rfc8032Vectors) {
  struct Case {
    // All four fields are hex. The messages decode to zero, one and two bytes.
    std::string_view seed, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    // Text and raw bytes mix in this interface: the seed goes in as base64, signing takes and
    // returns raw bytes, and verifying wants the key and signature as base64 but the message raw.
    const auto key = e2::ed25519_from_b64_seed(e2::unpadded_base64_encode(e2ee_hex(c.seed)));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_lower(key->public_key()), c.public_key);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared.
    const std::string signature = e2::ed25519_sign(*key, e2ee_hex(c.message));
    EXPECT_EQ(hex_lower(signature), c.signature);
    const std::string pub = e2::unpadded_base64_encode(key->public_key());
    EXPECT_TRUE(
        e2::ed25519_verify(pub, e2ee_hex(c.message), e2::unpadded_base64_encode(signature)));
    EXPECT_FALSE(e2::ed25519_verify(pub, "other", e2::unpadded_base64_encode(signature)));
    // Failures are a plain false: bad base64, short key, short signature.
    EXPECT_FALSE(e2::ed25519_verify(pub, e2ee_hex(c.message), "not base64!"));
    // Twenty base64 characters decode to 15 bytes, so the text itself is valid and the key's
    // length is what fails.
    EXPECT_FALSE(e2::ed25519_verify(pub.substr(0, 20), e2ee_hex(c.message),
                                    e2::unpadded_base64_encode(signature)));
    EXPECT_FALSE(e2::ed25519_verify(pub, e2ee_hex(c.message),
                                    e2::unpadded_base64_encode(signature.substr(0, 63))));
  }
  // "AAAA" is valid base64 for three bytes and reaches the length check, whereas "***" already
  // fails to decode.
  EXPECT_EQ(e2::ed25519_from_b64_seed("AAAA").error().message, "ed25519 key must be 32 bytes");
  EXPECT_EQ(e2::ed25519_from_b64_seed("***").error().message, "invalid base64");
  EXPECT_EQ(e2::CryptoError{"invalid base64"}.debug(), "CryptoError(invalid base64)");
}

TEST(E2eePrimitives, X25519Rfc7748Vectors) {
  struct Case {
    std::string_view scalar, peer, shared;
  };
  // The first scalar starts with a5, whose low three bits aren't zero, so the result is right only
  // if the scalar is clamped as X25519 requires. The second peer key ends in 93, whose top bit
  // X25519 masks off.
  const Case cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1, both ways.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    const auto secret = e2::x25519_secret_from_b64(e2::unpadded_base64_encode(e2ee_hex(c.scalar)));
    ASSERT_TRUE(secret);
    const auto shared = e2::x25519_shared_secret(*secret, e2ee_hex(c.peer));
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(hex_lower(shared->view()), c.shared);
  }
  // This is the scalar of the third case, and its public key is the peer of the fourth, which ties
  // key derivation to the exchange table.
  const auto alice = e2::SecretBytes::copy_of(
      e2ee_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(hex_lower(e2::x25519_public_key_of(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(e2::x25519_shared_secret(alice, std::string(31, '\x09')).error().message,
            "x25519 public key must be 32 bytes");
  // The point of order one (u = 1) gives the all-zero result.
  std::string low_order(32, '\0');
  // X25519 numbers are little-endian, so setting the first byte makes u = 1.
  low_order[0] = 1;
  EXPECT_EQ(e2::x25519_shared_secret(alice, low_order).error().message,
            "x25519 shared secret is zero");
  EXPECT_EQ(e2::x25519_secret_from_b64("AAAA").error().message, "x25519 key must be 32 bytes");
  EXPECT_EQ(e2::x25519_secret_from_b64("A").error().message, "invalid base64");
}

TEST(E2eePrimitives, AesGcmWith96BitIvs) {
  // Test cases 13 to 16 of McGrew and Viega's GCM paper: the vault's nonces are 12 bytes.
  const std::string zero_key(32, '\0');
  const std::string key =
      e2ee_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string iv = e2ee_hex("cafebabefacedbaddecaf888");
  const std::string plain = e2ee_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  // Hex of the ciphertext without its tag. GCM encrypts with a key stream, so a plaintext cut to
  // 60 bytes gives the same ciphertext cut to 120 hex digits; only the tag differs.
  const std::string sealed15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  struct Case {
    std::string key, iv, plain, aad;
    // Hex of the ciphertext followed by the 16-byte tag. With empty plaintext only the tag is
    // left.
    std::string sealed;
  };
  const Case cases[] = {
      {zero_key, std::string(12, '\0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zero_key, std::string(12, '\0'), std::string(16, '\0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {key, iv, plain, "", sealed15 + "b094dac5d93471bdec1a502270e3cc6c"},
      {key, iv, plain.substr(0, 60), e2ee_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       sealed15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const auto sealed = aes_gcm_seal(c.key, c.iv, c.plain, c.aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex_lower(*sealed), c.sealed);
    EXPECT_EQ(aes_gcm_open(c.key, c.iv, *sealed, c.aad), c.plain);
  }
}

TEST(E2eePrimitives, VarintAndFields) {
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow. 300
  // is 2 * 128 + 44, so it becomes 2c with the top bit set, ac, and then 02. The largest value
  // takes nine full bytes and one last bit.
  const std::pair<std::uint64_t, std::string_view> varints[] = {
      {0, "00"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"},
  };
  for (const auto& [value, hex] : varints) EXPECT_EQ(hex_lower(e2::varint_encode(value)), hex);
  // The key byte is the field number shifted left by three, plus the wire type: 1 * 8 + 2 is 0a
  // for bytes. The length 32, hex 20, follows it.
  EXPECT_EQ(hex_lower(e2::pb_bytes_field(1, std::string(32, 'x')).substr(0, 2)), "0a20");
  EXPECT_EQ(e2::pb_bytes_field(1, std::string(32, 'x')).size(), 34u);
  // A zero value is still written out: key 10, then 00.
  EXPECT_EQ(hex_lower(e2::pb_varint_field(2, 0)), "1000");
  EXPECT_EQ(hex_lower(e2::pb_bytes_field(4, "ab")), "22026162");
  // A field number of 16 or more needs a second key byte; a 200-byte field a 2-byte length.
  EXPECT_EQ(hex_lower(e2::pb_varint_field(16, 1)), "800101");
  EXPECT_EQ(hex_lower(e2::pb_bytes_field(2, std::string(200, 'x')).substr(0, 3)), "12c801");
}

TEST(E2eePrimitives, LenientBase64) {
  const std::string bytes = e2ee_hex("fbff01");
  // "+/A" is the 18 bits 111110 111111 000000. The first 16 are fb f0 and the last two are spare,
  // so "+/B" decodes to the same bytes.
  const std::string two = e2ee_hex("fbf0");
  struct Case {
    std::string_view text;
    // Empty when the text must be refused; a present empty string is a successful decode of
    // nothing.
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"+/8B", bytes},
      {"-_8B", bytes},      // the URL-safe alphabet
      {"+/A", two},         // unpadded
      {"+/A=", two},        // one "="
      {"+/A==", two},       // more "=" than needed
      {"+/B", two},         // spare bits set in the last character
      {"", std::string()},  // empty
      {"+/8B*", std::nullopt},
      {"+/ 8B", std::nullopt},
      {"A", std::nullopt},  // a lone character holds no byte
      {"+/A=A", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = e2::unpadded_base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, "invalid base64");
    }
  }
  // Lengths 0 to 7 cover every remainder modulo 3, and so each padding case.
  for (std::size_t n = 0; n < 8; ++n) {
    const std::string data = e2ee_byte_range(250 - static_cast<int>(n), 250);
    const std::string text = e2::unpadded_base64_encode(data);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(e2::unpadded_base64_decode(text).value(), data);
    // Putting the padding back must give the core's padded encoding. One byte encodes to 2
    // characters and needs 2 signs; a length that is already a multiple of 4 gives 4, which the
    // outer modulo turns into 0.
    EXPECT_EQ(text + std::string((4 - text.size() % 4) % 4, '='), base64_encode(data));
  }
}

TEST(E2eePrimitives, MessageKeySplitAndSecretBuffer) {
  // 80 bytes split into 32, 32 and 16. Every byte has its own value, so a wrong offset or swapped
  // parts show up.
  const auto derived = e2::SecretBytes::copy_of(e2ee_byte_range(0, 80));
  const auto keys = e2::split_message_keys(derived);
  EXPECT_EQ(keys.aes_key.view(), e2ee_byte_range(0, 32));
  EXPECT_EQ(keys.hmac_key.view(), e2ee_byte_range(32, 64));
  EXPECT_EQ(keys.iv.view(), e2ee_byte_range(64, 80));
  e2::SecretBytes moved = e2::SecretBytes::copy_of("secret");
  e2::SecretBytes target(std::move(moved));
  EXPECT_EQ(target.view(), "secret");
  EXPECT_TRUE(moved.empty());  // NOLINT: the moved-from buffer is left empty on purpose
  target.wipe();
  EXPECT_TRUE(target.empty());
}

TEST(E2eePrimitives, FailureWithContext) {
  services::matrix::MatrixResponse answered;
  answered.status = 403;
  answered.ok = false;
  EXPECT_EQ(services::matrix::failure_with_context(answered, "Matrix E2EE device key upload failed")
                .display(),
            "HTTP 403: Matrix E2EE device key upload failed");
  services::matrix::MatrixResponse lost;
  // A request that failed with an error keeps that error's own text and the context is dropped;
  // with an HTTP answer the context follows the status.
  lost.error = NotifyError::transient("connection refused");
  EXPECT_EQ(services::matrix::failure_with_context(lost, "ignored").display(),
            lost.error->display());
}

TEST(E2eePrimitives, CanonicalJsonOrderAndSpelling) {
  // The input order is b, a, ab and the output order a, ab, b: a key sorts before any longer key
  // it begins. The é comes out as its two UTF-8 bytes, not as an escape.
  const json value = json::parse(R"({"b": 1, "a": [true, null], "ab": "é"})");
  EXPECT_EQ(e2::canonical_json(value), "{\"a\":[true,null],\"ab\":\"\xc3\xa9\",\"b\":1}");
}

TEST(E2eePrimitives, CanonicalJsonAgreesWithCanonicaljson) {
  NEED_E2EE_PEER();
  // The keys mix prefixes, upper case and a non-ASCII key to test the order. The control text
  // passes its length of 8 explicitly, and the integers reach both ends of the 64-bit ranges.
  const std::vector<json> values = {
      json::parse(R"({"b": 1, "a": [true, null], "ab": "é"})"),
      json::parse(R"({"z": {"y": {"x": [1, {"b": [], "a": {}}]}}, "": "empty key"})"),
      json{{"abc", 1}, {"ab", 2}, {"abcd", 3}, {"b", 4}, {"B", 5}, {"\xc3\xa9", 6}, {"~", 7}},
      json{{"control", std::string("\x01\x08\x09\x0a\x0c\x0d\x1f\x7f", 8)},
           {"quote", "\"\\/"},
           {"unicode", "\xe2\x80\xa8 \xf0\x9f\x94\x94 \xe6\x97\xa5"}},
      json{{"max", std::numeric_limits<std::uint64_t>::max()},
           {"min", std::numeric_limits<std::int64_t>::min()},
           {"i64", std::numeric_limits<std::int64_t>::max()},
           {"zero", 0},
           {"neg", -1}},
      json::array({json(nullptr), true, false, "", json::object(), json::array()}),
      json("just a text"),
      json(42),
  };
  E2eePeerDir dir;
  std::string lines;
  // dump() escapes newlines inside strings, so each value stays on one line and the output lines
  // can be matched by position.
  for (const auto& value : values) lines += value.dump() + "\n";
  write_file(dir.file("in"), lines);
  dir.peer({"canonical", dir.file("in"), dir.file("out")});
  const std::string out = read_file(dir.file("out"));
  std::size_t start = 0;
  for (const auto& value : values) {
    const std::size_t end = out.find('\n', start);
    // Must be fatal: with npos, end + 1 would wrap to 0 and the next value would be compared with
    // the first line again.
    ASSERT_NE(end, std::string::npos);
    // The peer's lines hold hex, so both sides are compared byte for byte.
    EXPECT_EQ(hex_lower(e2::canonical_json(value)), out.substr(start, end - start)) << value.dump();
    start = end + 1;
  }
}

}  // namespace e2ee_primitives_test
}  // namespace tidewing::test::matrix
