// Simplepush: one task per topic or member target (or one without a target), sealed end to
// end under a key stretched from the account password or under the organisation's newest key,
// and an upload chain per attachment (upload URL, presigned PUT, completion; "failed" on any
// error).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/push/simplepush_keys.hpp"

namespace tidewing::services {

extern const ServiceDetails simplepush_details;

// The Simplepush API base and the prefix of organisation integration tokens.
inline constexpr std::string_view kSimplepushApiBase = "https://api.simplepush.io";
inline constexpr std::string_view kSimplepushIntegrationPrefix = "spi_";

struct SimplepushConfig {
  std::optional<double> critical_volume;
  std::string credential;
  std::vector<std::string> topics;
  std::vector<std::string> members;
  std::vector<std::string> links;
  std::optional<std::string> password;
  std::optional<std::string> sptag;
  std::optional<std::string> topic_auth_token;
  std::optional<std::uint8_t> priority;
  bool integration = false;
  std::optional<std::string> integration_secret;
  bool broadcast = false;
  bool shared = false;
};

class SimplePush : public NotifyService {
 public:
  std::shared_ptr<const SimplepushConfig> config;
  std::shared_ptr<SimplepushKeyCache> cache = std::make_shared<SimplepushKeyCache>();

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<SimplePush> parse_simplepush_url(const ParsedUrl& url);

}  // namespace tidewing::services
