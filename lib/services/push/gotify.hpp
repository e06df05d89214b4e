// Gotify: one application message posted to a self-hosted Gotify server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails gotify_details;

class Gotify : public NotifyService {
 public:
  std::string base;  // up to and including the "/" before the token
  Secret token;
  std::int64_t priority = 5;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Gotify> parse_gotify_url(const ParsedUrl& url);

}  // namespace tidewing::services
