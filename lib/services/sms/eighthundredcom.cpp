/*
 * Sends one message per target from an eight00com URL, as JSON when the notification has no
 * attachments and as a multipart form when it has some. The parser checks the token and then has
 * phone_from_to work out the sender and the targets. build_plan picks the body form once, before
 * any request is built, and the shape, the headers and the payload builder must all follow that
 * same choice.
 */
#include "services/sms/eighthundredcom.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace eighthundredcom {

// The provider's brand name, written as its domain writes it.
constexpr std::string_view kBrand = "800.com";

// A URL scheme has to begin with a letter, so the digits of the brand name cannot lead here.
constexpr std::string_view kSchemes[] = {"eight00com"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{token}@{from_phone}",
    "{schema}://{token}@{from_phone}/{targets}",
};
constexpr std::array<ArgSpec, 4> kTokens = {{
    kFromPhoneToken,
    kTargetPhoneToken,
    kOptionalTargetsToken,
    {.key = "token",
     .name = "API Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
}};
constexpr std::array<ArgSpec, 3> kParams = {{
    {.key = "from", .name = "From Phone No", .type = ArgType::String},
    kToTargetsParam,
    kTokenSetsToken,
}};

constexpr std::uint16_t kAccepted[] = {200};
constexpr GatewayShape kShape = {
    .body = GatewayShape::Body::Json, .statuses = kAccepted, .no_target = NoTargetError::Config};

}  // namespace eighthundredcom

constinit const ServiceDetails eighthundredcom_details = {
    .id = "eighthundredcom",
    .name = eighthundredcom::kBrand,
    .schemes = eighthundredcom::kSchemes,
    .service_url = "https://www.800.com/",
    .constructor = construct_service<Eight00com, parse_eighthundredcom_url>,
    .formats = eighthundredcom::kFormats,
    .templates = eighthundredcom::kTemplates,
    .tokens = eighthundredcom::kTokens,
    .params = eighthundredcom::kParams,
    .title_maxlen = 0,
    .body_maxlen = 600,
    .attachments = true,
};

Result<Eight00com> parse_eighthundredcom_url(const ParsedUrl& url) {
  // The token argument wins over the user part. Whichever is chosen must hold more than blanks, or
  // the URL is refused before the phone numbers are looked at.
  const std::string token = query_value_decoded(url, "token").value_or(url_user(url));
  auto checked = non_blank(token);
  if (!checked)
    return std::unexpected(config_error(
        eighthundredcom_details,
        fmt::format("a {} Personal Access Token must be specified", eighthundredcom::kBrand)));
  auto phones = phone_from_to(url);
  if (!phones)
    return std::unexpected(config_error(
        eighthundredcom_details,
        fmt::format("the {} from phone number specified is invalid", eighthundredcom::kBrand)));
  Eight00com service;
  service.token = std::move(*checked);
  service.source = std::move(phones->sender);
  service.targets = std::move(phones->targets);
  return service;
}

std::string Eight00com::debug() const {
  DebugStruct out("Eight00com");
  out.field("token", token).field("source", source).raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Eight00com::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const bool media = !message.attachments.empty();
  // The shared shape is constant, so a copy is changed to suit this message.
  GatewayShape shape = eighthundredcom::kShape;
  GatewayCall call{std::string(kEight00comApiBase) + "/message", GatewayAuth::bearer(token), {}};
  // The JSON content type is set only without attachments. A multipart request needs a content
  // type that names its boundary, and a fixed JSON header would contradict the body.
  if (media)
    shape.body = GatewayShape::Body::Multipart;
  else
    call.after_auth = {{"Content-Type", "application/json"}};
  const std::string sender = "+" + source;
  // Each call builds a complete payload for one recipient, taken from the front of the group, so
  // groups must hold one number. Sender and recipient are kept as digits and get their "+" here.
  const auto build = [&](std::span<const std::string> batch) {
    const std::string recipient = "+" + batch.front();
    GatewayPayload payload;
    if (!media) {
      payload.json = {{"message", std::string(BODY_TEXT_PLACEHOLDER)},
                      {"recipient", recipient},
                      {"sender", sender}};
      return payload;
    }
    MultipartForm form;
    // The boundary separates the parts and must not occur inside them, hence random text for each
    // form. context.env is dereferenced here, so it must be set whenever there are attachments.
    form.boundary = context.env->random_text(16);
    // add_form_part takes the form and hands it back, so the result must be assigned each time.
    // Text fields pass no file name and no media type.
    form = add_form_part(std::move(form), "sender", std::nullopt, std::nullopt, sender);
    form = add_form_part(std::move(form), "recipient", std::nullopt, std::nullopt, recipient);
    form = add_form_part(std::move(form), "message", std::nullopt, std::nullopt, message.body);
    // The attachments share one field name and add a part each: two targets and three attachments
    // give two requests of six parts.
    for (const auto& attachment : message.attachments)
      form = add_form_part(std::move(form), "media[]", attachment.name, attachment.mime,
                           attachment.data);
    payload.form = std::move(form);
    return payload;
  };
  return gateway_plan(eighthundredcom_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
