/*
 * Reads the API key from the host, an optional sender from the user part and targets from the path
 * and query, then plans a POST per target. The key is checked before the sender, so a URL with
 * both wrong reports the key.
 */
#include "services/sms/kavenegar.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace kavenegar {

constexpr std::string_view kSchemes[] = {"kavenegar"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{apikey}/{targets}",
    "{schema}://{source}@{apikey}/{targets}",
};
constexpr std::array<ArgSpec, 4> kTokens = {{
    apikey_token("^[a-z0-9]+$"),
    source_phone_token(false),
    kTargetPhoneToken,
    kTargetsToken,
}};
constexpr std::array<ArgSpec, 2> kParams = {{
    kFromSetsSource,
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {201, 200};
// The pairs filled in by build_plan travel in the query because of this body kind.
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Query, .statuses = kAccepted};

}  // namespace kavenegar

constinit const ServiceDetails kavenegar_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "kavenegar",
    .name = "Kavenegar",
    .schemes = kavenegar::kSchemes,
    .service_url = "https://kavenegar.com/",
    .constructor = construct_service<Kavenegar, parse_kavenegar_url>,
    .formats = kavenegar::kFormats,
    .templates = kavenegar::kTemplates,
    .tokens = kavenegar::kTokens,
    .params = kavenegar::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<Kavenegar> parse_kavenegar_url(const ParsedUrl& url) {
  // The user part gives the sender first, and a from argument read further down replaces it.
  std::optional<std::string> sender;
  if (url.user && !url.user->empty()) sender = url_user(url);
  std::vector<std::string> texts = url_path_items(url);
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  if (auto value = arg_decoded(kavenegar_details, url, "from")) sender = std::move(*value);
  // Upper case passes as well, through the i flag. Since only letters and digits get through, the
  // key can later be put into the request path without escaping.
  auto checked_key = regex_check(url_host(url), "^[a-z0-9]+$", "i");
  if (!checked_key)
    return std::unexpected(
        config_error(kavenegar_details, "an invalid Kavenegar API Key was specified"));
  Kavenegar kavenegar;
  // A missing sender is accepted, but one that is given and is not a phone number fails the whole
  // URL.
  if (sender) {
    const auto number = phone_number_check(*sender, 10);
    if (!number)
      return std::unexpected(
          config_error(kavenegar_details, "the Kavenegar source specified is invalid"));
    // Only the digits of the checked number are kept, not the text as written.
    kavenegar.source = number->number;
  }
  kavenegar.apikey = std::move(*checked_key);
  kavenegar.targets = phone_target_digits(phone_targets(texts));
  return kavenegar;
}

std::string Kavenegar::debug() const {
  DebugStruct out("Kavenegar");
  out.field("apikey", apikey).field("source", source).raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Kavenegar::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const GatewayCall call{fmt::format("{}/v1/{}/sms/send.json", kKavenegarApiBase, apikey.expose()),
                         GatewayAuth::none(),
                         {{"Accept", "application/json"}}};
  // One receptor is written per request, taken from the front of the span, so batches must hold a
  // single target.
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    payload.pairs = {{"receptor", batch.front()}, {"message", message.body}};
    // Without a source the sender pair is left out altogether rather than sent empty.
    if (source) payload.pairs.emplace_back("sender", *source);
    return payload;
  };
  return gateway_plan(kavenegar_details, kavenegar::kShape, call, targets, build, message, context);
}

}  // namespace tidewing::services
