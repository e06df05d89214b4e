/*
 * Turns a clickatell URL into a Clickatell object, and that object into GET requests whose query
 * carries the key, the optional sender, the text and one number. clickatell_details binds the
 * parser as the constructor; the parser fills the fields, and build_plan later reads them to give
 * gateway_plan an address and a payload builder. The host position holds the key here, so numbers
 * come from the path and from to_targets.
 */
#include "services/sms/clickatell.hpp"

#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace clickatell {

constexpr std::string_view kSchemes[] = {"clickatell"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{apikey}/{targets}",
    "{schema}://{source}@{apikey}/{targets}",
};
constexpr std::array<ArgSpec, 4> kTokens = {{
    {.key = "apikey",
     .name = "API Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "source",
     .name = "From Phone No",
     .type = ArgType::String,
     .pattern = R"(^[0-9\s)(+-]+$)"},
    kTargetPhoneToken,
    kTargetsToken,
}};
constexpr std::array<ArgSpec, 2> kParams = {{
    kFromSetsSource,
    kToTargetsParam,
}};

// In HTTP, 202 means that a request was taken in but not yet carried out, so a message that is
// merely queued counts as sent.
constexpr std::uint16_t kAccepted[] = {200, 202};
constexpr GatewayShape kShape = {
    .method = HttpMethod::Get, .body = GatewayShape::Body::Query, .statuses = kAccepted};

}  // namespace clickatell

constinit const ServiceDetails clickatell_details = {
    .id = "clickatell",
    .name = "Clickatell",
    .schemes = clickatell::kSchemes,
    .service_url = "https://www.clickatell.com/",
    .constructor = construct_service<Clickatell, parse_clickatell_url>,
    .formats = clickatell::kFormats,
    .templates = clickatell::kTemplates,
    .tokens = clickatell::kTokens,
    .params = clickatell::kParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

// A from argument replaces a sender given in the user part. The key is checked before the sender,
// so a URL with both wrong reports the key. An absent or empty sender leaves source unset, while a
// non-empty one that fails the phone check refuses the whole URL.
Result<Clickatell> parse_clickatell_url(const ParsedUrl& url) {
  std::vector<std::string> texts = url_path_items(url);
  const std::string apikey = url_host(url);
  std::optional<std::string> sender;
  if (url.user && !url.user->empty()) sender = url_user(url);
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  if (auto value = arg_decoded(clickatell_details, url, "from")) sender = std::move(*value);
  auto checked_key = non_blank(apikey);
  if (!checked_key)
    return std::unexpected(
        config_error(clickatell_details, "an invalid Clickatell API Token was specified"));
  Clickatell clickatell;
  if (sender && !sender->empty()) {
    const auto number = phone_number_check(*sender, 10);
    if (!number)
      return std::unexpected(
          config_error(clickatell_details, "the Account (From) Phone # specified is invalid"));
    clickatell.source = number->number;
  }
  clickatell.apikey = std::move(*checked_key);
  clickatell.targets = phone_target_digits(phone_targets_core(texts, true));
  return clickatell;
}

std::string Clickatell::debug() const {
  DebugStruct out("Clickatell");
  out.field("apikey", apikey).field("source", source).raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Clickatell::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const GatewayCall call{std::string(kClickatellApiBase) + "/messages/http/send",
                         GatewayAuth::none(),
                         {{"Accept", "application/json"}, {"Content-Type", "application/json"}}};
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    // The key travels as a query pair, which is why the call uses GatewayAuth::none() and the
    // secret has to be exposed here.
    payload.pairs.emplace_back("apiKey", apikey.expose());
    if (source) payload.pairs.emplace_back("from", *source);
    payload.pairs.emplace_back("content", message.body);
    // Just the first number of the group is sent, so this builder relies on groups of one.
    payload.pairs.emplace_back("to", batch.front());
    return payload;
  };
  return gateway_plan(clickatell_details, clickatell::kShape, call, targets, build, message,
                      context);
}

}  // namespace tidewing::services
