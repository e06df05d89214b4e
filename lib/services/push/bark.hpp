// Bark: one JSON post per iOS device key to the push endpoint of a Bark server, the fields in
// the clear or sealed with AES-GCM under the URL's key.
#pragma once

#include <nlohmann/json_fwd.hpp>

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

namespace tidewing::services {

extern const ServiceDetails bark_details;

class Bark : public NotifyService {
 public:
  std::string notify_url;
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::vector<std::string> targets;
  bool include_image = true;
  std::optional<std::string_view> sound;
  std::optional<std::string> category;
  std::optional<std::string> group;
  std::optional<std::string_view> level;
  std::optional<std::string> click;
  std::optional<std::int64_t> badge;
  std::optional<std::int64_t> volume;
  std::optional<std::string> icon;
  bool call = false;
  std::optional<Secret> key;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

// (member name, value) in the order they are written when sealed.
using BarkFields = std::vector<std::pair<std::string_view, nlohmann::json>>;

Result<Bark> parse_bark_url(const ParsedUrl& url);
PlanStep build_bark_request(const Bark& bark, const std::string& device_key,
                            const BarkFields& fields, std::string_view body,
                            const SendContext& context);
// The sealed request object ("ciphertext", "device_key", "iv") for one device; none when the
// cipher fails. `nonce_bytes` are the 9 random bytes the vector text is made of.
std::optional<nlohmann::json> seal_bark_fields(std::string_view key, const BarkFields& fields,
                                               std::string_view body, std::string_view nonce_bytes,
                                               const std::string& device_key);

}  // namespace tidewing::services
