// Threema Gateway: a simple message per recipient (a Threema ID, an e-mail address or a phone
// number the gateway resolves), sent by the gateway identity with its API secret.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails threema_details;

inline constexpr std::string_view kThreemaApiBase = "https://msgapi.threema.ch";

class Threema : public NotifyService {
 public:
  std::string gateway_id;  // 8 characters
  Secret secret;
  // ("to", Threema ID), ("email", address) or ("phone", digits).
  std::vector<std::pair<std::string, std::string>> targets;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Threema> parse_threema_url(const ParsedUrl& url);

}  // namespace tidewing::services
