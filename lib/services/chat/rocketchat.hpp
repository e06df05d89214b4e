// Rocket.Chat: posts to channels, rooms and users of a self-hosted server through an incoming
// webhook (written into the URL's user part or given as a query value), through the REST API
// with a personal access token, or through the REST API after a login that is closed again
// once the posts are made.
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

extern const ServiceDetails rocketchat_details;

inline constexpr std::string_view kRocketChatHomePage = "https://rocket.chat/";

enum class RocketChatMode : std::uint8_t { Webhook = 0, Token = 1, Basic = 2 };

class RocketChat : public NotifyService {
 public:
  std::string api_url;
  RocketChatMode mode = RocketChatMode::Webhook;
  std::optional<std::string> user;
  std::optional<Secret> password;  // the password (basic) or the access token (token)
  std::optional<Secret> webhook;
  std::vector<std::string> channels;
  std::vector<std::string> rooms;
  std::vector<std::string> users;
  bool avatar = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<RocketChat> parse_rocketchat_url(const ParsedUrl& url);

}  // namespace tidewing::services
