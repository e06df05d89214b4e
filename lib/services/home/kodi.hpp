// Kodi (and XBMC): the notification as an on-screen pop-up through the media centre's
// JSON-RPC interface, one GUI.ShowNotification call per message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails kodi_details;

class Kodi : public NotifyService {
 public:
  std::string url;  // the JSON-RPC endpoint
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::uint8_t protocol = 6;   // 2 for the xbmc schemas, 6 for the kodi ones
  std::int64_t duration = 12;  // seconds, never negative
  bool include_image = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Kodi> parse_kodi_url(const ParsedUrl& url);

}  // namespace tidewing::services
