// Revolt: one bot post per channel. All requests of one notification share one rate-limit
// budget that the answers update; a request waits when the budget is spent, and one answered
// 429 is tried once more.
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
#include "core/runner.hpp"

namespace tidewing::services {

extern const ServiceDetails revolt_details;

inline constexpr std::string_view kRevoltHomePage = "https://revolt.chat/";
inline constexpr std::string_view kRevoltApiBase = "https://api.revolt.chat/";
// What a Reset-After may ask for at most.
inline constexpr std::chrono::seconds kRevoltMaxReset{3600};
// Added to the wait for a spent budget.
inline constexpr std::chrono::seconds kRevoltResetMargin{2};

// The budget of one notification's requests.
struct RevoltRateState {
  std::int64_t remaining = 1;
  MonoTime reset;
};

// One channel's send: run when the step is reached, so it reads the budget as it is then.
struct RevoltSendStep {
  OutgoingRequest request;
  std::shared_ptr<RevoltRateState> state;
  std::uint32_t attempts_left = 1;
};
PlanStep box_revolt_custom_step(RevoltSendStep step);

class Revolt : public NotifyService {
 public:
  Secret bot_token;
  std::vector<std::string> targets;
  std::optional<std::string> icon_url;
  std::optional<std::string> link;
  bool implied_markdown = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Revolt> parse_revolt_url(const ParsedUrl& url);

}  // namespace tidewing::services
