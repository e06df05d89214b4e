// GLib Notification (schemas glib and gio): the DBus notifier under its own record and name.
#pragma once

#include <memory>
#include <string>

#include "services/local/dbus.hpp"

namespace tidewing::services {

extern const ServiceDetails glib_details;

class GLib : public DBus {
 public:
  explicit GLib(DBus fields) : DBus(std::move(fields)) {}
  std::string debug() const override;
};

Result<GLib> parse_glib_url(const ParsedUrl& url);

}  // namespace tidewing::services
