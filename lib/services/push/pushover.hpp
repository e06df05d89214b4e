// Pushover: one form post per target set (the URL's devices together, then each delivery
// group), an image per request, emergency priority with retry and expiry, the Pushover HTML
// subset, and text fields sealed end to end under a 256-bit key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing {
struct Attachment;
}

namespace tidewing::services {

extern const ServiceDetails pushover_details;

class Pushover : public NotifyService {
 public:
  Secret token;
  Secret user_key;
  std::vector<std::string> devices;
  std::vector<std::string> groups;
  std::int64_t priority = 0;
  std::string sound;
  std::optional<std::string> url;
  std::optional<std::string> url_title;
  std::optional<std::pair<std::int64_t, std::int64_t>> emergency;  // (retry, expire)
  std::optional<Secret> encryption_key;
  bool e2ee = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
  bool splits_converted_markup() const override { return true; }
};

Result<Pushover> parse_pushover_url(const ParsedUrl& url);
std::optional<std::string> pushover_dialect_convert(std::string_view body, BodyFormat format);
PlanStep build_pushover_attachment(const Pushover& pushover, const HeaderList& pairs,
                                   const Attachment* attachment, const SendContext& context);
PlanStep handle_pushover_response(Result<HttpResponse> sent);

// A gzip member of the value in stored deflate blocks of at most 65,535 bytes.
std::string pushover_gzip_stored(std::string_view value);
// base64(iv | AES-256-CBC(gzip(value)) | HMAC-SHA256(iv | ciphertext)); none when the key is
// not 32 bytes or `iv` not 16.
std::optional<std::string> seal_pushover_value(std::string_view key, std::string_view iv,
                                               std::string_view value);

}  // namespace tidewing::services
