/*
 * Walks just enough of a certificate's DER to reach its signature algorithm, then hashes the whole
 * certificate with the digest chosen for that algorithm. server_end_point drives the walk:
 * certificate_signature_oid peels nested elements with der_element, and digest_for maps the
 * identifier to a digest. The walk returns views into the caller's bytes, so those must outlive
 * the views.
 */
#include "http/runtime/channel_binding.hpp"

#include <array>
#include <cstdint>

#include "base/digest.hpp"

namespace tidewing::runtime {

std::optional<std::pair<std::string_view, std::string_view>> der_element(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(bytes[1]);
  std::size_t offset = 2;
  std::uint64_t length = first;
  // Long form: the low seven bits count the big-endian length bytes that follow. 0x82 0x01 0x0a
  // gives count 2, length 266 and a content offset of 4. The indefinite form, 0x80, has count 0
  // and is refused.
  if (first >= 0x80) {
    const std::size_t count = first & 0x7f;
    if (count < 1 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
    }
    offset = 2 + count;
  }
  // offset never exceeds bytes.size() here, so the subtraction cannot wrap, whereas adding up
  // would need its own overflow check.
  if (length > bytes.size() - offset) return std::nullopt;
  return std::pair{bytes.substr(offset, length), bytes.substr(offset + length)};
}

std::optional<std::string_view> certificate_signature_oid(std::string_view cert_der) {
  if (cert_der.empty() || static_cast<std::uint8_t>(cert_der[0]) != 0x30) return std::nullopt;
  auto cert = der_element(cert_der);
  if (!cert) return std::nullopt;
  auto tbs = der_element(cert->first);  // skipped
  if (!tbs) return std::nullopt;
  // The rest after the first inner element starts with the algorithm sequence, whose own first
  // element is the identifier.
  const auto alg_bytes = tbs->second;
  if (alg_bytes.empty() || static_cast<std::uint8_t>(alg_bytes[0]) != 0x30) return std::nullopt;
  auto alg = der_element(alg_bytes);
  if (!alg) return std::nullopt;
  auto oid = der_element(alg->first);
  if (!oid) return std::nullopt;
  return oid->first;
}

namespace {

enum class Digest { None, Sha256, Sha384, Sha512 };

// Object identifiers in their DER content encoding.
constexpr std::string_view kRsa = "\x2a\x86\x48\x86\xf7\x0d\x01\x01";  // 1.2.840.113549.1.1
constexpr std::string_view kEcdsa = "\x2a\x86\x48\xce\x3d\x04";        // 1.2.840.10045.4

Digest digest_for(std::string_view oid) {
  // Exactly one byte may follow the prefix, so a longer identifier that merely shares it ends up
  // as None.
  if (oid.size() == kRsa.size() + 1 && oid.starts_with(kRsa)) {
    switch (oid.back()) {
      case 1:
      case 4:
      case 5:
      case 11:
        return Digest::Sha256;
      case 12:
        return Digest::Sha384;
      case 13:
        return Digest::Sha512;
      default:
        return Digest::None;
    }
  }
  if (oid.size() == kEcdsa.size() + 1 && oid.starts_with(kEcdsa) && oid.back() == 1) {
    return Digest::Sha256;  // ecdsa-with-SHA1
  }
  if (oid.size() == kEcdsa.size() + 2 && oid.starts_with(kEcdsa) && oid[kEcdsa.size()] == 3) {
    switch (oid.back()) {
      case 2:
        return Digest::Sha256;
      case 3:
        return Digest::Sha384;
      case 4:
        return Digest::Sha512;
      default:
        return Digest::None;
    }
  }
  return Digest::None;
}

}  // namespace

std::optional<std::string> server_end_point(std::string_view cert_der) {
  auto oid = certificate_signature_oid(cert_der);
  if (!oid) return std::nullopt;
  switch (digest_for(*oid)) {
    case Digest::Sha256:
      return sha256_digest(cert_der);
    case Digest::Sha384:
      return sha384_digest(cert_der);
    case Digest::Sha512:
      return sha512_digest(cert_der);
    case Digest::None:
      break;
  }
  return std::nullopt;
}

}  // namespace tidewing::runtime
