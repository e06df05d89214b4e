/*
 * Shows a message on a Dot device by posting JSON to its text or image endpoint. The parser is
 * lenient: it stores what it finds, and a missing key or device id is reported only when a plan is
 * built. In image mode the plan is a single image request. In text mode it has a text request, an
 * image request or both, depending on what the message and the URL offer. Small helpers share the
 * headers and leave unset options out of the JSON.
 */
#include "services/home/dot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace dot {

constexpr std::string_view kSchemes[] = {"dot"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}@{device_id}/"};
constexpr std::string_view kKernels[] = {"THRESHOLD",           "ATKINSON",      "BURKES",
                                         "FLOYD_STEINBERG",     "SIERRA2",       "STUCKI",
                                         "JARVIS_JUDICE_NINKE", "DIFFUSION_ROW", "DIFFUSION_COLUMN",
                                         "DIFFUSION_2D"};
constexpr std::string_view kDitherTypes[] = {"DIFFUSION", "ORDERED", "NONE"};
constexpr std::string_view kModes[] = {"text", "image"};
constexpr ArgSpec kTokens[] = {
    kApikeyToken,
    {.key = "device_id", .name = "Device Serial Number", .type = ArgType::String, .required = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "border",
     .name = "Border",
     .type = ArgType::Int,
     .default_value = "0",
     .min = 0,
     .max = 1},
    {.key = "dither_kernel",
     .name = "Dither Kernel",
     .type = ArgType::Choice,
     .default_value = "FLOYD_STEINBERG",
     .values = kKernels},
    {.key = "dither_type",
     .name = "Dither Type",
     .type = ArgType::Choice,
     .default_value = "DIFFUSION",
     .values = kDitherTypes},
    {.key = "icon", .name = "Icon Base64 (Text API)", .type = ArgType::String},
    {.key = "image", .name = "Image Base64 (Image API)", .type = ArgType::String},
    {.key = "link", .name = "Link", .type = ArgType::String},
    {.key = "mode",
     .name = "API Mode",
     .type = ArgType::Choice,
     .default_value = "text",
     .values = kModes},
    {.key = "refresh", .name = "Refresh Now", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "signature", .name = "Text Signature", .type = ArgType::String},
    {.key = "task_key", .name = "Task Key", .type = ArgType::String},
};

// The value trimmed, then percent-decoded; none when absent or empty.
std::optional<std::string> trimmed_decoded(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw) return std::nullopt;
  // Trimming comes before decoding, so literal blanks at the ends are dropped while encoded ones
  // stay: a value of "%20" gives one blank and counts as present.
  const std::string_view trimmed = trim_text(*raw);
  if (trimmed.empty()) return std::nullopt;
  std::string decoded = percent_decode(trimmed);
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

// Dereferences the API key unchecked, so callers must make sure it is set; build_plan does so
// before its first request.
OutgoingRequest dot_request(const Dot& dot, const std::string& url, const nlohmann::json& body,
                            const SendContext& context) {
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  request = append_header(std::move(request), "Authorization", "Bearer " + dot.apikey->expose());
  request = append_header(std::move(request), "User-Agent", context.asset.app_id);
  return json_value_body(std::move(request), body);
}

// Keeps unset and empty options out of the JSON altogether, instead of sending null or an empty
// string.
void put_optional(nlohmann::json& body, std::string_view key,
                  const std::optional<std::string>& value) {
  if (value && !value->empty()) body[std::string(key)] = *value;
}

}  // namespace dot

constinit const ServiceDetails dot_details = {
    .id = "dot",
    .name = "Dot.",
    .schemes = dot::kSchemes,
    .service_url = "https://dot.mindreset.tech/",
    .constructor = construct_service<Dot, parse_dot_url>,
    .formats = dot::kFormats,
    .templates = dot::kTemplates,
    .tokens = dot::kTokens,
    .params = dot::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

// Apart from the host and port check nothing here fails the URL.
Result<Dot> parse_dot_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, dot_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  Dot dot;
  std::string mode;
  if (const auto raw = query_value(url, "mode"); raw && !trim_text(*raw).empty()) {
    mode = trim_text(*raw);
  } else if (const auto items = split_items(url.fullpath.value_or("")); !items.empty()) {
    mode = items.front();
  }
  // Compared exactly: any other text, also "IMAGE" or no mode at all, means text mode.
  dot.image_mode = mode == "image";
  if (url.user && !url.user->empty()) {
    std::string key = percent_decode(*url.user);
    // An empty key is not stored, so the presence test in build_plan is enough to catch it.
    if (!key.empty()) dot.apikey = Secret(std::move(key));
  }
  if (std::string id = percent_decode(url.host); !id.empty()) dot.device_id = std::move(id);
  // Without the argument refresh_now keeps the member's own default.
  if (const auto raw = query_value(url, "refresh"))
    dot.refresh_now = text_to_bool(trim_text(*raw), false);
  dot.signature = dot::trimmed_decoded(url, "signature");
  dot.icon = dot::trimmed_decoded(url, "icon");
  dot.link = dot::trimmed_decoded(url, "link");
  dot.dither_type = dot::trimmed_decoded(url, "dither_type");
  dot.dither_kernel = dot::trimmed_decoded(url, "dither_kernel");
  dot.image_data = dot::trimmed_decoded(url, "image");
  dot.task_key = dot::trimmed_decoded(url, "task_key");
  dot.border = arg_int_raw(dot_details, url, "border");
  return dot;
}

std::string Dot::debug() const {
  DebugStruct out("Dot");
  out.raw("apikey", debug_optional(apikey))
      .field("device_id", device_id)
      .field("image_mode", image_mode)
      .field("refresh_now", refresh_now)
      .field("signature", signature)
      .field("icon", icon)
      .field("image_data", image_data)
      .field("link", link)
      .raw("border", debug_optional(border))
      .field("dither_type", dither_type)
      .field("dither_kernel", dither_kernel)
      .field("task_key", task_key);
  return out.finish();
}

PlanStep Dot::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Both are needed: the id is part of the address and the key part of the Authorization header.
  if (!apikey || !device_id)
    return PlanStep::failed(NotifyError::service("no Dot API key or device id was specified"));
  const std::string base =
      fmt::format("https://{}/api/authV2/open/device/{}", kDotApiHost, *device_id);
  // Image data from the URL wins over attachments. Otherwise the first attachment is used whatever
  // its type, and further ones are ignored.
  std::optional<std::string> image = image_data;
  if (!image && !message.attachments.empty())
    image = base64_encode(message.attachments.front().bytes());

  // Static, so the array stays valid after this call returns and the lambda can use it without a
  // capture.
  static constexpr std::uint16_t kAccepted[] = {200};
  // Captures by reference and dereferences image, so it may be called only within this call and
  // only after has_image was found true.
  const auto image_step = [&] {
    nlohmann::json body = {{"image", *image}, {"refreshNow", refresh_now}};
    // Tests for presence and not for the value, so a border of 0 is still sent.
    if (border) body["border"] = *border;
    dot::put_optional(body, "ditherKernel", dither_kernel);
    dot::put_optional(body, "ditherType", dither_type);
    dot::put_optional(body, "link", link);
    dot::put_optional(body, "taskKey", task_key);
    return PlanStep::request(
        expect_status(dot::dot_request(*this, base + "/image", body, context), kAccepted));
  };
  // An attachment without bytes encodes to an empty string and therefore counts as no image.
  const bool has_image = image && !image->empty();
  // Image mode ignores title and body: it sends the one image or fails, even if there is text to
  // show.
  if (image_mode) {
    if (!has_image)
      return PlanStep::failed(
          NotifyError::service("image mode selected but no image data was provided"));
    return image_step();
  }
  // A title alone or a body alone is enough for a text request, and an empty one of the two is
  // left out of its JSON.
  const bool has_text = !message.title.empty() || !message.body.empty();
  if (!has_text && !has_image)
    return PlanStep::failed(NotifyError::service("nothing to send to the Dot device"));
  std::vector<PlanStep> steps;
  if (has_text) {
    nlohmann::json body = {{"refreshNow", refresh_now}};
    if (!message.body.empty()) body["message"] = message.body;
    if (!message.title.empty()) body["title"] = message.title;
    dot::put_optional(body, "icon", icon);
    dot::put_optional(body, "link", link);
    dot::put_optional(body, "signature", signature);
    dot::put_optional(body, "taskKey", task_key);
    steps.push_back(PlanStep::request(
        expect_status(dot::dot_request(*this, base + "/text", body, context), kAccepted)));
  }
  // Text comes first and the image second when both exist. For example, a body with one non-empty
  // attachment gives two requests, each with the same refreshNow, link and taskKey.
  if (has_image) steps.push_back(image_step());
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
