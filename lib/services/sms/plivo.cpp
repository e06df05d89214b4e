#include "services/sms/plivo.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace plivo {

constexpr std::string_view kSchemes[] = {"plivo"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{auth_id}@{token}/{source}",
    "{schema}://{auth_id}@{token}/{source}/{targets}",
};
// The Auth ID and token are credentials: marked secret, so that a listed URL shows "***" for the
// token in its host.
constexpr std::array<ArgSpec, 5> kTokens = {{
    {.key = "auth_id",
     .name = "Auth ID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]{20,30}$"},
    source_phone_token(true),
    kTargetPhoneToken,
    kOptionalTargetsToken,
    {.key = "token",
     .name = "Auth Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]{30,50}$"},
}};
constexpr std::string_view kSetsAuthId[] = {"auth_id"};
constexpr std::array<ArgSpec, 5> kParams = {{
    kBatchParam,
    kFromSetsSource,
    {.key = "id", .type = ArgType::String, .sets = kSetsAuthId},
    kToTargetsParam,
    kTokenSetsToken,
}};

constexpr std::uint16_t kAccepted[] = {200, 201, 202};
constexpr GatewayShape kShape = {
    .body = GatewayShape::Body::Json, .label = {.separator = "<"}, .statuses = kAccepted};

}  // namespace plivo

constinit const ServiceDetails plivo_details = {
    .id = "plivo",
    .name = "Plivo",
    .schemes = plivo::kSchemes,
    .service_url = "https://www.plivo.com/",
    .constructor = construct_service<Plivo, parse_plivo_url>,
    .formats = plivo::kFormats,
    .templates = plivo::kTemplates,
    .tokens = plivo::kTokens,
    .params = plivo::kParams,
    .title_maxlen = 0,
    .body_maxlen = 140,
};

Result<Plivo> parse_plivo_url(const ParsedUrl& url) {
  std::string auth_id = arg_decoded(plivo_details, url, "id").value_or(url_user(url));
  std::vector<std::string> items = url_path_items(url);
  std::string token;
  if (auto value = arg_decoded(plivo_details, url, "token")) {
    token = std::move(*value);
    if (!url.host.empty()) items.insert(items.begin(), url_host(url));
  } else {
    token = url_host(url);
  }
  std::optional<std::string> sender = arg_decoded(plivo_details, url, "from");
  // With ?from= the path is left whole, so its first item stays a target instead of becoming the
  // source.
  if (!sender) sender = take_front(items);
  for (auto& number : to_targets(url)) items.push_back(std::move(number));

  Plivo plivo;
  plivo.batch = arg_flag_or_false(plivo_details, url, "batch");
  // The pattern repeats the auth_id entry of kTokens, as the token check below repeats its own, so
  // each pair must change together.
  auto checked_id = regex_check(auth_id, "^[a-z0-9]{20,30}$", "i");
  if (!checked_id)
    return std::unexpected(
        config_error(plivo_details, "the Plivo authentication ID specified is invalid"));
  auto checked_token = regex_check(token, "^[a-z0-9]{30,50}$", "i");
  if (!checked_token)
    return std::unexpected(
        config_error(plivo_details, "the Plivo authentication token specified is invalid"));
  std::optional<PhoneNumber> source;
  if (sender) source = phone_number_check(*sender, 10);
  if (!source)
    return std::unexpected(config_error(plivo_details, "the Plivo source specified is invalid"));
  plivo.auth_id = std::move(*checked_id);
  plivo.token = std::move(*checked_token);
  plivo.source = "+" + source->number;
  // The test is on the items as given, before the phone checks: a URL without items sends to its
  // own source, while items that yield no numbers do not bring that fallback.
  if (items.empty()) {
    plivo.targets.push_back(plivo.source);
  } else {
    for (auto& digits : phone_target_digits(phone_targets(items)))
      plivo.targets.push_back("+" + digits);
  }
  return plivo;
}

std::string Plivo::debug() const {
  DebugStruct out("Plivo");
  out.field("auth_id", auth_id)
      .field("token", token)
      .field("source", source)
      .raw("targets", debug_list(targets))
      .field("batch", batch);
  return out.finish();
}

PlanStep Plivo::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // A copy, because the batch size depends on the instance while kShape is a constant.
  GatewayShape shape = plivo::kShape;
  shape.batch = batch ? 20 : 1;
  const GatewayCall call{fmt::format("{}/v1/Account/{}/Message/", kPlivoApiBase, auth_id.expose()),
                         GatewayAuth::basic(auth_id.expose(), token),
                         {}};
  // Captures by reference, so it is valid only until build_plan returns. The label's "<" separator
  // also forms "dst": two targets give "+15551230001<+15551230002". The text is a placeholder
  // here, and the message itself goes to gateway_plan.
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    payload.json = {{"dst", batch_label(shape.label, batch)},
                    {"src", source},
                    {"text", std::string(BODY_TEXT_PLACEHOLDER)}};
    return payload;
  };
  return gateway_plan(plivo_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
