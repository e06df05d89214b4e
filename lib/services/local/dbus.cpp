/*
 * Reads a URL into the fields of a desktop notification and, for a message, fills a
 * DesktopNotification that plan_desktop_notification turns into the steps to run. Parsing takes
 * the service details as an argument and debug_as takes the type name, so a kind with the same
 * fields can reuse both under its own name. The environment in the send context serves both the
 * image lookup and the planning.
 */
#include "services/local/dbus.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/prepared.hpp"

namespace tidewing::services {

namespace dbus {

constexpr std::string_view kSchemes[] = {"qt", "kde", "dbus"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://"};

}  // namespace dbus

constinit const ServiceDetails dbus_details = {
    .id = "dbus",
    .name = "DBus Notification",
    .schemes = dbus::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<DBus, parse_dbus_url>,
    .formats = dbus::kFormats,
    .templates = dbus::kTemplates,
    .params = kDesktopParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .body_max_line_count = 10,
};

// The position is the one field whose failure is passed on here; the error ends parsing before the
// image flag is read.
Result<DBus> parse_dbus_fields(const ServiceDetails& details, const ParsedUrl& url) {
  DBus out;
  out.urgency = parse_dbus_urgency(url);
  auto xy = parse_dbus_xy(url, details);
  if (!xy) return std::unexpected(std::move(xy.error()));
  out.xy = *xy;
  out.include_image = arg_flag_or_false(details, url, "image");
  return out;
}

Result<DBus> parse_dbus_url(const ParsedUrl& url) { return parse_dbus_fields(dbus_details, url); }

std::string DBus::debug_as(std::string_view name) const {
  DebugStruct out(name);
  out.field("urgency", std::int64_t{urgency});
  out.raw("xy", xy ? fmt::format("Some(({}, {}))", xy->first, xy->second) : "None");
  out.field("include_image", include_image);
  return out.finish();
}

std::string DBus::debug() const { return debug_as("DBus"); }

PlanStep DBus::build_plan(const PreparedMessage& message, const SendContext& context) const {
  DesktopNotification request;
  if (include_image) {
    request.image = resolve_asset_image(context.asset, message.notify_type, "svg", *context.env);
  }
  request.app_name = context.asset.app_id;
  if (!message.title.empty()) {
    request.summary = message.title;
    request.body = message.body;
  } else {
    // Without a title the body moves up into the summary and request.body stays unset, so the text
    // is not shown twice.
    request.summary = message.body;
  }
  request.xy = xy;
  request.expire_timeout = 13000;
  request.urgency = urgency;
  return plan_desktop_notification(std::move(request), *context.env);
}

}  // namespace tidewing::services
