// DBus Notification: the freedesktop notification service over the session bus (schemas qt,
// kde and dbus). GLib Notification (glib.hpp) behaves the same under its own name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/registry.hpp"
#include "services/local/desktop.hpp"

namespace tidewing::services {

extern const ServiceDetails dbus_details;

class DBus : public NotifyService {
 public:
  std::uint8_t urgency = 1;
  std::optional<ScreenPosition> xy;
  bool include_image = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;

 protected:
  std::string debug_as(std::string_view name) const;
};

// The DBus and GLib fields from a URL, checked against `details`.
Result<DBus> parse_dbus_fields(const ServiceDetails& details, const ParsedUrl& url);
Result<DBus> parse_dbus_url(const ParsedUrl& url);

}  // namespace tidewing::services
