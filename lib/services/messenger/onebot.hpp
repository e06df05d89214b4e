// OneBot: action calls to the HTTP interface of a OneBot gateway the user runs, one per user
// or group for the text and one per target and attachment, the bytes inline as base64. A
// target whose call failed gets none of its later attachment calls in the same piece.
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

extern const ServiceDetails onebot_details;

class OneBot : public NotifyService {
 public:
  std::string base;  // "http(s)://host[:port]"
  std::optional<Secret> token;
  std::vector<std::string> users;
  std::vector<std::string> groups;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<OneBot> parse_onebot_url(const ParsedUrl& url);

}  // namespace tidewing::services
