// Line: a LINE Messaging API push message per recipient (user, group or room), sent with the
// channel access token and the application's name and icon as the sender.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails line_details;

inline constexpr std::string_view kLineApiBase = "https://api.line.me";

class Line : public NotifyService {
 public:
  Secret token;  // may hold "/"
  std::vector<std::string> targets;
  bool include_image = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Line> parse_line_url(const ParsedUrl& url);

}  // namespace tidewing::services
