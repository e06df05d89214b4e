// Fluxer: Discord-style webhooks on the vendor's cloud or on a self-hosted server, one
// attachment per post, every post of a message planned at once with its own 429 handling.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/discord.hpp"

namespace tidewing::services {

extern const ServiceDetails fluxer_details;

inline constexpr std::string_view kFluxerHomePage = "https://fluxer.app/";
inline constexpr std::string_view kFluxerCloudDomain = "fluxer.app";
inline constexpr std::string_view kFluxerCloudApiBase = "https://api.fluxer.app/v1";

class Fluxer : public NotifyService {
 public:
  Secret notify_url;
  std::optional<std::string> user;
  DiscordStyleOptions options;
  std::optional<std::string> thread_id;
  std::optional<std::string> thread_name;
  bool force_markdown = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Fluxer> parse_fluxer_url(const ParsedUrl& url);
std::optional<std::string> parse_fluxer_native_url(std::string_view text);

}  // namespace tidewing::services
