/*
 * Builds D7 Networks requests from a d7sms URL: the parser recovers the token, collects the
 * numbers and reads the options, and build_plan wraps them in a JSON body with shared settings and
 * one message. That message lists its recipients, so a batch grows the recipient list and not the
 * number of messages. The token is required, while a missing sender is simply left out of the
 * request.
 */
#include "services/sms/d7networks.hpp"

#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/target_list.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace d7networks {

constexpr std::string_view kSchemes[] = {"d7sms"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}@{targets}"};
constexpr std::array<ArgSpec, 3> kTokens = {{
    kTargetPhoneToken,
    kTargetsToken,
    {.key = "token",
     .name = "API Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
}};
constexpr std::string_view kFromAlias[] = {"from"};
// The array length is written by hand: with more entries than the length the code does not
// compile, and with fewer the rest are filled with empty specs.
constexpr std::array<ArgSpec, 4> kParams = {{
    kBatchParam,
    {.key = "source",
     .name = "Originating Address",
     .type = ArgType::String,
     .aliases = kFromAlias},
    kToTargetsParam,
    {.key = "unicode", .name = "Unicode Characters", .type = ArgType::Bool, .default_value = "no"},
}};

constexpr std::uint16_t kAccepted[] = {201, 200};
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json, .statuses = kAccepted};

}  // namespace d7networks

// Designated initialisers must follow the order in which the struct declares its members, so
// throttle has to stay ahead of id.
constinit const ServiceDetails d7networks_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "d7networks",
    .name = "D7 Networks",
    .schemes = d7networks::kSchemes,
    .service_url = "https://d7networks.com/",
    .constructor = construct_service<D7Networks, parse_d7networks_url>,
    .formats = d7networks::kFormats,
    .templates = d7networks::kTemplates,
    .tokens = d7networks::kTokens,
    .params = d7networks::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<D7Networks> parse_d7networks_url(const ParsedUrl& url) {
  // A token argument takes precedence, and the user and password are then not looked at.
  std::optional<std::string> token = query_value_decoded(url, "token");
  if (!token) {
    // A token holding ":" arrives split into user and password; it is joined again.
    const std::string user = url_user(url);
    // User "ab" with password "cd" gives "ab:cd", a password alone gives ":cd", and a user alone
    // gives "ab". With neither, the token stays unset or empty and is refused below.
    const std::string password = url_password(url);
    if (!user.empty() && !password.empty())
      token = user + ":" + password;
    else if (!password.empty())
      token = ":" + password;
    else if (url.user)
      token = user;
  }
  std::vector<std::string> texts;
  texts.push_back(url_host(url));
  for (auto& item : url_path_items(url)) texts.push_back(std::move(item));
  D7Networks d7;
  d7.batch = arg_flag(d7networks_details, url, "batch");
  d7.unicode = arg_flag(d7networks_details, url, "unicode");
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  const auto source = first_query_decoded(url, {"from", "source"});
  auto checked = non_blank_of(token);
  if (!checked)
    return std::unexpected(
        NotifyError::config(d7networks_details.name, "the D7 Networks token specified is invalid"));
  d7.token = std::move(*checked);
  // A sender of blanks alone counts as none, which keeps an empty originator out of the request.
  if (source && !trim_text(*source).empty()) d7.source = std::string(trim_text(*source));
  d7.targets = phone_target_digits(phone_targets(texts));
  return d7;
}

std::string D7Networks::debug() const {
  DebugStruct out("D7Networks");
  out.field("token", token)
      .field("source", source)
      .field("unicode", unicode)
      .field("batch", batch)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep D7Networks::build_plan(const PreparedMessage& message, const SendContext& context) const {
  GatewayShape shape = d7networks::kShape;
  // A batch size of 0 sets no limit, so all targets share one request; the label then gives a
  // count in place of the numbers.
  shape.batch = batch ? 0 : 1;
  if (batch) shape.label = {.kind = LabelRule::Kind::Count};
  const GatewayCall call{std::string(kD7NetworksApiBase) + "/messages/v1/send",
                         GatewayAuth::bearer(token),
                         {{"Accept", "application/json"}}};
  // These settings are the same for each request, so they are built once. The builder holds them
  // by reference and is usable only while this call's locals exist.
  nlohmann::json globals = {{"channel", "sms"}};
  if (source) globals["originator"] = *source;
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    // The nested braces matter: json::array() with one braced object yields a list holding a
    // single message, and the copied group becomes its list of recipient strings.
    payload.json = {
        {"message_globals", globals},
        {"messages", nlohmann::json::array({{{"content", std::string(BODY_TEXT_PLACEHOLDER)},
                                             {"data_coding", unicode ? "unicode" : "auto"},
                                             {"recipients", std::vector<std::string>(
                                                                batch.begin(), batch.end())}}})}};
    return payload;
  };
  return gateway_plan(d7networks_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
