// Viber: a bot text message per receiver through the Viber chat API, with the bot's name and
// an optional avatar. Viber reports refusals inside 200 answers, in their "status" member.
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

extern const ServiceDetails viber_details;

inline constexpr std::string_view kViberApiBase = "https://chatapi.viber.com";

class Viber : public NotifyService {
 public:
  Secret token;
  std::vector<std::string> targets;  // sorted, without duplicates
  std::string source;                // the bot name, at most 28 characters
  std::optional<std::string> avatar;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Viber> parse_viber_url(const ParsedUrl& url);
PlanStep on_viber_response(Result<HttpResponse> result);

}  // namespace tidewing::services
