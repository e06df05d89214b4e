// Pinglet: one JSON post to a topic of a namespace on a Pinglet server, with a priority, a
// level by notification type, badges and data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails pinglet_details;

class Pinglet : public NotifyService {
 public:
  std::string url;
  Secret token;
  std::string_view priority = "normal";
  HeaderList badges;
  HeaderList data;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Pinglet> parse_pinglet_url(const ParsedUrl& url);

}  // namespace tidewing::services
