// ServerChan: one form post per notification to the token's own send path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails serverchan_details;

inline constexpr std::string_view kServerchanApiBase = "https://sctapi.ftqq.com";

class ServerChan : public NotifyService {
 public:
  Secret token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<ServerChan> parse_serverchan_url(const ParsedUrl& url);

}  // namespace tidewing::services
