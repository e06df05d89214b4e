// Zulip: one form post per stream or e-mail address to an organisation's messages API, as a
// bot with Basic authorisation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails zulip_details;

inline constexpr std::string_view kZulipHomePage = "https://zulip.com/";
inline constexpr std::string_view kZulipHostedDomain = "zulipchat.com";

class Zulip : public NotifyService {
 public:
  std::string botname;  // without a trailing "-bot"
  std::string organization;
  std::string hostname;
  Secret token;
  std::vector<std::string> targets;  // never empty

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Zulip> parse_zulip_url(const ParsedUrl& url);

}  // namespace tidewing::services
