// Stackfield: one JSON post to a room's incoming webhook, named by a UUID token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails stackfield_details;

inline constexpr std::string_view kStackfieldHomePage = "https://www.stackfield.com/";
// Has no slash at its end, because build_plan puts one between it and the token.
inline constexpr std::string_view kStackfieldWebhookBase = "https://www.stackfield.com/apiwh";

class Stackfield : public NotifyService {
 public:
  // The only setting a URL gives; its text has to be taken out with expose() to form the request
  // URL.
  Secret token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Stackfield> parse_stackfield_url(const ParsedUrl& url);
// None when the text is not a webhook address of the expected form.
std::optional<std::string> parse_stackfield_native_url(std::string_view text);

}  // namespace tidewing::services
