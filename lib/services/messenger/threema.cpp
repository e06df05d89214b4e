/*
 * Turns a Threema URL into a gateway ID, a secret and a list of recipients, then turns a message
 * into one POST per recipient. The parser sorts each recipient into one of three kinds and stores
 * it as a pair whose first half is the query parameter name the gateway expects. The plan builder
 * copies that pair straight into the request, so the kind is decided only once, while parsing. A
 * URL with no usable recipient still parses; the failure comes when a plan is built.
 */
#include "services/messenger/threema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/common/webhook.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace threema {

constexpr std::string_view kLog = "tidewing::services::threema";
constexpr std::string_view kSchemes[] = {"threema"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{gateway_id}@{secret}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_email", "target_phone", "target_threema_id"};
constexpr std::string_view kGatewaySets[] = {"gateway_id"};
constexpr std::string_view kSecretSets[] = {"secret"};
// Both identifying values are required and marked secret here; the parser enforces their presence
// itself, with its own error texts.
constexpr std::array<ArgSpec, 6> kTokens = {{
    {.key = "gateway_id",
     .name = "Gateway ID",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "secret",
     .name = "API Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_email", .name = "Target Email", .type = ArgType::Email},
    kMessengerPhoneArg,
    {.key = "target_threema_id", .name = "Target Threema ID", .type = ArgType::String},
    targets_arg(kTargetGroup, true),
}};
// "from" and "gwid" both set gateway_id. When a URL carries both, the parser takes "from".
constexpr std::array<ArgSpec, 4> kParams = {{
    {.key = "from", .type = ArgType::String, .sets = kGatewaySets},
    {.key = "gwid", .type = ArgType::String, .sets = kGatewaySets},
    {.key = "secret", .type = ArgType::String, .sets = kSecretSets},
    kMessengerToArg,
}};
constexpr std::uint16_t kAccepted[] = {200};

// Cut at runs of "[", "]", ";" and ",".
std::vector<std::string> bracket_split(std::string_view text) {
  // Text that starts or ends with a separator yields empty pieces, which are dropped:
  // "[ABCDEFGH],[12345678]" gives just the two IDs, and empty text gives an empty list.
  std::vector<std::string> out;
  for (const auto piece : list_pattern(ListPattern::BracketRun).split(text))
    if (!piece.empty()) out.emplace_back(piece);
  return out;
}

}  // namespace threema

// constinit forces initialization at compile time, so code running during static initialization
// elsewhere can read this entry in any order.
constinit const ServiceDetails threema_details = {
    .id = "threema",
    .name = "Threema Gateway",
    .schemes = threema::kSchemes,
    .service_url = "https://gateway.threema.ch/",
    .constructor = construct_service<Threema, parse_threema_url>,
    .formats = threema::kFormats,
    .templates = threema::kTemplates,
    .tokens = threema::kTokens,
    .params = threema::kParams,
    .title_maxlen = 0,
    .body_maxlen = 3500,
};

// The secret sits in the host position and the gateway ID in the user position, as in the URL
// template. Recipients come from the path and from "to", and end up in one list. A bad gateway ID
// or secret fails the whole parse, while a bad recipient is only logged and skipped.
Result<Threema> parse_threema_url(const ParsedUrl& url) {
  std::string secret = arg_or_host(threema_details, url, "secret");
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  std::optional<std::string> gateway;
  // The first source present wins: "from", then "gwid", then the user part.
  if (const auto from = query_value_decoded(url, "from"))
    gateway = percent_decode(*from);
  else if (const auto gwid = query_value_decoded(url, "gwid"))
    gateway = percent_decode(*gwid);
  else if (url.user)
    gateway = percent_decode(*url.user);
  if (const auto to = query_value(url, "to"); to && !to->empty()) {
    auto pieces = threema::bracket_split(*to);
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    for (auto& piece : pieces) items.push_back(std::move(piece));
  }
  if (!gateway || gateway->empty())
    return std::unexpected(config_error(threema_details, "Threema Gateway ID must be specified"));
  // Counts UTF-8 characters rather than bytes, so four two-byte characters do not pass as eight.
  if (utf8::count(*gateway) != 8)
    return std::unexpected(
        config_error(threema_details, "Threema Gateway ID must be 8 characters in length"));
  const auto checked = nonblank_check(secret);
  if (!checked)
    return std::unexpected(
        config_error(threema_details, "an invalid Threema API Secret was specified"));

  Threema out;
  out.gateway_id = std::move(*gateway);
  out.secret = *checked;
  std::vector<std::string> pieces;
  // Path items are cut at the same separators as "to", so one path segment may hold several
  // recipients.
  for (const auto& item : items)
    for (auto& piece : threema::bracket_split(item)) pieces.push_back(std::move(piece));
  // std::unique removes only adjacent equals, hence the sort first. A recipient named in both path
  // and "to" is thus messaged once, and requests follow sorted order, not URL order.
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  for (const auto& piece : pieces) {
    if (utf8::count(piece) == 8) {
      out.targets.emplace_back("to", piece);
    } else if (const auto email = e_mail_parse(piece)) {
      out.targets.emplace_back("email", email->full_email);
    } else if (const auto phone = phone_number_check(piece, 11)) {
      out.targets.emplace_back("phone", phone->number);
    } else {
      // The warning leaves out the rejected text, and the remaining recipients are still kept.
      service_warning(threema::kLog, "Threema: dropped invalid user/email/phone specified");
    }
  }
  return out;
}

std::string Threema::debug() const {
  // The secret is passed as its wrapper, without expose(), which is called only when the request
  // is built.
  return DebugStruct("Threema")
      .field("gateway_id", gateway_id)
      .field("secret", secret)
      .raw("targets", debug_pairs(HeaderList(targets.begin(), targets.end())))
      .finish();
}

PlanStep Threema::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::service("there were no Threema Gateway targets to notify"));
  std::vector<PlanStep> steps;
  const std::string url = fmt::format("{}/send_simple", kThreemaApiBase);
  // name is "to", "email" or "phone" as stored by the parser, and becomes the key of the last
  // query pair.
  for (const auto& [name, value] : targets) {
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Content-Type",
                            "application/x-www-form-urlencoded; charset=utf-8");
    // The gateway takes the message in the query of the POST; the runner never logs queries.
    request = add_query(
        std::move(request),
        {{"secret", secret.expose()}, {"from", gateway_id}, {"text", message.body}, {name, value}});
    // Each step is labelled with its recipient, so results can be told apart although every
    // request shares the same URL.
    steps.push_back(
        labelled_request_step(status_list_step(std::move(request), threema::kAccepted), value));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
