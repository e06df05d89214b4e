// Encrypted attachments for encrypted rooms: AES-256-CTR under a fresh key and counter block,
// with the JSON Web Key and the SHA-256 of the ciphertext that the room event carries.
#pragma once

#include <nlohmann/json.hpp>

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

}  // namespace tidewing::services::matrix::e2ee
