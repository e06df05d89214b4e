// QQ Push: a notification to a QQ account through the Qmsg push service, one form post per
// piece addressed by the user's push token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails qq_details;

inline constexpr std::string_view kQmsgApiHost = "qmsg.zendee.cn";

class Qq : public NotifyService {
 public:
  Secret token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

std::optional<std::string> parse_qq_native_url(std::string_view text);
Result<Qq> parse_qq_url(const ParsedUrl& url);
// A 200 answer {"success": false, ...} is a refusal; every other 200 a delivery.
PlanStep on_qmsg_reply(Result<HttpResponse> result);

}  // namespace tidewing::services
