/*
 * Sends text and attachments to OneBot users and groups through HTTP actions. parse_onebot_url
 * sorts the targets into users and groups and builds the base address; build_plan makes one step
 * per target for the text, then one per attachment and target. The steps share a set of failed
 * targets: reply handlers add to it, and attachment steps look in it when they start, so a target
 * already known to have failed is skipped. Replies are judged by HTTP status and then by the JSON
 * body, since an action can fail under an accepted status.
 */
#include "services/messenger/onebot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace onebot {

constexpr std::string_view kLog = "tidewing::services::onebot";
constexpr std::string_view kSchemes[] = {"onebot", "onebots"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{targets}", "{schema}://{host}:{port}/{targets}",
    "{schema}://{token}@{host}/{targets}", "{schema}://{token}@{host}:{port}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_group", "target_user"};
constexpr std::array<ArgSpec, 6> kTokens = {{
    kMessengerHostArg,
    kMessengerPortArg,
    {.key = "target_group",
     .name = "Target Group ID",
     .type = ArgType::String,
     .pattern = "^[0-9]{1,19}$",
     .prefix = "#"},
    {.key = "target_user",
     .name = "Target User ID",
     .type = ArgType::String,
     .pattern = "^[0-9]{1,19}$",
     .prefix = "@"},
    targets_arg(kTargetGroup),
    {.key = "token", .name = "Access Token", .type = ArgType::String, .secret = true},
}};
constexpr std::array<ArgSpec, 2> kParams = {{
    kMessengerToArg,
    kMessengerTokenArg,
}};

// Group 1 is the optional prefix, group 2 the id. Nineteen digits reach at most
// 9999999999999999999, below the 64-bit unsigned limit of 18446744073709551615, so std::stoull in
// onebot_payload cannot overflow.
const Regex& target_pattern() {
  static const Regex pattern = Regex::fixed("^([@#])?([0-9]{1,19})$");
  return pattern;
}

// The targets of one piece whose calls failed, shared by its handlers and continuations.
using FailedHandle = std::shared_ptr<std::set<std::string>>;

struct Entry {
  std::string_view action;
  std::string_view key;
  std::string id;
};

OutgoingRequest onebot_action_request(const OneBot& bot, const SendContext& context,
                                      std::string_view action, const json& payload,
                                      std::string_view text) {
  OutgoingRequest request =
      new_request_with_agent(context, HttpMethod::Post, fmt::format("{}/{}", bot.base, action));
  request = append_header(std::move(request), "Content-Type", "application/json");
  if (bot.token)
    request = append_header(std::move(request), "Authorization", "Bearer " + bot.token->expose());
  return set_body_bytes(std::move(request), make_shared_bytes(json_to_string(payload, text)));
}

// The id is sent as a JSON number, not a string. std::stoull throws on text that is not a number,
// so ids must have passed target_pattern first.
json onebot_payload(std::string_view key, const std::string& id, json message) {
  json payload = json::object();
  payload[std::string(key)] = std::stoull(id);
  payload["message"] = std::move(message);
  return payload;
}

// user_id with 42 gives "@:42", group_id with 42 gives "#:42". This names the step; the failed set
// uses the keys of target_of instead.
std::string onebot_step_label(std::string_view key, const std::string& id) {
  return fmt::format("{}:{}", key == "user_id" ? "@" : "#", id);
}

// Returns the error text of a reply that reports failure, else nullopt. A body that is not a JSON
// object counts as success, leaving the verdict to the HTTP status. A retcode of 100 with the
// wording "no such user" gives "OneBot action failed: retcode=100, no such user".
std::optional<std::string> reply_failure(const HttpResponse& response) {
  const auto body = response_json(response);
  if (!body || !body->is_object()) return std::nullopt;
  const auto status = body->find("status");
  bool failed =
      status != body->end() && status->is_string() && status->get<std::string>() == "failed";
  const auto retcode = body->find("retcode");
  // Numbers 0 and 1 pass. A missing or boolean retcode is ignored, while a string or null counts
  // as a failure.
  if (!failed && retcode != body->end() && !retcode->is_boolean()) {
    if (retcode->is_number()) {
      const double value = retcode->get<double>();
      failed = value != 0 && value != 1;
    } else {
      failed = true;
    }
  }
  if (!failed) return std::nullopt;
  std::string detail;
  // The first member present decides; if it is not a string, detail stays empty.
  for (const char* key : {"wording", "message"}) {
    const auto member = body->find(key);
    if (member == body->end()) continue;
    if (member->is_string()) detail = member->get<std::string>();
    break;
  }
  return fmt::format("OneBot action failed: retcode={}, {}",
                     retcode == body->end() ? std::string("null") : retcode->dump(), detail);
}

ResponseHandler on_onebot_reply(std::string label, FailedHandle failed) {
  return [label = std::move(label), failed = std::move(failed)](Result<HttpResponse> result) {
    // The status check comes first because reply_failure dereferences the result, which must hold
    // a response by then. Both failure paths record the label so that later attachment steps can
    // find it.
    if (auto ok = check_status(result, kStatusOk); !ok) {
      failed->insert(label);
      return PlanStep::failed(ok.error());
    }
    if (const auto text = reply_failure(*result)) {
      failed->insert(label);
      return PlanStep::failed(NotifyError::service(*text));
    }
    return PlanStep::done();
  };
}

// The bytes travel inside the payload as base64. The MIME prefix picks the type: image/png gives
// "image", audio/ogg "record", and an empty or unlisted type "file", which also carries a name.
json attachment_segment(const Attachment& attachment) {
  json data = {{"file", "base64://" + base64_encode(attachment.bytes())}};
  std::string type = "file";
  if (attachment.mime.starts_with("image/"))
    type = "image";
  else if (attachment.mime.starts_with("audio/"))
    type = "record";
  else if (attachment.mime.starts_with("video/"))
    type = "video";
  else
    data["name"] = attachment.name.empty() ? "attachment.dat" : attachment.name;
  return {{"data", std::move(data)}, {"type", type}};
}

}  // namespace onebot

constinit const ServiceDetails onebot_details = {
    .id = "onebot",
    .name = "OneBot",
    .schemes = onebot::kSchemes,
    .service_url = "https://onebot.dev/",
    .constructor = construct_service<OneBot, parse_onebot_url>,
    .formats = onebot::kFormats,
    .templates = onebot::kTemplates,
    .tokens = onebot::kTokens,
    .params = onebot::kParams,
    .title_maxlen = 0,
    .body_maxlen = 4500,
    .attachments = true,
};

Result<OneBot> parse_onebot_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, onebot_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::string token;
  // An empty "token" query value falls back to the user part. Either one is still encoded here and
  // is decoded once below.
  if (const auto value = query_value(url, "token"); value && !value->empty())
    token = *value;
  else if (url.user)
    token = *url.user;
  token = percent_decode(token);
  std::vector<std::string> items = path_and_to_items(url);

  OneBot out;
  if (!token.empty()) out.token = Secret(token);
  // "#5" goes to groups, "@5" and "5" to users. A malformed target is dropped and the rest are
  // kept, so both lists may end up empty, which build_plan rejects.
  for (const auto& target : unique_items(items)) {
    const auto match = onebot::target_pattern().match_at(target);
    if (!match) {
      service_warning(onebot::kLog, "dropped invalid OneBot target");
      continue;
    }
    (match->group(1) == "#" ? out.groups : out.users).emplace_back(match->group(2));
  }
  out.base = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  // Port 0 is treated like no port.
  if (url.port && *url.port != 0) out.base += fmt::format(":{}", *url.port);
  return out;
}

std::string OneBot::debug() const {
  return DebugStruct("OneBot")
      .field("base", base)
      .raw("token", debug_optional(token))
      .raw("users", debug_list(users))
      .raw("groups", debug_list(groups))
      .finish();
}

PlanStep OneBot::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (users.empty() && groups.empty())
    return PlanStep::failed(NotifyError::service("there are no OneBot targets to notify"));
  std::vector<onebot::Entry> entries;
  for (const auto& id : users) entries.push_back({"send_private_msg", "user_id", id});
  for (const auto& id : groups) entries.push_back({"send_group_msg", "group_id", id});
  const auto failed = std::make_shared<std::set<std::string>>();
  // The key keeps user 42 and group 42 apart, as "user_id:42" and "group_id:42".
  const auto target_of = [](const onebot::Entry& entry) {
    return fmt::format("{}:{}", entry.key, entry.id);
  };

  std::vector<PlanStep> steps;
  // With an empty body no text step is made, and attachments go out on their own.
  if (!message.body.empty()) {
    for (const auto& entry : entries) {
      const json text = json::array(
          {{{"data", {{"text", std::string(BODY_TEXT_PLACEHOLDER)}}}, {"type", "text"}}});
      OutgoingRequest request = onebot::onebot_action_request(
          *this, context, entry.action, onebot::onebot_payload(entry.key, entry.id, text),
          message.body);
      steps.push_back(labelled_request_step(
          PlanStep::request(std::move(request), onebot::on_onebot_reply(target_of(entry), failed)),
          onebot::onebot_step_label(entry.key, entry.id)));
    }
  }
  for (const auto& attachment : message.attachments) {
    // Encoded once per attachment, then copied into each target's payload.
    const json segment = json::array({onebot::attachment_segment(attachment)});
    for (const auto& entry : entries) {
      // Copies of the continuation share one request through the pointer instead of duplicating
      // the encoded file.
      auto request = std::make_shared<OutgoingRequest>(onebot::onebot_action_request(
          *this, context, entry.action, onebot::onebot_payload(entry.key, entry.id, segment),
          message.body));
      PlanStep step = deferred_step([request, label = target_of(entry), failed]() mutable {
        // This check must sit inside the deferred step: while the plan is being built no reply has
        // arrived and the set is empty. The earlier failure was returned by its own step, so this
        // one just ends.
        if (failed->contains(label)) return PlanStep::done();
        return PlanStep::request(std::move(*request), onebot::on_onebot_reply(label, failed));
      });
      steps.push_back(
          labelled_request_step(std::move(step), onebot::onebot_step_label(entry.key, entry.id)));
    }
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
