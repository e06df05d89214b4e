/*
 * Registers the schemas glib and gio and builds their notifier from the DBus one: parse_glib_url
 * has the shared field parser do the work, then wraps the result in GLib, which changes the debug
 * name.
 */
#include "services/local/glib.hpp"

#include "core/asset.hpp"

namespace tidewing::services {

namespace glib {

constexpr std::string_view kSchemes[] = {"glib", "gio"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://"};

}  // namespace glib

constinit const ServiceDetails glib_details = {
    .id = "glib",
    .name = "GLib Notification",
    .schemes = glib::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<GLib, parse_glib_url>,
    .formats = glib::kFormats,
    .templates = glib::kTemplates,
    .params = kDesktopParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .body_max_line_count = 10,
};

// Passes its own record, glib_details, to the shared parser; a parse error is handed on unchanged.
Result<GLib> parse_glib_url(const ParsedUrl& url) {
  auto fields = parse_dbus_fields(glib_details, url);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return GLib(std::move(*fields));
}

std::string GLib::debug() const { return debug_as("GLib"); }

}  // namespace tidewing::services
