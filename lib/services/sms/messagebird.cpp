/*
 * Parses a Bird key, a sender, a category and targets, and plans a JSON POST per target. The key
 * does double duty: it is the bearer token, and its middle part becomes the first label of the
 * request host. The parser therefore has to validate the key's form before it cuts the region out.
 * The sender comes before the targets, because it is the target when the URL names none.
 */
#include "services/sms/messagebird.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace messagebird {

constexpr std::string_view kSchemes[] = {"msgbird"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{apikey}/{source}",
    "{schema}://{apikey}/{source}/{targets}",
};
constexpr std::array<ArgSpec, 4> kTokens = {{
    apikey_token("^bk_[a-z0-9]+_[a-z0-9_-]+$"),
    source_phone_token(true),
    kTargetPhoneToken,
    kOptionalTargetsToken,
}};
// The parser compares against this same array, so a category added here is accepted at once.
constexpr std::string_view kCategories[] = {"transactional", "marketing", "authentication",
                                            "service"};
constexpr std::array<ArgSpec, 3> kParams = {{
    {.key = "category",
     .name = "Category",
     .type = ArgType::Choice,
     .default_value = "transactional",
     .values = kCategories},
    kFromSetsSource,
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {200, 201, 202};
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json, .statuses = kAccepted};

}  // namespace messagebird

constinit const ServiceDetails messagebird_details = {
    .id = "messagebird",
    .name = "Bird (MessageBird)",
    .schemes = messagebird::kSchemes,
    .service_url = "https://bird.com/",
    .constructor = construct_service<MessageBird, parse_messagebird_url>,
    .formats = messagebird::kFormats,
    .templates = messagebird::kTemplates,
    .tokens = messagebird::kTokens,
    .params = messagebird::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<MessageBird> parse_messagebird_url(const ParsedUrl& url) {
  std::vector<std::string> texts = url_path_items(url);
  std::optional<std::string> sender = take_front(texts);
  const std::string apikey = url_host(url);
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  if (auto value = arg_decoded(messagebird_details, url, "from")) sender = std::move(*value);
  // This test comes before the general one so that an old key gets its own message. A key that
  // passes the next check contains underscores and cannot match here.
  if (regex_check(apikey, "^[a-z0-9]{25}$", "i"))
    return std::unexpected(config_error(
        messagebird_details,
        "classic MessageBird API keys stop working on 2026-12-31 and are not supported: create a "
        "Bird API key (bk_...)"));
  auto checked_key = regex_check(apikey, "^bk_[a-z0-9]+_[a-z0-9_-]+$", "i");
  if (!checked_key)
    return std::unexpected(
        config_error(messagebird_details, "an invalid Bird API Key was specified"));
  MessageBird bird;
  // For bk_eu_abc the underscores are at 2 and 5, so the region is the two characters from 3, eu.
  // The pattern above guarantees both underscores and allows none inside the region, so further
  // ones in the last part do no harm.
  const std::size_t first = checked_key->find('_');
  const std::size_t second = checked_key->find('_', first + 1);
  // The pattern ignores case, so the region is lowered before it is used in the host name.
  bird.region = utf8::to_ascii_lower(checked_key->substr(first + 1, second - first - 1));
  if (auto category = arg_decoded(messagebird_details, url, "category")) {
    bird.category = utf8::to_ascii_lower(trim_text(*category));
    // The text is trimmed and lowered first, so Marketing is accepted as marketing.
    if (std::find(std::begin(messagebird::kCategories), std::end(messagebird::kCategories),
                  bird.category) == std::end(messagebird::kCategories))
      return std::unexpected(
          config_error(messagebird_details, "an invalid Bird SMS category was specified"));
  } else {
    bird.category = std::string(arg_default(messagebird_details, "category"));
  }
  std::optional<PhoneNumber> number;
  if (sender) number = phone_number_check(*sender, 10);
  // A missing sender and a malformed one end in the same error.
  if (!number)
    return std::unexpected(
        config_error(messagebird_details, "the Bird source specified is invalid"));
  // The key is moved only now, after the region has been read from it.
  bird.apikey = std::move(*checked_key);
  bird.source = number->number;
  // Targets are checked like the sender, so a malformed one is dropped rather than sent.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  // The sender becomes the target only when no target text was given. If texts were given and all
  // are malformed, the list stays empty and build_plan fails, so a typing mistake does not send
  // the message to the sender.
  if (split_phone_text(views, false).empty())
    bird.targets.push_back(bird.source);
  else
    bird.targets = valid_phone_digits(texts, 10);
  return bird;
}

std::string MessageBird::debug() const {
  DebugStruct out("MessageBird");
  out.field("apikey", apikey)
      .field("region", region)
      .field("category", category)
      .field("source", source)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep MessageBird::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The error names the service by its short name, as the service's texts do.
  if (targets.empty())
    return PlanStep::failed(NotifyError::invalid_message(no_valid_targets_text("Bird")));
  const GatewayCall call{fmt::format("https://{}{}/v1/sms/messages", region, kBirdApiDomain),
                         GatewayAuth::bearer(apikey),
                         {}};
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    // Numbers are stored as digits and get their plus sign here. Only the front of the span is
    // addressed, so a batch must be one target.
    payload.json = {{"category", category},
                    {"from", "+" + source},
                    {"text", std::string(BODY_TEXT_PLACEHOLDER)},
                    {"to", "+" + batch.front()}};
    return payload;
  };
  return gateway_plan(messagebird_details, messagebird::kShape, call, targets, build, message,
                      context);
}

}  // namespace tidewing::services
