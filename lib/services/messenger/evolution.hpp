// Evolution API: a text per phone number through a self-hosted Evolution API server's
// sendText endpoint, authenticated by its API key; Markdown bodies in the server's markup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails evolution_details;

class Evolution : public NotifyService {
 public:
  std::string url;  // ".../message/sendText/{instance}"
  Secret apikey;
  std::vector<std::string> phone;  // digits only

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
};

Result<Evolution> parse_evolution_url(const ParsedUrl& url);

}  // namespace tidewing::services
