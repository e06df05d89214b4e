// Zoom: one post to a Team Chat incoming webhook, as a JSON message with a head (full mode) or
// as plain text (simple mode), authorised by the integration's verification token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails zoom_details;

inline constexpr std::string_view kZoomHomePage = "https://zoom.us/";
inline constexpr std::string_view kZoomWebhookBase =
    "https://integrations.zoom.us/chat/webhooks/incomingwebhook";

class Zoom : public NotifyService {
 public:
  Secret webhook_id;
  Secret token;
  bool full = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Zoom> parse_zoom_url(const ParsedUrl& url);
std::optional<std::string> parse_zoom_native_url(std::string_view text);

}  // namespace tidewing::services
