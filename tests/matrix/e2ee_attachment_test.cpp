// Encrypted attachments: the file information the event carries, and python3-cryptography
// opening the ciphertext with it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "e2ee_support.hpp"
#include "matrix_support.hpp"
#include "services/matrix/e2ee/attachment.hpp"
#include "services/matrix/e2ee/flow.hpp"
#include "services/matrix/e2ee/megolm.hpp"
#include "services/matrix/e2ee/mod.hpp"

namespace tidewing::test::matrix {
namespace e2ee_attachment_test {

namespace e2 = tidewing::services::matrix::e2ee;
namespace mx = tidewing::services::matrix;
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
    EXPECT_EQ(base64_decode_unpadded(k).value().size(), 32u);
    const std::string iv = e2::unpadded_base64_decode(file["iv"].get<std::string>()).value();
    ASSERT_EQ(iv.size(), 16u);
    EXPECT_EQ(iv.substr(8), std::string(8, '\0'));
    EXPECT_EQ(file["hashes"],
              (json{{"sha256", e2::unpadded_base64_encode(sha256_digest(a->ciphertext))}}));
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

// The upload of an encrypted file on the recording platform, field by field: its own
// time-outs, answer limit and header order, whatever the other calls of the chain use.
TEST(E2eeAttachment, UploadRequest) {
  const struct {
    std::string url;
    std::optional<std::string> token;
    std::string name;
    std::string upload_url;
  } cases[] = {
      {"matrixs://user:pass@matrix.example.org/!room?discovery=no", "tok", "cat.png",
       "https://matrix.example.org/_matrix/media/v3/upload?filename=cat.png"},
      {"matrixs://user:pass@matrix.example.org:8448/!room?discovery=no&v=2", "tok", "",
       "https://matrix.example.org:8448/_matrix/media/r0/upload?filename=file"},
      {"matrixs://user:pass@matrix.example.org/!room?discovery=no", std::nullopt, "a b.png",
       "https://matrix.example.org/_matrix/media/v3/upload?filename=a+b.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Frame f(c.url);
    PreparedMessage m = message("text");
    const std::vector<Attachment> files = {
        attachment_from_parts(c.name, "image/png", "seventeen bytes!!")};
    m.attachments = files;
    mx::MatrixSession session = f.session(c.token);
    session.message = &m;
    f.platform->respond_json(200, json{{"content_uri", "mxc://matrix.example.org/m1"}});
    f.platform->respond_json(200, json{{"event_id", "$e"}});
    e2::MegolmOutboundSession megolm = e2::fresh_megolm_session(*session.env);
    f.run(mx::encrypt_attachment(mx::EncryptedRoom{"!room", "!room:matrix.example.org"},
                                 std::move(session), std::move(megolm), 0, std::nullopt));
    ASSERT_EQ(f.platform->requests.size(), 2u);
    const OutgoingRequest& upload = f.platform->requests[0].request;
    EXPECT_EQ(upload.method, HttpMethod::Post);
    EXPECT_EQ(upload.url, c.upload_url);
    HeaderList headers{{"User-Agent", f.asset.app_id},
                       {"Content-Type", "application/octet-stream"},
                       {"Accept", "application/json"}};
    if (c.token) headers.emplace_back("Authorization", "Bearer " + *c.token);
    EXPECT_EQ(upload.headers, headers);
    EXPECT_EQ(upload.connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(upload.read_timeout, std::chrono::seconds(30));
    EXPECT_EQ(upload.body_limit, 16'777'216u);
    EXPECT_TRUE(upload.verify_tls);
    EXPECT_TRUE(upload.follow_redirects);
    EXPECT_EQ(upload.body_view().size(), 17u);
    EXPECT_NE(upload.body_view(), "seventeen bytes!!");
    // The event that announces it is an ordinary call of the chain.
    const OutgoingRequest& event = f.platform->requests[1].request;
    EXPECT_EQ(event.method, HttpMethod::Put);
    EXPECT_EQ(event.headers.back(),
              (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  }
}

}  // namespace e2ee_attachment_test
}  // namespace tidewing::test::matrix
