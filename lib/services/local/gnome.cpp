/*
 * Sends Gnome notifications through the shared desktop planner. parse_gnome_url reads the urgency
 * and the image flag, and build_plan combines them with the message and the asset settings into a
 * DesktopNotification.
 */
#include "services/local/gnome.hpp"

#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/prepared.hpp"

namespace tidewing::services {

namespace gnome {

constexpr std::string_view kSchemes[] = {"gnome"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://"};

}  // namespace gnome

constinit const ServiceDetails gnome_details = {
    .id = "gnome",
    .name = "Gnome Notification",
    .schemes = gnome::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Gnome, parse_gnome_url>,
    .formats = gnome::kFormats,
    .templates = gnome::kTemplates,
    .params = kDesktopParamsNoPosition,
    .title_maxlen = 0,
    .body_maxlen = 32768,
    .body_max_line_count = 10,
};

// No x or y is read, in line with the parameter list that leaves them out, and no branch here
// returns an error.
Result<Gnome> parse_gnome_url(const ParsedUrl& url) {
  Gnome out;
  out.urgency = parse_dbus_urgency(url);
  out.include_image = arg_flag_or_false(gnome_details, url, "image");
  return out;
}

std::string Gnome::debug() const {
  DebugStruct out("Gnome");
  out.field("urgency", std::int64_t{urgency});
  out.field("include_image", include_image);
  return out.finish();
}

PlanStep Gnome::build_plan(const PreparedMessage& message, const SendContext& context) const {
  DesktopNotification request;
  if (include_image) {
    // The icon is looked up as "svg" for the message's type; without the flag, the request carries
    // no image and no icon step runs.
    request.image = resolve_asset_image(context.asset, message.notify_type, "svg", *context.env);
  }
  request.app_name = context.asset.app_id;
  // The text goes into the summary, and the request's body stays empty.
  request.summary = message.body;
  // In the Notify call, -1 leaves the expiry time to the notification server.
  request.expire_timeout = -1;
  request.urgency = urgency;
  return plan_desktop_notification(std::move(request), *context.env);
}

}  // namespace tidewing::services
