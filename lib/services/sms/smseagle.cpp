/*
 * Sends messages through a gateway whose address comes from the URL itself. The parser checks
 * host, token and priority, then sorts the target texts into phones, groups and contacts. The plan
 * turns each of these lists into JSON-RPC requests with its own method name, and the steps share
 * one text and one set of images. handle_smseagle_response judges each reply by the "status"
 * inside its "result".
 */
#include "services/sms/smseagle.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace smseagle {

constexpr std::string_view kSchemes[] = {"smseagle", "smseagles"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{token}@{host}/{targets}",
    "{schema}://{token}@{host}:{port}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_contact", "target_group", "target_phone"};
constexpr std::array<ArgSpec, 7> kTokens = {{
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_contact",
     .name = "Target Contact",
     .type = ArgType::String,
     .pattern = "^[a-z0-9_-]+$",
     .prefix = "@"},
    {.key = "target_group",
     .name = "Target Group ID",
     .type = ArgType::String,
     .pattern = "^[a-z0-9_-]+$",
     .prefix = "#"},
    kTargetPhoneToken,
    targets_arg(kTargetGroup, true),
    {.key = "token", .name = "Access Token", .type = ArgType::String, .required = true},
}};
constexpr std::string_view kPriorities[] = {"0", "1"};
constexpr std::array<ArgSpec, 7> kParams = {{
    kBatchParam,
    {.key = "flash", .name = "Flash", .type = ArgType::Bool, .default_value = "no"},
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "0",
     .values = kPriorities},
    {.key = "status", .name = "Show Status", .type = ArgType::Bool, .default_value = "no"},
    {.key = "test", .name = "Test Only", .type = ArgType::Bool, .default_value = "no"},
    kToTargetsParam,
    kTokenSetsToken,
}};

// The "#" or its escaped form "%23" is required here, which is what tells a group from a contact.
// The pattern has no end anchor, so the name stops at the first character outside the class: "#ops
// team" gives "ops".
const Regex& group_regex() {
  static const Regex pattern = Regex::fixed(R"((?i)^\s*(\#|\%23)(?P<group>[a-z0-9_-]+))");
  return pattern;
}

// The "@" or "%40" is optional, so a bare word such as "alice" is a contact. Plain digits match as
// well, which is why the parser has to try phone numbers before this pattern.
const Regex& contact_regex() {
  static const Regex pattern = Regex::fixed(R"((?i)^\s*(\@|\%40)?(?P<contact>[a-z0-9_-]+))");
  return pattern;
}

// A number has to be exactly 0 or 1; "2" is refused and is not tried as a word. Otherwise the text
// may be any leading part of "normal" or "high", in any ASCII case, or a plus sign: "norm" gives 0
// and "Hi" gives 1, while "highest" gives no value because it is longer than the word.
std::optional<std::int64_t> smseagle_priority(std::string_view text) {
  if (const auto number = text_to_int(text)) {
    if (*number == 0 || *number == 1) return *number;
    return std::nullopt;
  }
  const std::string word = utf8::to_ascii_lower(trim_text(text));
  // Every word starts with the empty string, so without this test a blank priority would pass as
  // "normal".
  if (word.empty()) return std::nullopt;
  if (std::string_view("normal").starts_with(word)) return 0;
  if (std::string_view("+").starts_with(word) || std::string_view("high").starts_with(word))
    return 1;
  return std::nullopt;
}

bool is_image_attachment(const Attachment& attachment) {
  return utf8::istarts_with(attachment.mime, "image/");
}

}  // namespace smseagle

// constinit makes the compiler refuse a table that would need code to run at startup, so other
// translation units can use it during their own static initialisation.
constinit const ServiceDetails smseagle_details = {
    .id = "smseagle",
    .name = "SMS Eagle",
    .schemes = smseagle::kSchemes,
    .service_url = "https://www.smseagle.eu/",
    .constructor = construct_service<SmsEagle, parse_smseagle_url>,
    .formats = smseagle::kFormats,
    .templates = smseagle::kTemplates,
    .tokens = smseagle::kTokens,
    .params = smseagle::kParams,
    .title_maxlen = 0,
    .body_maxlen = 1200,
    .attachments = true,
};

Result<SmsEagle> parse_smseagle_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, smseagle_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  SmsEagle eagle;
  std::vector<std::string> texts = url_path_items(url);
  // A token in the query wins over the user part of the URL. The choice is checked further down,
  // where a blank token is an error.
  const std::optional<std::string> token =
      query_value_decoded(url, "token").value_or(url_user(url));
  append_to_phone_list(texts, url, false);
  eagle.batch = arg_flag(smseagle_details, url, "batch");
  eagle.flash = arg_flag(smseagle_details, url, "flash");
  eagle.test = arg_flag(smseagle_details, url, "test");
  eagle.status = arg_flag(smseagle_details, url, "status");
  const std::string priority_text = arg_text(smseagle_details, url, "priority");
  auto checked = non_blank_of(token);
  if (!checked)
    return std::unexpected(
        config_error(smseagle_details, "an invalid SMSEagle Access Token was specified"));
  const auto priority = smseagle::smseagle_priority(priority_text);
  if (!priority)
    return std::unexpected(
        config_error(smseagle_details, "an invalid SMSEagle priority was specified"));
  eagle.token = std::move(*checked);
  eagle.priority = *priority;
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  // The order of the tests matters: a phone number would also match the contact pattern, so phones
  // come first. Digits that phone_number_check refuses can therefore end up as a contact. A phone
  // keeps its leading "+" if it was written with one, and a text that fits none of the three is
  // left out.
  for (const auto& text : split_phone_text(views, false)) {
    if (const auto number = phone_number_check(text, 9)) {
      eagle.phones.push_back(trim_start(text).starts_with('+') ? "+" + number->number
                                                               : number->number);
    } else if (const auto group = smseagle::group_regex().match_at(text)) {
      eagle.groups.emplace_back(*group->named("group"));
    } else if (const auto contact = smseagle::contact_regex().match_at(text)) {
      eagle.contacts.emplace_back(*contact->named("contact"));
    }
  }
  eagle.url = fmt::format("{}://{}{}/jsonrpc/sms", url.schema == "smseagles" ? "https" : "http",
                          url_host(url), url.port ? fmt::format(":{}", *url.port) : std::string());
  return eagle;
}

std::string SmsEagle::debug() const {
  DebugStruct out("SmsEagle");
  out.field("url", url)
      .field("token", token)
      .field("priority", priority)
      .field("batch", batch)
      .field("status", status)
      .field("flash", flash)
      .field("test", test)
      .raw("phones", debug_list(phones))
      .raw("groups", debug_list(groups))
      .raw("contacts", debug_list(contacts));
  return out.finish();
}

PlanStep handle_smseagle_response(Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  const HttpResponse& response = *sent;
  std::optional<nlohmann::json> result;
  // The parsed reply lives only as long as this if statement, so "result" is copied out for the
  // checks below.
  if (const auto reply = response_json(response); reply && reply->is_object()) {
    if (const auto found = reply->find("result"); found != reply->end()) result = *found;
  }
  const auto ok = [](const nlohmann::json& item) {
    const auto status = item.find("status");
    return status != item.end() && status->is_string() && status->get<std::string>() == "ok";
  };
  if ((response.status == 200 || response.status == 201) && result) {
    // A single object must have the status "ok". In an array each object must have it, while
    // entries that are not objects do not count against the reply, and an empty array passes.
    if (result->is_object() && ok(*result)) return PlanStep::done();
    if (result->is_array() &&
        std::all_of(result->begin(), result->end(),
                    [&](const nlohmann::json& item) { return !item.is_object() || ok(item); }))
      return PlanStep::done();
  }
  // A result that did not pass is more telling than the HTTP status, so it is quoted in the error;
  // a missing or empty one falls back to the status.
  if (result && json_truthy(*result))
    return PlanStep::failed(
        NotifyError::service(fmt::format("SMSEagle error: {}", json_to_string(*result, {}))));
  return PlanStep::failed(status_error(response));
}

PlanStep SmsEagle::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (phones.empty() && groups.empty() && contacts.empty())
    return PlanStep::failed(NotifyError::config(smseagle_details.name,
                                                "there are no valid SMSEagle targets to notify"));
  // Attachments that are not images are left out. The bytes are base64 encoded because a JSON
  // string cannot carry raw binary data.
  nlohmann::json images = nlohmann::json::array();
  for (const auto& attachment : message.attachments)
    if (smseagle::is_image_attachment(attachment))
      images.push_back(
          {{"content", base64_encode(attachment.bytes())}, {"content_type", attachment.mime}});
  std::string text = message.body;
  // ascii_chars is indexed by the numeric value of the notification type, so the two must keep the
  // same order.
  if (status)
    text = context.asset.ascii_chars[static_cast<std::size_t>(message.notify_type)] + " " + text;
  // The list is held by reference to a member of this object, so a Kind must not outlive the call.
  struct Kind {
    const std::vector<std::string>& list;
    std::string_view method;
    std::string_view parameter;
  };
  const Kind kinds[] = {{phones, "sms.send_sms", "to"},
                        {groups, "sms.send_togroup", "groupname"},
                        {contacts, "sms.send_tocontact", "contactname"}};
  std::vector<PlanStep> steps;
  for (const auto& kind : kinds) {
    // The "batch" in the range expression is still the member flag; the loop variable of the same
    // name comes into scope only in the body. With the flag set, twelve phones go out as one
    // request of ten and one of two, and a batch does not mix phones with groups or contacts.
    for (const auto batch : target_batches(kind.list, batch ? 10 : 1)) {
      const std::string joined = fmt::format("{}", fmt::join(batch, ","));
      nlohmann::json params = {{"access_token", token.expose()},
                               {std::string(kind.parameter), joined},
                               {"flash", flash ? 1 : 0},
                               {"highpriority", priority},
                               {"message", text},
                               {"message_type", images.empty() ? "sms" : "mms"},
                               {"responsetype", "extended"},
                               {"test", test ? 1 : 0},
                               {"unicode", 1}};
      // The images are copied, not moved, because the next request needs them again.
      if (!images.empty()) params["attachments"] = images;
      OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
      request = append_header(std::move(request), "Content-Type", "application/json");
      request = json_value_body(std::move(request),
                                {{"method", kind.method}, {"params", std::move(params)}});
      steps.push_back(labelled_request_step(
          PlanStep::request(std::move(request), handle_smseagle_response), joined));
    }
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
