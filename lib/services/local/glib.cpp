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
    .constructor = construct_glib,
    .formats = glib::kFormats,
    .templates = glib::kTemplates,
    .params = kDesktopParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .body_max_line_count = 10,
    .attachments = false,
};

Result<GLib> parse_glib_url(const ParsedUrl& url) {
  auto fields = parse_dbus_fields(glib_details, url);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return GLib(std::move(*fields));
}

Result<std::unique_ptr<NotifyService>> construct_glib(const ParsedUrl& url) {
  auto service = parse_glib_url(url);
  if (!service) return std::unexpected(std::move(service.error()));
  return std::make_unique<GLib>(std::move(*service));
}

std::string GLib::debug() const { return debug_as("GLib"); }

}  // namespace tidewing::services
