/*
 * Encrypts attachment bytes for upload and builds the message content that later announces them.
 * The file object returned with the ciphertext holds the decryption key, so it belongs inside an
 * encrypted event and not beside the upload.
 */
#include "services/matrix/e2ee/attachment.hpp"

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "services/matrix/e2ee/mod.hpp"

namespace tidewing::services::matrix::e2ee {

EncryptedAttachment encrypt_attachment_bytes(const Env& env, std::string_view plaintext) {
  SecretBytes key = SecretBytes::random(env, 32);
  std::string counter_block(16, '\0');
  // Only the first 8 bytes are random. The last 8 start at zero and leave a 64-bit block counter,
  // so counting up does not carry into the random half.
  env.fill_random({reinterpret_cast<std::uint8_t*>(counter_block.data()), 8});
  // A 32-byte key and a 16-byte block always make a cipher.
  std::string ciphertext = *aes256_ctr(key.view(), counter_block, plaintext);
  nlohmann::json file{
      {"v", "v2"},
      {"key",
       {{"kty", "oct"},
        {"key_ops", {"encrypt", "decrypt"}},
        {"alg", "A256CTR"},
        {"k", base64url_encode(key.view())},
        {"ext", true}}},
      {"iv", unpadded_base64_encode(counter_block)},
      {"hashes", {{"sha256", unpadded_base64_encode(e2ee_sha256_digest(ciphertext))}}},
  };
  // The key's text form already sits in the JSON, so the raw copy can be wiped now, but not
  // before.
  key.wipe();
  return EncryptedAttachment{std::move(ciphertext), std::move(file)};
}

std::string upload_file_name(std::string_view name) {
  return name.empty() ? std::string("file") : std::string(name);
}

nlohmann::json encrypted_media_content(std::string_view file_name, std::string_view mime,
                                       std::uint64_t size, nlohmann::json file) {
  // Lowercasing first makes "IMAGE/PNG" an image as well.
  const bool image = utf8::to_ascii_lower(mime).starts_with("image/");
  nlohmann::json content{{"msgtype", image ? "m.image" : "m.file"},
                         {"body", file_name},
                         {"file", std::move(file)},
                         {"info", {{"mimetype", mime}, {"size", size}}}};
  if (!image) content["filename"] = file_name;
  return content;
}

}  // namespace tidewing::services::matrix::e2ee
