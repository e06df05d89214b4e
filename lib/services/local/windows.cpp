/*
 * Accepts Windows notification URLs and answers each delivery with an "unsupported" failure.
 * Parsing settles on a usable duration instead of refusing a bad one, and the parsed values are
 * then seen in the debug output.
 */
#include "services/local/windows.hpp"

#include <cstdlib>

#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"

namespace tidewing::services {

namespace windows {

constexpr std::string_view kSchemes[] = {"windows"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://"};

constexpr ArgSpec kParams[] = {
    {.key = "duration", .name = "Duration", .type = ArgType::Int, .default_value = "12", .min = 1},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
};

}  // namespace windows

constinit const ServiceDetails windows_details = {
    .id = "windows",
    .name = "Windows Notification",
    .schemes = windows::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Windows, parse_windows_url>,
    .formats = windows::kFormats,
    .templates = windows::kTemplates,
    .params = windows::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .body_max_line_count = 2,
};

Result<Windows> parse_windows_url(const ParsedUrl& url) {
  Windows out;
  // A duration of 30 is kept, while an absent value, 0 or a negative number falls through to the
  // default.
  const auto given = arg_int_raw(windows_details, url, "duration");
  if (given && *given > 0) {
    out.duration = *given;
  } else {
    // The default comes from the parameter table, where it is the text "12", and so has to be
    // converted; should it not be an integer, the duration becomes 0.
    out.duration = std::llabs(text_to_int(arg_default(windows_details, "duration")).value_or(0));
  }
  out.include_image = arg_flag_or_false(windows_details, url, "image");
  return out;
}

std::string Windows::debug() const {
  DebugStruct out("Windows");
  out.field("duration", duration);
  out.field("include_image", include_image);
  return out.finish();
}

// Neither the message nor the settings are looked at; the failure is the same for each call.
PlanStep Windows::build_plan(const PreparedMessage&, const SendContext&) const {
  return PlanStep::failed(
      NotifyError::unsupported("Windows notifications are only available on Windows"));
}

}  // namespace tidewing::services
