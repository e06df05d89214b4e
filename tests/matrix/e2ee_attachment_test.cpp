// Encrypted attachments: the file information the event carries, and python3-cryptography
// opening the ciphertext with it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "e2ee_support.hpp"
#include "services/matrix/e2ee/attachment.hpp"
#include "services/matrix/e2ee/mod.hpp"

namespace tidewing::test::matrix {
namespace {

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

TEST(E2eeAttachment, FileInformation) {
  SystemEnv env;
  const std::string plain = "seventeen bytes!!";
  ASSERT_EQ(plain.size(), 17u);
  const e2::EncryptedAttachment one = e2::encrypt_attachment_bytes(env, plain);
  const e2::EncryptedAttachment two = e2::encrypt_attachment_bytes(env, plain);
  EXPECT_EQ(one.ciphertext.size(), 17u);
  EXPECT_NE(one.ciphertext, plain);
  for (const auto* a : {&one, &two}) {
    const json& file = a->file;
    EXPECT_EQ(file["v"], "v2");
    EXPECT_EQ(file["key"]["kty"], "oct");
    EXPECT_EQ(file["key"]["alg"], "A256CTR");
    EXPECT_EQ(file["key"]["ext"], true);
    EXPECT_EQ(file["key"]["key_ops"], json::array({"encrypt", "decrypt"}));
    const std::string k = file["key"]["k"];
    EXPECT_EQ(k.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64_decode_unpadded(k)->size(), 32u);
    const std::string iv = e2::unpadded_base64_decode(file["iv"].get<std::string>()).value();
    ASSERT_EQ(iv.size(), 16u);
    EXPECT_EQ(iv.substr(8), std::string(8, '\0'));
    EXPECT_EQ(file["hashes"], (json{{"sha256", e2::unpadded_base64_encode(sha256_digest(a->ciphertext))}}));
    EXPECT_EQ(file.size(), 4u);
    // The key and block open the ciphertext again.
    EXPECT_EQ(e2::aes256_ctr(*base64_decode_unpadded(k), iv, a->ciphertext), plain);
  }
  EXPECT_NE(one.file["key"]["k"], two.file["key"]["k"]);
  EXPECT_NE(one.file["iv"], two.file["iv"]);
  const e2::EncryptedAttachment empty = e2::encrypt_attachment_bytes(env, "");
  EXPECT_EQ(empty.ciphertext, "");
  EXPECT_EQ(empty.file["hashes"]["sha256"], e2::unpadded_base64_encode(sha256_digest("")));
}

TEST(E2eeAttachment, MediaEventContent) {
  const json file = {{"url", "mxc://hs/abc"}};
  EXPECT_EQ(e2::encrypted_media_content("cat.png", "Image/PNG", 10, file),
            (json{{"msgtype", "m.image"},
                  {"body", "cat.png"},
                  {"file", file},
                  {"info", {{"mimetype", "Image/PNG"}, {"size", 10}}}}));
  EXPECT_EQ(e2::encrypted_media_content("report.pdf", "application/pdf", 7, file),
            (json{{"msgtype", "m.file"},
                  {"body", "report.pdf"},
                  {"filename", "report.pdf"},
                  {"file", file},
                  {"info", {{"mimetype", "application/pdf"}, {"size", 7}}}}));
  EXPECT_EQ(e2::upload_file_name(""), "file");
  EXPECT_EQ(e2::upload_file_name("a.txt"), "a.txt");
}

TEST(E2eeAttachment, PythonCryptographyOpensIt) {
  NEED_E2EE_PEER();
  SystemEnv env;
  E2eePeerDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{17}, std::size_t{1} << 20 | 5}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 % 251);
    const e2::EncryptedAttachment a = e2::encrypt_attachment_bytes(env, plain);
    write_file(dir.file("info"), a.file.dump());
    write_file(dir.file("cipher"), a.ciphertext);
    dir.peer({"attachment-decrypt", dir.file("info"), dir.file("cipher"), dir.file("plain")});
    EXPECT_TRUE(read_file(dir.file("plain")) == plain);
  }
}

}  // namespace
}  // namespace tidewing::test::matrix
