// Misskey: one note per notification through the server's notes API, the access token in the
// JSON body.
#pragma once

#include <memory>
#include <string>

#include "base/secret.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails misskey_details;

class Misskey : public NotifyService {
 public:
  std::string api_url;  // "http(s)://host[:port]"
  Secret token;
  std::string visibility;  // public, home, followers or specified

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Misskey> parse_misskey_url(const ParsedUrl& url);

}  // namespace tidewing::services
