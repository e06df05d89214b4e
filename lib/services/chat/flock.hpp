// Flock: FlockML messages through an incoming webhook, or as a bot to users and channels.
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

extern const ServiceDetails flock_details;

inline constexpr std::string_view kFlockHomePage = "https://flock.com/";
inline constexpr std::string_view kFlockWebhookBase = "https://api.flock.com/hooks/sendMessage";
inline constexpr std::string_view kFlockBotUrl = "https://api.flock.co/v1/chat.sendMessage";

class Flock : public NotifyService {
 public:
  Secret token;
  std::optional<std::string> user;
  std::vector<std::string> targets;  // "u:{id}" or "g:{id}"
  bool include_image = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Flock> parse_flock_url(const ParsedUrl& url);
std::optional<std::string> parse_flock_native_url(std::string_view text);

}  // namespace tidewing::services
