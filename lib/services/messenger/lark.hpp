// Lark: a text message, the title on its first line, posted to a Lark bot webhook.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails lark_details;

inline constexpr std::string_view kLarkApiHost = "open.larksuite.com";

class Lark : public NotifyService {
 public:
  Secret token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

std::optional<std::string> parse_lark_native_url(std::string_view text);
Result<Lark> parse_lark_url(const ParsedUrl& url);

}  // namespace tidewing::services
