/*
 * Checks the hash, HMAC, Base64, hex and UUID helpers against fixed expected values, and the
 * values that an environment derives from its clock and random source. Digests come back as raw
 * bytes and are turned into hex only for comparison. Where there are two ways to one result, such
 * as an HMAC built by hand and the library call, or a kept key and the one-shot form, the tests
 * hold them against each other.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"

namespace digest_test {

namespace tw = tidewing;

namespace {

TEST(Md5, Rfc1321SuiteAndPaddingBoundaries) {
  // Padding adds at least one byte and then an eight-byte length to fill a 64-byte block. 55 + 1 +
  // 8 is exactly 64, while 56 bytes spill into a second block. A 64-byte message needs a further
  // block for the padding alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // 55, 56 and 64 bytes: the length field fits, just misses, and a full block.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& [in, hex] : cases)
    EXPECT_EQ(tw::hex_lower(tw::md5_digest(in)), hex) << in.size();
}

TEST(Sha, KnownDigests) {
  EXPECT_EQ(tw::hex_lower(tw::sha1_digest("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(tw::hex_lower(tw::sha256_digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 32 hex digits are the first 16 of the digest's 64 bytes.
  EXPECT_EQ(tw::hex_lower(tw::sha512_digest("abc")).substr(0, 32),
            "ddaf35a193617abacc417349ae204131");
  // Only the lengths are checked for these two: 224 / 8 is 28 bytes and 384 / 8 is 48.
  EXPECT_EQ(tw::sha224_digest("").size(), 28u);
  EXPECT_EQ(tw::sha384_digest("").size(), 48u);
}

TEST(Sha, Sha256VectorsAndEveryTailLength) {
  // FIPS 180-4 examples.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [in, hex] : cases)
    EXPECT_EQ(tw::hex_lower(tw::sha256_digest(in)), hex) << in.size();
  // HMAC built on our digest agrees with the TLS library's HMAC-SHA-256 for every message
  // length across two blocks, so each padding case (55, 56, 63, 64 bytes ...) is met.
  const std::string key = "key";
  // HMAC fills the key with zeros up to the block size before combining it with each pad. Starting
  // from the pad bytes and changing only the first key.size() positions gives the same result,
  // because XOR with zero changes nothing. This works only for keys that are no longer than the
  // 64-byte block.
  std::string ipad(64, '\x36'), opad(64, '\x5c');
  for (std::size_t i = 0; i < key.size(); ++i) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  // The inner hash sees 64 + n bytes, so its last partial block has n mod 64 bytes, and each of
  // the 64 possible lengths comes up at least twice.
  for (std::size_t n = 0; n <= 130; ++n) {
    std::string message(n, '\0');
    // The step of 7 makes all bytes of a message different, so a byte that is skipped or put in
    // the wrong place changes the digest.
    for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<char>(i * 7 + 1);
    // The outer hash takes the inner digest as raw bytes, not as hex text.
    const std::string ours = tw::sha256_digest(opad + tw::sha256_digest(ipad + message));
    EXPECT_EQ(tw::hex_lower(ours), tw::hex_lower(tw::hmac_sha256(key, message))) << n;
  }
}

TEST(Hmac, Rfc2202AndRfc4231) {
  // RFC 2202 test cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(tw::hex_lower(tw::hmac_sha1(std::string(20, '\x0b'), "Hi There")),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(tw::hex_lower(tw::hmac_sha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(tw::hex_lower(tw::hmac_sha1(std::string(80, '\xaa'),
                                        "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  // RFC 4231 test cases 1, 2 and 6.
  EXPECT_EQ(tw::hex_lower(tw::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(tw::hex_lower(tw::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(
      tw::hex_lower(tw::hmac_sha256(std::string(131, '\xaa'),
                                    "Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The blocks are 64 bytes for SHA-1 and SHA-256 and 128 for SHA-512, so the 131-byte key is too
// long for all three, while the 64-byte key fills a block only for the first two.
TEST(Hmac, KeptKeyMatchesTheOneShotForm) {
  // Keys shorter than, equal to and longer than the block, each used for several messages.
  const std::string messages[] = {"", "Hi There", std::string(300, 'm')};
  for (const std::string& key :
       {std::string("Jefe"), std::string(64, 'k'), std::string(131, '\xaa')}) {
    const tw::HmacKey sha1(tw::HmacHash::Sha1, key), sha256(tw::HmacHash::Sha256, key),
        sha512(tw::HmacHash::Sha512, key);
    // The size is that of the resulting code, 64 bytes for SHA-512, whatever the length of the
    // key.
    EXPECT_EQ(sha512.size(), 64u);
    // The same key objects serve all three messages, so one call must leave nothing behind that
    // changes the next.
    for (const auto& message : messages) {
      EXPECT_EQ(sha1.mac(message), tw::hmac_sha1(key, message)) << key.size();
      EXPECT_EQ(sha256.mac(message), tw::hmac_sha256(key, message)) << key.size();
      EXPECT_EQ(sha512.mac(message), tw::hmac_sha512(key, message)) << key.size();
    }
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                    {"f", "Zg=="},
                                                                    {"fo", "Zm8="},
                                                                    {"foo", "Zm9v"},
                                                                    {"foob", "Zm9vYg=="},
                                                                    {"fooba", "Zm9vYmE="},
                                                                    {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(tw::base64_encode(plain), coded);
    EXPECT_EQ(tw::base64_decode(coded), plain);
    // The lenient decoder has to take the text with and without its padding, and the URL-safe
    // encoder writes none. None of these texts contains + or /, so both alphabets agree on them.
    std::string unpadded = coded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(tw::base64_decode_unpadded(unpadded), plain);
    EXPECT_EQ(tw::base64_decode_unpadded(coded), plain);
    EXPECT_EQ(tw::base64url_encode(plain), unpadded);
  }
}

TEST(Base64, StrictDecoderRejectsNonCanonicalForms) {
  EXPECT_EQ(tw::base64_decode("  Zm9v\n"), "foo");  // whitespace around is trimmed
  // Spare bits are those left over after the last whole byte. In "Zg==" two characters carry 12
  // bits for one byte, and the last four are zero; "h" is one above "g" and sets the lowest of
  // them. In "Zm9=" the "9" does the same to one of the two spare bits, where "Zm8=" is the valid
  // form.
  const std::vector<std::string> rejected = {
      "Zg",     // missing padding
      "Zg=",    // short padding
      "Zh==",   // non-zero spare bits
      "Zm9=",   // non-zero spare bits with one pad
      "Zm=v",   // padding inside
      "Zg===",  // too much padding
      "Z m9v", "Zm9v!", "Zm-v",
  };
  for (const auto& text : rejected) {
    EXPECT_FALSE(tw::base64_decode(text).has_value()) << text;
  }
  // The URL-safe decoder takes - and _ but neither + nor /.
  EXPECT_EQ(tw::base64_decode_unpadded("-_8"), std::string("\xfb\xff"));
  EXPECT_FALSE(tw::base64_decode_unpadded("+/8").has_value());
  // Leaving out the padding does not loosen the rule on spare bits.
  EXPECT_FALSE(tw::base64_decode_unpadded("Zh").has_value());
  // Five characters leave one over after a group of four, and its six bits cannot make a byte.
  EXPECT_FALSE(tw::base64_decode_unpadded("Zm9vY").has_value());
}

TEST(Codecs, HexAndUuid) {
  // The explicit length is needed because the text starts with a zero byte, which would otherwise
  // end it.
  EXPECT_EQ(tw::hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(tw::hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(tw::hex_decode("0g").has_value());
  std::array<std::uint8_t, 16> zero{};
  // The version and variant bits are overwritten whatever the input: the third group starts with
  // 4, and the top two bits of the fourth are set to 10, which turns 00 into 80 and ff into bf.
  EXPECT_EQ(tw::uuid_v4_text(zero), "00000000-0000-4000-8000-000000000000");
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(tw::uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// Replaces only the clock; the other time functions are inherited and must go through now().
class FixedClock : public tw::SystemEnv {
 public:
  explicit FixedClock(tw::SystemTime t) : t_(t) {}
  tw::SystemTime now() const override { return t_; }

 private:
  tw::SystemTime t_;
};

TEST(Env, ClockDerivedValuesAndRandomText) {
  // A clock set before 1970 must give 0, not a negative count.
  const FixedClock before(tw::SystemTime{} - std::chrono::seconds(5));
  EXPECT_EQ(before.since_epoch().count(), 0);
  const FixedClock t(tw::SystemTime{} + std::chrono::milliseconds(1'700'000'000'123) +
                     std::chrono::microseconds(456));
  // The 456 microseconds are cut off here, but remain in the fraction of unix_seconds below.
  EXPECT_EQ(static_cast<std::uint64_t>(t.unix_millis()), 1'700'000'000'123u);
  // Near 1.7 billion, neighbouring double values lie about 0.00000024 apart, so the microseconds
  // can only be compared with a tolerance.
  EXPECT_NEAR(t.unix_seconds(), 1'700'000'000.123456, 1e-6);
  const auto env = tw::system_env();
  EXPECT_EQ(env->debug(), "SystemEnv");
  const std::string r = env->random_text(16);
  // The argument counts bytes, and each becomes two hex digits.
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 16 random bytes are equal with a chance of 1 in 2^128, so a match means the
  // source is repeating itself.
  EXPECT_NE(r, env->random_text(16));
  const std::string u = env->random_uuid();
  ASSERT_EQ(u.size(), 36u);
  // Positions 14 and 19 are the first digits of the third and fourth groups, which hold the
  // version and the variant.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

}  // namespace

}  // namespace digest_test
