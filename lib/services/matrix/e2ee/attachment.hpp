// Encrypted attachments for encrypted rooms: AES-256-CTR under a fresh key and counter block,
// with the JSON Web Key and the SHA-256 of the ciphertext that the room event carries.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace tidewing::services::matrix::e2ee {

struct EncryptedAttachment {
  std::string ciphertext;
  // "v", "key" (the JWK), "iv" and "hashes"; the upload's handler adds "url".
  nlohmann::json file;
};

EncryptedAttachment encrypt_attachment_bytes(const Env& env, std::string_view plaintext);

// The upload's file name: the attachment's name, "file" when it has none.
std::string upload_file_name(std::string_view name);
// The message content announcing an uploaded encrypted attachment: "m.image" for an image
// MIME type (any case), else "m.file" with its "filename"; `file` already carries "url".
nlohmann::json encrypted_media_content(std::string_view file_name, std::string_view mime,
                                       std::uint64_t size, nlohmann::json file);

}  // namespace tidewing::services::matrix::e2ee
