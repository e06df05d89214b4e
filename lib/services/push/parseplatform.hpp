// Parse Platform: one push through a self-hosted Parse Server to iOS devices, Android devices
// or both, authorised by the application id and the master key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails parseplatform_details;

class ParsePlatform : public NotifyService {
 public:
  std::string url;
  Secret app_id;
  Secret master_key;
  std::vector<std::string> devices;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<ParsePlatform> parse_parseplatform_url(const ParsedUrl& url);

}  // namespace tidewing::services
