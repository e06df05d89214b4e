// Flowtriq: a self-hosted webhook taking one JSON alert per notification, with an API key header.
#pragma once

#include <string>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails flowtriq_details;

class Flowtriq : public NotifyService {
 public:
  std::string url;
  Secret apikey;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Flowtriq> parse_flowtriq_url(const ParsedUrl& url);

}  // namespace tidewing::services
