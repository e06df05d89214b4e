/*
 * Turns a service URL into a sender and a list of numbers, then plans a form POST for them through
 * gateway_plan. The native rewrite runs ahead of the parser and only rearranges text, so both URL
 * forms end in the same parser and the same checks. The parser settles the sender before the
 * targets, because a sender that is a phone number becomes the target when the URL names none.
 */
#include "services/sms/fortysixelks.hpp"

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace fortysixelks {

constexpr std::string_view kSchemes[] = {"46elks", "elks"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}:{password}@{from_phone}",
    "{schema}://{user}:{password}@{from_phone}/{targets}",
};
constexpr std::array<ArgSpec, 5> kTokens = {{
    {.key = "from_phone", .name = "From Phone No", .type = ArgType::String, .required = true},
    {.key = "password",
     .name = "API Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_phone", .name = "Target Phone", .type = ArgType::String},
    kOptionalTargetsToken,
    {.key = "user", .name = "API Username", .type = ArgType::String, .required = true},
}};
constexpr std::array<ArgSpec, 2> kParams = {{
    kFromSetsFromPhone,
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {200};
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Form, .statuses = kAccepted};

}  // namespace fortysixelks

// Being constinit, the table is ready before any dynamic initialisation runs, so the arrays it
// points at must stay constant expressions with static storage.
constinit const ServiceDetails fortysixelks_details = {
    .id = "fortysixelks",
    .name = "46elks",
    .schemes = fortysixelks::kSchemes,
    .service_url = "https://46elks.com/",
    .constructor = construct_service<FortySixElks, parse_fortysixelks_url>,
    .formats = fortysixelks::kFormats,
    .templates = fortysixelks::kTemplates,
    .tokens = fortysixelks::kTokens,
    .params = fortysixelks::kParams,
    .native_url = parse_fortysixelks_native_url,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

std::optional<std::string> parse_fortysixelks_native_url(std::string_view text) {
  // The query is part of the pattern, so a request URL without one gives nullopt. One trailing
  // newline is tolerated and left out of the second group.
  static const Regex pattern =
      Regex::fixed(R"((?i)^https?://([^@]+)@api\.46elks\.com/a1/sms/?(\?.+)\n?\z)");
  const auto match = pattern.match_at(text);
  if (!match) return std::nullopt;
  // The host is left empty on purpose: the parser then finds no sender there and takes it from the
  // query's from.
  return "46elks://" + std::string(match->group(1)) + "@/" + std::string(match->group(2));
}

Result<FortySixElks> parse_fortysixelks_url(const ParsedUrl& url) {
  std::optional<std::string> sender = arg_decoded(fortysixelks_details, url, "from");
  // The host is read only when from gave no value.
  if (!sender && !url.host.empty()) sender = url_host(url);
  std::vector<std::string> texts = url_path_items(url);
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  FortySixElks elks;
  // A blank sender leaves source unset, and the request then carries no from pair.
  if (sender && !trim_text(*sender).empty()) elks.source = std::string(trim_text(*sender));
  const std::string password = url_password(url);
  elks.user = url_user(url);
  if (password.empty())
    return std::unexpected(config_error(fortysixelks_details, "no 46elks password was specified"));
  if (elks.user.empty())
    return std::unexpected(config_error(fortysixelks_details, "no 46elks user was specified"));
  elks.password = password;
  // With the sender 15551234567 and no targets, the message goes to 15551234567 itself. A sender
  // name fails the phone check and leaves the list empty. Texts that were given but prove unusable
  // do not trigger this fallback.
  if (texts.empty() && elks.source && phone_number_check(*elks.source, 10))
    texts.push_back(*elks.source);
  // The views point into texts, so nothing may be added to texts after this.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  elks.targets = phone_target_dialable(split_phone_text(views, false));
  return elks;
}

std::string FortySixElks::debug() const {
  DebugStruct out("FortySixElks");
  out.field("user", user)
      .field("password", password)
      .field("source", source)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep FortySixElks::build_plan(const PreparedMessage& message,
                                  const SendContext& context) const {
  const GatewayCall call{"https://" + std::string(kFortySixElksApiHost) + "/a1/sms",
                         GatewayAuth::basic(user, password),
                         {}};
  // Only the front of the span is used, so a batch must hold exactly one number. The lambda
  // captures by reference and must not outlive this call.
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    payload.pairs.emplace_back("to", batch.front());
    if (source) payload.pairs.emplace_back("from", *source);
    payload.pairs.emplace_back("message", message.body);
    return payload;
  };
  return gateway_plan(fortysixelks_details, fortysixelks::kShape, call, targets, build, message,
                      context);
}

}  // namespace tidewing::services
