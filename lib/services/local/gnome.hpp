// Gnome Notification: the freedesktop Notify call with the body as its only text, no screen
// position and the server's own expiry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/registry.hpp"
#include "services/local/desktop.hpp"

namespace tidewing::services {

extern const ServiceDetails gnome_details;

class Gnome : public NotifyService {
 public:
  std::uint8_t urgency = 1;
  bool include_image = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Gnome> parse_gnome_url(const ParsedUrl& url);

}  // namespace tidewing::services
