#include "services/sms/serwersms.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace serwersms {

constexpr std::string_view kSchemes[] = {"serwersms"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}:{password}@{sender}/{targets}",
    "{schema}://{user}:{password}@{sender}",
};
constexpr std::string_view kTargetGroup[] = {"target_group", "target_phone"};
constexpr std::array<ArgSpec, 6> kTokens = {{
    kPasswordToken,
    {.key = "sender",
     .name = "Sender Name",
     .type = ArgType::String,
     .required = true,
     .pattern = "^[a-z0-9][a-z0-9 _-]{0,10}$"},
    {.key = "target_group", .name = "Target Group ID", .type = ArgType::String, .prefix = "#"},
    kTargetPhoneToken,
    targets_arg(kTargetGroup),
    {.key = "user", .name = "Username", .type = ArgType::String, .required = true},
}};
constexpr std::string_view kFromAlias[] = {"from"};
constexpr std::string_view kSetsSender[] = {"sender"};
constexpr std::array<ArgSpec, 2> kParams = {{
    {.key = "sender", .type = ArgType::String, .aliases = kFromAlias, .sets = kSetsSender},
    kToTargetsParam,
}};

// Accepts a group ID after "#" or after its percent-encoded form: "#42" and "%2342" both capture
// "42". The "#" is what separates a group from a phone number, so bare digits do not match. The
// pattern is compiled once, on the first call.
const Regex& serwersms_group_regex() {
  static const Regex pattern = Regex::fixed(R"((?i)^\s*(\#|\%23)(?P<group>[0-9]+)\s*$)");
  return pattern;
}

// The pieces of the texts, cut as lists are, in ascending order without duplicates.
std::vector<std::string> sorted_target_set(std::span<const std::string> texts) {
  std::vector<std::string> pieces;
  for (const auto& text : texts)
    for (auto& piece : split_plain(text)) pieces.push_back(std::move(piece));
  // std::unique drops only neighbouring equals, so the sort has to come first: b, a, b becomes a,
  // b. Pieces are compared as text, before their numbers are checked.
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

// Only 200 passes as a status, and the body must still report success.
constexpr std::uint16_t kReplyStatuses[] = {200};

}  // namespace serwersms

constinit const ServiceDetails serwersms_details = {
    .id = "serwersms",
    .name = "SerwerSMS",
    .schemes = serwersms::kSchemes,
    .service_url = "https://serwersms.pl/",
    .constructor = construct_service<SerwerSms, parse_serwersms_url>,
    .formats = serwersms::kFormats,
    .templates = serwersms::kTemplates,
    .tokens = serwersms::kTokens,
    .params = serwersms::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
    .attachments = true,
};

// Checks the username, the password and the sender name in that order and returns the first error.
// Recipients are not an error here: a URL without usable ones still parses, and build_plan reports
// it.
Result<SerwerSms> parse_serwersms_url(const ParsedUrl& url) {
  SerwerSms service;
  std::string sender = url_host(url);
  std::vector<std::string> texts = url_path_items(url);
  // Added as one text, even if it lists several recipients; sorted_target_set cuts it up together
  // with the path items.
  if (const auto to = query_value(url, "to"); to && !to->empty()) texts.emplace_back(*to);
  if (auto value = first_query_decoded(url, {"sender", "from"})) sender = std::move(*value);
  service.user = url_user(url);
  if (service.user.empty())
    return std::unexpected(
        config_error(serwersms_details, "a SerwerSMS username must be specified"));
  const std::string password = url_password(url);
  if (password.empty())
    return std::unexpected(
        config_error(serwersms_details, "a SerwerSMS password must be specified"));
  // One letter or digit, then up to ten more characters that may include spaces, "_" and "-": "My
  // Shop 24" passes, while "-Shop" and a name of twelve characters do not.
  auto checked = regex_check(sender, "^[a-z0-9][a-z0-9 _-]{0,10}$", "i");
  if (!checked)
    return std::unexpected(config_error(serwersms_details, "a SerwerSMS sender name is invalid"));
  service.password = password;
  service.sender = std::move(*checked);
  // The group test comes first, and a piece that is neither a group nor a valid phone is dropped
  // silently. "#12" goes to groups as "12", and "15551230001" goes to phones.
  for (const auto& piece : serwersms::sorted_target_set(texts)) {
    if (const auto group = serwersms::serwersms_group_regex().match_at(piece)) {
      // The named group is a required part of the pattern, so a match always has it and the
      // dereference holds.
      service.groups.emplace_back(*group->named("group"));
    } else if (const auto number = phone_number_check(piece, 10)) {
      service.phones.push_back(number->number);
    }
  }
  return service;
}

std::string SerwerSms::debug() const {
  DebugStruct out("SerwerSms");
  out.field("user", user)
      .field("password", password)
      .field("sender", sender)
      .raw("phones", debug_list(phones))
      .raw("groups", debug_list(groups));
  return out.finish();
}

// Uses nothing but the reply, so one plain function serves every request. A truthy "success" wins
// over an "error" field; without it the error's JSON text goes into the failure, or a general
// message if there is none.
PlanStep handle_serwersms_response(Result<HttpResponse> sent) {
  auto answer = gateway_reply(std::move(sent), serwersms::kReplyStatuses);
  if (!answer) return PlanStep::failed(std::move(answer.error()));
  // A missing body becomes an empty object, in which neither field is found, so it ends in the
  // general failure.
  const auto reply = answer->value_or(nlohmann::json::object());
  if (const auto success = reply.find("success"); success != reply.end() && json_truthy(*success))
    return PlanStep::done();
  if (const auto error = reply.find("error"); error != reply.end() && json_truthy(*error))
    return PlanStep::failed(
        NotifyError::service(fmt::format("SerwerSMS error: {}", json_to_string(*error, {}))));
  return PlanStep::failed(NotifyError::service("SerwerSMS reported failure"));
}

PlanStep SerwerSms::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (phones.empty() && groups.empty())
    return no_valid_targets_step(serwersms_details, NoTargetError::Config);
  // What differs between recipients: the name of the API field, its value, and the label of the
  // step. Phones gain their "+" here, while group IDs are sent as bare digits.
  struct Entry {
    std::string_view field;
    std::string value;
    std::string label;
  };
  std::vector<Entry> entries;
  for (const auto& phone : phones) entries.push_back({"phone", "+" + phone, "+" + phone});
  for (const auto& group : groups)
    entries.push_back({"group_id", group, fmt::format("group {}", group)});
  // Decides both the endpoint and the body format, which must go together: JSON for send_sms and
  // multipart for send_mms.
  const bool mms = !message.attachments.empty();
  const std::string url =
      std::string(kSerwerSmsApiBase) + (mms ? "/messages/send_mms" : "/messages/send_sms");
  std::vector<PlanStep> steps;
  for (auto& entry : entries) {
    // Built once for both formats, so a field added here reaches SMS and MMS alike. The last pair
    // is "phone" or "group_id", depending on the entry.
    const HeaderList fields = {{"username", user},
                               {"password", password.expose()},
                               {"text", message.body},
                               {"sender", sender},
                               {std::string(entry.field), entry.value}};
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    if (!mms) {
      nlohmann::json body = nlohmann::json::object();
      for (const auto& [name, value] : fields) body[name] = value;
      request = json_value_body(std::move(request), body);
    } else {
      MultipartForm form;
      form.boundary = context.env->random_text(16);
      for (const auto& [name, value] : fields)
        form = add_form_part(std::move(form), name, std::nullopt, std::nullopt, value);
      // Attachments share one request as repeated parts named "file", so a recipient gets a single
      // MMS however many there are.
      for (const auto& attachment : message.attachments)
        form = add_form_part(std::move(form), "file", attachment.name, attachment.mime,
                             attachment.data);
      request = multipart_body(std::move(request), std::move(form));
    }
    // Moves the label out of the entry, so this must stay its last use in the loop.
    steps.push_back(labelled_request_step(
        PlanStep::request(std::move(request), handle_serwersms_response), std::move(entry.label)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
