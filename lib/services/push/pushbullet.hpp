// Pushbullet: a note push per target (every device, a device, a channel or an e-mail address),
// after a three-stage upload per attachment (upload request, upload, file pushes).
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

extern const ServiceDetails pushbullet_details;

inline constexpr std::string_view kPushbulletApiBase = "https://api.pushbullet.com/v2/";

class PushBullet : public NotifyService {
 public:
  Secret token;
  std::vector<std::optional<std::string>> targets;  // none: every device of the account

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<PushBullet> parse_pushbullet_url(const ParsedUrl& url);

}  // namespace tidewing::services
