#include "services/alert/pagertree.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/env.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "core/store.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"
#include "services/common/alerts.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace pagertree {

constexpr std::string_view kSchemes[] = {"pagertree"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://pagertree.com/";
constexpr std::string_view kTemplates[] = {"{schema}://{integration}"};
// Must follow the order of PagerTreeAction: the parser casts a position to the enum, and
// build_plan casts the enum back to a position. "map" is not sent as an event type, since
// build_plan replaces it.
constexpr std::string_view kActions[] = {"create", "acknowledge", "resolve", "map"};
constexpr std::string_view kUrgencies[] = {"silent", "low", "medium", "high", "critical"};
constexpr std::string_view kThirdPartyAliases[] = {"tid", "dedup"};

constexpr ArgSpec kTokens[] = {
    {.key = "integration",
     .name = "Integration ID",
     .type = ArgType::String,
     .required = true,
     .secret = true},
};

constexpr ArgSpec kParams[] = {
    {.key = "action",
     .name = "Action",
     .type = ArgType::Choice,
     .default_value = "create",
     .values = kActions},
    {.key = "headers", .name = "HTTP Header", .type = ArgType::String, .prefix = "+"},
    {.key = "meta_extras", .name = "Meta Extras", .type = ArgType::String, .prefix = "-"},
    {.key = "payload_extras", .name = "Payload Extras", .type = ArgType::String, .prefix = ":"},
    {.key = "tags", .name = "Tags", .type = ArgType::String},
    {.key = "thirdparty",
     .name = "Third Party ID",
     .type = ArgType::String,
     .aliases = kThirdPartyAliases},
    {.key = "urgency", .name = "Urgency", .type = ArgType::Choice, .values = kUrgencies},
};

constexpr std::uint16_t kAccepted[] = {200, 201, 202};
// The generated id serves only the retries of one delivery.
constexpr auto kGeneratedIdLifetime = std::chrono::hours(24);

// kNames is indexed by the enum value and must keep the order of PagerTreeAction.
std::string_view action_debug_name(PagerTreeAction action) {
  constexpr std::string_view kNames[] = {"Create", "Acknowledge", "Resolve", "Map"};
  return kNames[static_cast<std::size_t>(action)];
}

}  // namespace pagertree

constinit const ServiceDetails pagertree_details = {
    .id = "pagertree",
    .name = "PagerTree",
    .schemes = pagertree::kSchemes,
    .service_url = pagertree::kHomePage,
    .constructor = construct_service<PagerTree, parse_pagertree_url>,
    .formats = pagertree::kFormats,
    .templates = pagertree::kTemplates,
    .tokens = pagertree::kTokens,
    .params = pagertree::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<PagerTree> parse_pagertree_url(const ParsedUrl& url) {
  const std::string_view name = pagertree_details.name;
  // The "id" argument wins over "integration", and the host is used when neither is given.
  std::string integration = query_value_decoded(url, "id")
                                .or_else([&] { return query_value_decoded(url, "integration"); })
                                .value_or(percent_decode(url.host));
  // Requires "int_" in either case and then 7 to 14 letters, digits, dashes or underscores:
  // "int_abc1234" passes with 7, "int_abc" fails with 3. Being static, the pattern is built once.
  static const Regex integration_check =
      Regex::fixed(R"(^int_[a-zA-Z0-9\-_]{7,14}$)", RegexOptions{.case_insensitive = true});
  if (!integration_check.full_match(integration))
    return std::unexpected(
        NotifyError::config(name, "an invalid PagerTree Integration ID was specified"));
  PagerTree pagertree;
  pagertree.integration = std::move(integration);

  // The first argument present is used, in the order "tid", "thirdparty", "dedup", even if its
  // value then fails the check.
  auto thirdparty = query_value_decoded(url, "tid")
                        .or_else([&] { return query_value_decoded(url, "thirdparty"); })
                        .or_else([&] { return query_value_decoded(url, "dedup"); });
  if (thirdparty) {
    // A blank id is an error and does not fall back to a generated one.
    if (!regex_check(*thirdparty, R"(\s*[^\s]+)", ""))
      return std::unexpected(
          NotifyError::config(name, "an invalid PagerTree third party ID was specified"));
    pagertree.thirdparty = std::move(thirdparty);
  }

  // Exact words only; anything else keeps the default (no error).
  if (const auto action = query_value(url, "action")) {
    // The position of the matching word becomes the enum value. The comparison is case-sensitive,
    // so "Resolve" leaves the action at Create.
    for (std::size_t i = 0; i < std::size(pagertree::kActions); ++i)
      if (*action == pagertree::kActions[i]) pagertree.action = static_cast<PagerTreeAction>(i);
  }
  if (const auto urgency = query_value(url, "urgency")) {
    for (const auto word : pagertree::kUrgencies)
      if (*urgency == word) pagertree.urgency = std::string(word);
  }
  if (const auto tags = query_value_decoded(url, "tags")) pagertree.tags = split_plain(*tags);
  pagertree.headers.assign(url.plus_pairs.begin(), url.plus_pairs.end());
  pagertree.meta_extras.assign(url.minus_pairs.begin(), url.minus_pairs.end());
  pagertree.payload_extras.assign(url.colon_pairs.begin(), url.colon_pairs.end());
  return pagertree;
}

std::string PagerTree::debug() const {
  DebugStruct out("PagerTree");
  out.field("integration", integration)
      .raw("action", pagertree::action_debug_name(action))
      .field("thirdparty", thirdparty)
      .field("urgency", urgency)
      .raw("tags", debug_list(tags))
      .raw("headers", debug_pairs(headers))
      .raw("payload_extras", debug_pairs(payload_extras))
      .raw("meta_extras", debug_pairs(meta_extras));
  return out.finish();
}

PlanStep PagerTree::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // For Map this first gives "map", which the next step replaces with "resolve" on Success and
  // "create" on the other types.
  std::string_view event_type = pagertree::kActions[static_cast<std::size_t>(action)];
  if (action == PagerTreeAction::Map)
    event_type = message.notify_type == NotifyType::Success ? "resolve" : "create";

  std::string id;
  // A configured id wins for all actions, so every message from this service then refers to the
  // same incident.
  if (thirdparty) {
    id = *thirdparty;
  } else if (action == PagerTreeAction::Create) {
    // Keyed by delivery id, so a retry finds the id of the first attempt and does not open a
    // second incident. Without a store, each call makes a new id.
    const std::string key = fmt::format("alert_id:{}", message.delivery_id);
    if (auto stored = context.store ? context.store->get_text(key) : std::nullopt) {
      id = std::move(*stored);
    } else {
      id = context.env->random_uuid();
      if (context.store)
        context.store->set(key, id,
                           std::chrono::duration_cast<Duration>(pagertree::kGeneratedIdLifetime));
    }
  } else {
    // Map comes here even when it creates, because the later resolve must arrive at the same id. A
    // random id could not be worked out again from the message.
    id = title_or_first_line_digest(message);
  }

  nlohmann::json body = nlohmann::json::object();
  body["id"] = id;
  body["event_type"] = event_type;
  // Acknowledge and resolve send only the id and event type, plus any payload extras. Tags are
  // sent even when empty, but urgency only when set.
  if (event_type == "create") {
    body["title"] = message.title.empty() ? context.asset.app_desc : message.title;
    body["description"] = std::string(BODY_TEXT_PLACEHOLDER);
    nlohmann::json meta = nlohmann::json::object();
    for (const auto& [key, value] : meta_extras) meta[key] = value;
    body["meta"] = std::move(meta);
    body["tags"] = tags;
    if (urgency) body["urgency"] = *urgency;
  }
  // Written last and for all event types, so an extra named "title" or "id" replaces the value set
  // above. Changing "event_type" this way does not add or remove the create fields.
  for (const auto& [key, value] : payload_extras) body[key] = value;

  // The integration id goes into the path unescaped; the pattern in the parser limits it to
  // characters that need no percent-encoding.
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post,
      fmt::format("{}/integration/{}", kPagerTreeApiBase, integration.expose()));
  request = set_headers(std::move(request), headers);
  request = json_body(std::move(request), body, message.body);
  return PlanStep::request(expect_status(std::move(request), pagertree::kAccepted));
}

}  // namespace tidewing::services
