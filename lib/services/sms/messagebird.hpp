// Bird (MessageBird): an SMS per target through the Bird platform API of the region its API key
// names, with a bearer token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails messagebird_details;

// The request host is the key's region followed by this domain: "eu.api.bird.com".
inline constexpr std::string_view kBirdApiDomain = ".api.bird.com";

class MessageBird : public NotifyService {
 public:
  Secret apikey;
  std::string region;
  std::string category = "transactional";
  std::string source;                // digits
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<MessageBird> parse_messagebird_url(const ParsedUrl& url);

}  // namespace tidewing::services
