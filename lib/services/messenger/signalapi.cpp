/*
 * Sends text and attachments through a Signal REST bridge. parse_signalapi_url settles the sending
 * number, the recipients and the endpoint once, so build_plan works from normalised values:
 * numbers with a leading "+" and groups with a leading "group.". build_plan makes one payload,
 * copies it for each chunk of recipients and joins the requests into one plan. Invalid recipients
 * are dropped with a warning during parsing, and an empty list becomes a failure when the plan is
 * built.
 */
#include "services/messenger/signalapi.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "convert/dialect.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace signalapi {

constexpr std::string_view kLog = "tidewing::services::signalapi";
constexpr std::string_view kSchemes[] = {"signal", "signals"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{from_phone}",
    "{schema}://{host}:{port}/{from_phone}",
    "{schema}://{user}@{host}/{from_phone}",
    "{schema}://{user}@{host}:{port}/{from_phone}",
    "{schema}://{user}:{password}@{host}/{from_phone}",
    "{schema}://{user}:{password}@{host}:{port}/{from_phone}",
    "{schema}://{host}/{from_phone}/{targets}",
    "{schema}://{host}:{port}/{from_phone}/{targets}",
    "{schema}://{user}@{host}/{from_phone}/{targets}",
    "{schema}://{user}@{host}:{port}/{from_phone}/{targets}",
    "{schema}://{user}:{password}@{host}/{from_phone}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}/{from_phone}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_channel", "target_phone"};
constexpr std::string_view kFromSets[] = {"from_phone"};
constexpr std::array<ArgSpec, 8> kTokens = {{
    {.key = "from_phone",
     .name = "From Phone No",
     .type = ArgType::String,
     .required = true,
     .pattern = R"(^\+?[0-9\s)(+-]+$)"},
    kMessengerHostArg,
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    kMessengerPortArg,
    {.key = "target_channel",
     .name = "Target Group ID",
     .type = ArgType::String,
     .pattern = "^[a-z0-9_=-]+$",
     .prefix = "@"},
    kMessengerPhoneArg,
    targets_arg(kTargetGroup),
    {.key = "user", .name = "Username", .type = ArgType::String},
}};
constexpr std::array<ArgSpec, 4> kParams = {{
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "no"},
    {.key = "from", .type = ArgType::String, .sets = kFromSets},
    {.key = "status", .name = "Show Status", .type = ArgType::Bool, .default_value = "no"},
    kMessengerToArg,
}};
constexpr std::uint16_t kAccepted[] = {201, 200};
// Largest number of recipients in one request when batch is on; without batch the chunk size is 1.
constexpr std::size_t kBatchSize = 10;

// Takes "group.abc", "@group.abc", "%40group.abc" and "@abc", capturing "abc" from each. A bare
// "abc" does not match, so a group needs one of these markers.
const Regex& group_pattern() {
  static const Regex pattern = Regex::fixed(R"((?i)^\s*(?:(?:@|%40)?group\.|@|%40)([a-z0-9_=-]+))");
  return pattern;
}

}  // namespace signalapi

constinit const ServiceDetails signalapi_details = {
    .id = "signalapi",
    .name = "Signal API",
    .schemes = signalapi::kSchemes,
    .service_url = "https://github.com/bbernhard/signal-cli-rest-api",
    .constructor = construct_service<SignalApi, parse_signalapi_url>,
    .formats = signalapi::kFormats,
    .templates = signalapi::kTemplates,
    .tokens = signalapi::kTokens,
    .params = signalapi::kParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<SignalApi> parse_signalapi_url(const ParsedUrl& url) {
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  std::optional<std::string> source = query_value_decoded(url, "from");
  // Without a from option the first path item is the sender and is removed from the recipients.
  // With from, the whole path is recipients: A/B then means two targets instead of sender A and
  // target B.
  if (!source && !items.empty()) {
    source = items.front();
    items.erase(items.begin());
  }
  // Appended after the sender has been taken, so an item from this list cannot become the source
  // number.
  for (auto& item : to_targets(url)) items.push_back(std::move(item));

  SignalApi out;
  out.batch = arg_flag(signalapi_details, url, "batch");
  out.status = arg_flag(signalapi_details, url, "status");
  const auto number = source ? phone_number_check(*source, 10) : std::nullopt;
  if (!number)
    return std::unexpected(NotifyError::config(
        signalapi_details.name, "an invalid Signal API source phone number was provided"));
  out.source = "+" + number->number;
  // With no recipient given, the message goes to the sending number itself. This does not cover a
  // list whose items were all invalid: targets then stays empty and build_plan reports a failure.
  if (items.empty()) {
    out.targets.push_back(out.source);
  } else {
    for (const auto& item : split_phone_list(items, false)) {
      // The phone check comes first; the group pattern sees what is not a valid number.
      if (const auto phone = phone_number_check(item, 10)) {
        out.targets.push_back("+" + phone->number);
      } else if (const auto group = signalapi::group_pattern().match_at(item)) {
        out.targets.push_back("group." + std::string(group->group(1)));
      } else {
        service_warning(signalapi::kLog, "Signal API: dropped an invalid phone/group");
      }
    }
  }
  std::string port;
  if (url.port) port = fmt::format(":{}", *url.port);
  out.url = fmt::format("{}://{}{}/v2/send", url.secure ? "https" : "http",
                        percent_decode(url.host), port);
  if (url.user) {
    auto user = percent_decode(*url.user);
    // An empty user name is stored as absent. build_plan adds basic authentication when user is
    // set, so a password without a user is kept here but not sent.
    if (!user.empty()) out.user = std::move(user);
  }
  if (url.password) out.password = percent_decode(*url.password);
  return out;
}

std::string SignalApi::debug() const {
  return DebugStruct("SignalApi")
      .field("url", url)
      .field("user", user)
      .raw("password", password ? "Some(\"***\")" : "None")
      .field("source", source)
      .raw("targets", debug_list(targets))
      .field("batch", batch)
      .field("status", status)
      .finish();
}

std::optional<std::string> SignalApi::dialect_convert(std::string_view body,
                                                      BodyFormat format) const {
  return markdown_in_dialect(body, format, kSignalDialect);
}

PlanStep SignalApi::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there were no Signal API targets to notify"));
  std::string text = message.body;
  if (status) {
    // The notify type's numeric value is the index into ascii_chars, so that table must have an
    // entry for each type, in the order of the enum.
    const auto index = static_cast<std::size_t>(message.notify_type);
    text = context.asset.ascii_chars[index] + " " + text;
  }
  // Trimmed after the prefix is added, so an empty body with status on leaves the prefix without
  // its trailing space.
  text = std::string(trim_end(text));
  // The message member holds a placeholder; the real text goes to json_body separately, next to
  // the JSON. A Markdown body selects the "styled" text mode, which goes with the Signal dialect
  // produced by dialect_convert.
  nlohmann::json payload = {
      {"message", std::string(BODY_TEXT_PLACEHOLDER)},
      {"number", source},
      {"text_mode", message.body_format == BodyFormat::Markdown ? "styled" : "normal"}};
  // Encoded once, before the loop over recipients. Each request then carries the full set of
  // attachments, since every body starts as a copy of payload.
  if (!message.attachments.empty()) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& attachment : message.attachments)
      files.push_back(base64_encode(attachment.bytes()));
    payload["base64_attachments"] = std::move(files);
  }
  const std::size_t chunk = batch ? signalapi::kBatchSize : 1;
  std::vector<PlanStep> steps;
  // With 23 targets and batch on, the chunks are 0-9, 10-19 and 20-22, as std::min cuts the last
  // one short. With batch off there are 23 requests of one recipient each.
  for (std::size_t start = 0; start < targets.size(); start += chunk) {
    const std::size_t end = std::min(targets.size(), start + chunk);
    nlohmann::json body = payload;
    body["recipients"] = nlohmann::json::array();
    // The step label is the chunk's recipients joined by commas, so an outcome can be traced to
    // the targets it covers.
    std::string label;
    for (std::size_t i = start; i < end; ++i) {
      body["recipients"].push_back(targets[i]);
      if (i > start) label += ',';
      label += targets[i];
    }
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = json_body(std::move(request), body, text);
    if (user) request = basic_auth(std::move(request), *user, password.value_or(""));
    steps.push_back(
        labelled_request_step(status_list_step(std::move(request), signalapi::kAccepted), label));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
