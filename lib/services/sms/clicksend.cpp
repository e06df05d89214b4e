/*
 * Reads a clicksend URL into user, password, targets and a batch flag, and turns those into JSON
 * requests with one message object per number. The parser refuses a URL without a user or key, so
 * build_plan can use both for Basic authorisation unchecked. The batch flag does not change the
 * payload's form, just how many numbers gateway_plan hands to the builder at a time.
 */
#include "services/sms/clicksend.hpp"

#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace clicksend {

constexpr std::string_view kSchemes[] = {"clicksend"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{apikey}@{targets}"};
constexpr std::array<ArgSpec, 4> kTokens = {{
    kApikeyToken,
    kTargetPhoneToken,
    kTargetsToken,
    {.key = "user", .name = "User Name", .type = ArgType::String, .required = true},
}};
constexpr std::array<ArgSpec, 3> kParams = {{
    kBatchParam,
    kKeySetsApikey,
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {200};
constexpr GatewayShape kShape = {
    .body = GatewayShape::Body::Json, .label = {.separator = ","}, .statuses = kAccepted};

}  // namespace clicksend

// constinit makes the compiler reject any value here that needs code at start-up, so the table is
// ready before dynamic initialisation begins.
constinit const ServiceDetails clicksend_details = {
    .id = "clicksend",
    .name = "ClickSend",
    .schemes = clicksend::kSchemes,
    .service_url = "https://www.clicksend.com/",
    .constructor = construct_service<ClickSend, parse_clicksend_url>,
    .formats = clicksend::kFormats,
    .templates = clicksend::kTemplates,
    .tokens = clicksend::kTokens,
    .params = clicksend::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<ClickSend> parse_clicksend_url(const ParsedUrl& url) {
  // The host is a target too, since the key sits in the password position. Numbers are gathered in
  // the order host, path, then to_targets.
  std::vector<std::string> texts;
  texts.push_back(url_host(url));
  for (auto& item : url_path_items(url)) texts.push_back(std::move(item));
  ClickSend clicksend;
  clicksend.batch = arg_flag_or_false(clicksend_details, url, "batch");
  // A key argument wins over the password. If it decodes to an empty text, the URL is refused
  // below and the password is not tried.
  std::optional<std::string> key;
  // The key argument is decoded once more, as the service has always read it.
  if (auto value = arg_decoded(clicksend_details, url, "key"))
    key = percent_decode(*value);
  else if (url.password)
    key = url_password(url);
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  clicksend.user = url_user(url);
  if (clicksend.user.empty() || !key || key->empty())
    return std::unexpected(
        NotifyError::config(clicksend_details.name, "a ClickSend user/pass was not provided"));
  clicksend.password = std::move(*key);
  clicksend.targets = phone_target_digits(phone_targets(texts));
  return clicksend;
}

std::string ClickSend::debug() const {
  DebugStruct out("ClickSend");
  out.field("user", user)
      .field("password", password)
      .raw("targets", debug_list(targets))
      .field("batch", batch);
  return out.finish();
}

PlanStep ClickSend::build_plan(const PreparedMessage& message, const SendContext& context) const {
  GatewayShape shape = clicksend::kShape;
  // In batch mode 2500 targets make three requests, of 1000, 1000 and 500 messages.
  shape.batch = batch ? 1000 : 1;
  const GatewayCall call{std::string(kClickSendApiBase) + "/v3/sms/send",
                         GatewayAuth::basic(user, password),
                         {{"Content-Type", "application/json; charset=utf-8"}}};
  // Inside the builder, batch is the group of numbers and hides the member flag of the same name.
  // Targets are stored as bare digits, so the "+" is put back here: 15550100 is sent as +15550100.
  const auto build = [&](std::span<const std::string> batch) {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& number : batch)
      messages.push_back(
          {{"body", std::string(BODY_TEXT_PLACEHOLDER)}, {"source", "php"}, {"to", "+" + number}});
    GatewayPayload payload;
    payload.json = {{"messages", std::move(messages)}};
    return payload;
  };
  return gateway_plan(clicksend_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
