// Ed25519 key pairs made from a 32-byte seed, and their signatures (RFC 8032).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tidewing {

class Ed25519Key {
 public:
  // None when the seed is not 32 bytes or the key cannot be made.
  static std::optional<Ed25519Key> from_seed(std::string_view seed);

  const std::string& public_key() const { return public_key_; }  // 32 bytes
  std::string sign(std::string_view message) const;              // 64 bytes

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  std::string public_key_;
};

}  // namespace tidewing
