/*
 * Turns an Octopush URL into a checked service and a message into one or more campaign requests.
 * The parser has to sort out which URL part is the sender, the login, the key or a number, because
 * the login is an e-mail address spread over the URL's user and host parts. It then normalizes the
 * type and purpose to the exact words sent. The plan builder supplies the headers, the batch size
 * and a function that makes the JSON for one group of targets, and gateway_plan drives the rest.
 */
#include "services/sms/octopush.hpp"

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace octopush {

constexpr std::string_view kSchemes[] = {"octopush"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{api_login}/{api_key}/{targets}",
    "{schema}://{sender}:{api_login}/{api_key}/{targets}",
};
constexpr std::array<ArgSpec, 5> kTokens = {{
    {.key = "api_key",
     .name = "API Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "api_login",
     .name = "API Login",
     .type = ArgType::Email,
     .required = true,
     .secret = true},
    {.key = "sender", .name = "Sender", .type = ArgType::String},
    kTargetPhoneToken,
    kOptionalTargetsToken,
}};
constexpr std::string_view kPurposes[] = {"alert", "wholesale"};
constexpr std::string_view kTypes[] = {"sms_premium", "sms_low_cost"};
// These let the "key" and "login" parameters stand in for the URL tokens of the same meaning; the
// parser prefers them over the path and the user part.
constexpr std::string_view kSetsKey[] = {"api_key"};
constexpr std::string_view kSetsLogin[] = {"api_login"};
constexpr std::array<ArgSpec, 7> kParams = {{
    kBatchParam,
    {.key = "key", .type = ArgType::String, .sets = kSetsKey},
    {.key = "login", .type = ArgType::String, .sets = kSetsLogin},
    {.key = "purpose",
     .name = "Purpose",
     .type = ArgType::Choice,
     .default_value = "alert",
     .values = kPurposes},
    {.key = "replies", .name = "Accept Replies", .type = ArgType::Bool, .default_value = "no"},
    kToTargetsParam,
    {.key = "type",
     .name = "Type",
     .type = ArgType::Choice,
     .default_value = "sms_premium",
     .values = kTypes},
}};

// Maps the start of a user's text to the type name that the request carries.
struct TypeAbbreviation {
  std::string_view prefix;
  std::string_view type;
};
// No prefix here begins another one, so the order of rows does not matter. A shorter entry such as
// "sms" would break that, as it would match both types.
constexpr TypeAbbreviation kTypeTable[] = {
    {"p", "sms_premium"},     {"sms_p", "sms_premium"}, {"smsp", "sms_premium"},
    {"+", "sms_premium"},     {"l", "sms_low_cost"},    {"sms_l", "sms_low_cost"},
    {"smsl", "sms_low_cost"}, {"-", "sms_low_cost"},
};

constexpr std::uint16_t kAccepted[] = {201};
// 201 is the one status listed as accepted. The batch size is left out because it depends on the
// service and is set in build_plan.
constexpr GatewayShape kShape = {
    .body = GatewayShape::Body::Json, .label = {.separator = ", "}, .statuses = kAccepted};

}  // namespace octopush

constinit const ServiceDetails octopush_details = {
    .id = "octopush",
    .name = "Octopush",
    .schemes = octopush::kSchemes,
    .service_url = "https://octopush.com/",
    .constructor = construct_service<Octopush, parse_octopush_url>,
    .formats = octopush::kFormats,
    .templates = octopush::kTemplates,
    .tokens = octopush::kTokens,
    .params = octopush::kParams,
    .title_maxlen = 0,
    .body_maxlen = 1224,
};

// The text must start with a row's prefix, ignoring case and outer blanks: "Premium" matches "p"
// and gives sms_premium, "low" matches "l" and gives sms_low_cost. Empty text or a bare "sms"
// matches no row. The returned view points into the static table, so it outlives the argument.
std::optional<std::string_view> octopush_type(std::string_view text) {
  const std::string lowered = utf8::to_ascii_lower(trim_text(text));
  for (const auto& row : octopush::kTypeTable)
    if (lowered.starts_with(row.prefix)) return row.type;
  return std::nullopt;
}

// Gathers the raw values first and validates them afterwards, in the order login, key, type,
// purpose, sender; the first bad one is the error reported.
Result<Octopush> parse_octopush_url(const ParsedUrl& url) {
  std::vector<std::string> items = url_path_items(url);
  std::optional<std::string> key = arg_decoded(octopush_details, url, "key");
  // Must run before the "to" numbers are added, or with an empty path the first of them would be
  // taken as the key. When "key" is given as a parameter, the first path item stays in the list as
  // a target.
  if (!key) key = take_front(items);
  for (auto& number : to_targets(url)) items.push_back(std::move(number));
  const std::string user = url_user(url);
  const std::string password = url_password(url);
  std::optional<std::string> login = arg_decoded(octopush_details, url, "login");
  // The login's local part is the password if there is one, otherwise the user. With user "Acme"
  // and password "joe" the login is "joe", "@" and the host; with user "joe" alone it is the same.
  if (!login && (!user.empty() || !password.empty()))
    login = (password.empty() ? user : password) + "@" + url_host(url);
  Octopush octopush;
  octopush.batch = arg_flag(octopush_details, url, "batch");
  octopush.replies = arg_flag(octopush_details, url, "replies");
  const std::string type_text = arg_text(octopush_details, url, "type");
  const std::string purpose_text = arg_text(octopush_details, url, "purpose");
  std::optional<std::string> sender = query_value_decoded(url, "sender");
  // With both parts present the user is not needed for the login, so it names the sender, unless
  // the "sender" parameter is given.
  if (!sender && !user.empty() && !password.empty()) sender = user;

  auto checked_login = non_blank_of(login);
  // The e-mail parse serves only as a check; the login is stored as text.
  if (!checked_login || !e_mail_parse(*checked_login))
    return std::unexpected(
        config_error(octopush_details, "an invalid Octopush API Login was specified"));
  auto checked_key = non_blank_of(key);
  if (!checked_key)
    return std::unexpected(
        config_error(octopush_details, "an invalid Octopush API Key was specified"));
  const auto type = octopush_type(type_text);
  if (!type)
    return std::unexpected(
        config_error(octopush_details, "the Octopush type specified is invalid"));
  // Case is ignored, but unlike the type the purpose must be the whole word: "Alert" passes and
  // "al" does not. A blank purpose becomes an empty word and is refused.
  const auto purpose = non_blank(purpose_text);
  const std::string purpose_word = purpose ? utf8::to_ascii_lower(*purpose) : std::string();
  if (purpose_word != "wholesale" && purpose_word != "alert")
    return std::unexpected(
        config_error(octopush_details, "the Octopush purpose specified is invalid"));
  // An empty sender counts as not given and leaves the member unset, while one made only of blanks
  // is an error.
  if (sender && !sender->empty()) {
    auto checked_sender = non_blank(*sender);
    if (!checked_sender)
      return std::unexpected(
          config_error(octopush_details, "an invalid Octopush sender was specified"));
    octopush.sender = std::move(*checked_sender);
  }
  octopush.api_login = std::move(*checked_login);
  octopush.api_key = std::move(*checked_key);
  octopush.mtype = *type;
  octopush.purpose = purpose_word;
  // Having no usable number is not an error while parsing.
  octopush.targets = phone_target_digits(phone_targets(items));
  return octopush;
}

std::string Octopush::debug() const {
  DebugStruct out("Octopush");
  out.field("api_login", api_login)
      .field("api_key", api_key)
      .field("batch", batch)
      .field("replies", replies)
      .field("mtype", mtype)
      .field("purpose", purpose)
      .field("sender", sender)
      .raw("targets", debug_list(targets));
  return out.finish();
}

// Prepares what all requests share once, then leaves the grouping of targets to gateway_plan.
PlanStep Octopush::build_plan(const PreparedMessage& message, const SendContext& context) const {
  GatewayShape shape = octopush::kShape;
  // Caps the numbers per request: 1200 targets make groups of 500, 500 and 200, or 1200 single
  // requests with batch off. The shape is copied first because the shared one is constant.
  shape.batch = batch ? 500 : 1;
  const GatewayCall call{std::string(kOctopushApiBase) + "/v1/public/sms-campaign/send",
                         GatewayAuth::none(),
                         {{"Accept", "application/json"},
                          {"Content-Type", "application/json; charset=utf-8"},
                          {"api-key", api_key.expose()},
                          {"api-login", api_login.expose()},
                          {"cache-control", "no-cache"}}};
  // The application id is the sender when the URL names none.
  const std::string from = sender.value_or(context.asset.app_id);
  // The parameter hides the member named batch, so here it means the current group of numbers. The
  // function may run once per group, so it copies the shared values and does not move them. It
  // captures locals by reference and must not be called after build_plan returns.
  const auto build = [&](std::span<const std::string> batch) {
    nlohmann::json recipients = nlohmann::json::array();
    for (const auto& number : batch) recipients.push_back({{"phone_number", number}});
    GatewayPayload payload;
    payload.json = {{"purpose", purpose}, {"recipients", std::move(recipients)},
                    {"sender", from},     {"text", std::string(BODY_TEXT_PLACEHOLDER)},
                    {"type", mtype},      {"with_replies", replies}};
    return payload;
  };
  return gateway_plan(octopush_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
