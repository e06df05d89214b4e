// Pushsafer: one form post per device, group or e-mail target, with image attachments inlined
// as data URLs, three to a request, in a chain of posts when there are more.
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

extern const ServiceDetails pushsafer_details;

inline constexpr std::string_view kPushsaferHost = "www.pushsafer.com";

class PushSafer : public NotifyService {
 public:
  bool secure = false;
  Secret privatekey;
  std::vector<std::string> targets;  // never empty, distinct, in byte order
  std::optional<std::int64_t> sound;
  std::optional<std::int64_t> vibration;
  std::optional<std::int64_t> priority;  // sent as "pr"

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<PushSafer> parse_pushsafer_url(const ParsedUrl& url);

}  // namespace tidewing::services
