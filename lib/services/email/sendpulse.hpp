// SendPulse: the SMTP API with an OAuth 2.0 client-credentials token kept in the store until
// shortly before it expires; one message per recipient, optionally from a stored template. A
// send answered 401 fetches a new token and is repeated once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails sendpulse_details;

class SendPulse : public NotifyService {
 public:
  std::optional<std::int64_t> template_id;
  Secret client_id;
  Secret client_secret;
  std::string from_addr;
  std::vector<std::pair<std::string, std::optional<std::string>>> names;
  std::vector<std::string> targets;
  std::vector<std::string> cc, bcc;
  QueryPairs template_data;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
};

Result<SendPulse> parse_sendpulse_url(const ParsedUrl& url);

// The token and its lifetime in seconds from a token response.
struct SendPulseGrant {
  std::string token;
  std::int64_t lifetime = 0;
};
Result<SendPulseGrant> read_sendpulse_token(const HttpResponse& response);

}  // namespace tidewing::services
