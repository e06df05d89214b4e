/*
 * Turns a pingram URL into a service object and a message into one JSON post per recipient.
 * parse_pingram_url checks the key, settles mode, region and channels, then folds the target items
 * into recipients that may hold an id, a number and an e-mail address together. build_plan makes
 * the part of the body that the recipients share once, then copies it for each and adds that
 * recipient's addresses and copy lists. Channel names chosen while parsing become JSON keys in
 * message mode, so the two functions must agree on them.
 */
#include "services/push/pingram.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/escape.hpp"
#include "convert/html.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"

namespace tidewing::services {

namespace pingram {

// The parser runs this with the "i" flag, so upper case passes too. pingram_sk_ab.1 matches;
// pingram_ab.1 does not, for want of the sk or pk part.
constexpr std::string_view kKeyPattern = "^pingram_(?:sk|pk)_[a-z0-9_.-]+$";
constexpr std::string_view kSchemes[] = {"pingram"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}/{targets}",
                                           "{schema}://{type}@{apikey}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_email", "target_id", "target_sms"};
// The parser compares lowered names with this list, so entries must be lower case. A name added
// here without its own branch in build_plan falls into the last one, as slack does, and is sent as
// a "text" field.
constexpr std::string_view kChannels[] = {"call",  "email", "inapp",   "mobile_push",
                                          "slack", "sms",   "web_push"};
constexpr std::string_view kModes[] = {"message", "template"};
constexpr std::string_view kRegions[] = {"us", "ca", "eu"};
constexpr std::string_view kKeySets[] = {"apikey"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kTypeSets[] = {"type"};
constexpr ArgSpec kTokens[] = {
    apikey_token(kKeyPattern),
    {.key = "target_email", .name = "Target Email", .type = ArgType::Email},
    {.key = "target_id", .name = "Target ID", .type = ArgType::String, .prefix = "@"},
    {.key = "target_sms", .name = "Target SMS", .type = ArgType::String},
    targets_arg(kTargetGroup),
    {.key = "type",
     .name = "Message Type",
     .type = ArgType::String,
     .pattern = "^[A-Z0-9_-]+$",
     .note = "defaults to the app id"},
};
constexpr ArgSpec kParams[] = {
    {.key = "apikey", .type = ArgType::String, .sets = kKeySets},
    {.key = "bcc", .name = "Blind Carbon Copy", .type = ArgType::List, .delim = ", "},
    {.key = "cc", .name = "Carbon Copy", .type = ArgType::List, .delim = ", "},
    {.key = "channels",
     .name = "Channels",
     .type = ArgType::List,
     .values = kChannels,
     .delim = ", "},
    {.key = "from", .name = "From Email", .type = ArgType::String},
    {.key = "mode", .name = "Mode", .type = ArgType::Choice, .values = kModes},
    {.key = "region",
     .name = "Region Name",
     .type = ArgType::Choice,
     .default_value = "us",
     .values = kRegions},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "type", .type = ArgType::String, .sets = kTypeSets},
    {.key = "tokens", .name = "Template Tokens", .type = ArgType::String, .prefix = ":"},
};
constexpr std::string_view kLog = "tidewing::services::pingram";

// An empty value counts as absent, so "?apikey=" or "?type=" still lets the parser fall back to
// the host or the user part.
std::optional<std::string> raw_decoded(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw || raw->empty()) return std::nullopt;
  return percent_decode(*raw);
}

// The addresses of a cc or bcc text that parse, as written, once each, in order.
std::vector<std::string> pingram_email_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  for (const auto& candidate : split_plain(*text))
    if (e_mail_parse(candidate)) push_unique(out, candidate);
  return out;
}

// The body is parsed before the status is looked at: a 202 without valid JSON fails, and an error
// status without it is reported as an invalid response instead of by its code.
PlanStep on_pingram_response(Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(sent.error());
  if (!response_json(*sent))
    return PlanStep::failed(NotifyError::service("invalid response from Pingram server"));
  if (sent->status == 200 || sent->status == 202) return PlanStep::done();
  return PlanStep::failed(status_error(*sent));
}

std::string debug_recipient(const PingramRecipient& r) {
  DebugStruct out("Recipient");
  out.field("id", r.id).field("number", r.number).field("email", r.email);
  return out.finish();
}

}  // namespace pingram

constinit const ServiceDetails pingram_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "pingram",
    .name = "Pingram",
    .schemes = pingram::kSchemes,
    .service_url = "https://pingram.io/",
    .constructor = construct_service<Pingram, parse_pingram_url>,
    .formats = pingram::kFormats,
    .templates = pingram::kTemplates,
    .tokens = pingram::kTokens,
    .params = pingram::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

// A bad key, mode, message type, region or channel rejects the URL. A bad address in from, cc or
// bcc is dropped silently, and a bad target is dropped with a warning.
Result<Pingram> parse_pingram_url(const ParsedUrl& url) {
  std::vector<std::string> entries;
  if (!url.host.empty()) entries.push_back(percent_decode(url.host));
  std::optional<std::string> from_text;
  if (const auto raw = query_value(url, "from"); raw && !raw->empty()) {
    // Trimming comes before decoding, so literal trailing whitespace goes while an encoded %20
    // stays in the text.
    std::string_view trimmed = trim_end(*raw);
    if (!trimmed.empty()) from_text = percent_decode(trimmed);
  }
  for (auto& item : split_items(url.fullpath.value_or(""))) entries.push_back(std::move(item));
  // Without an apikey parameter the first entry, normally the host, is the key and leaves the
  // target list. With one, the host stays in the list and is read as a target.
  std::optional<std::string> key = pingram::raw_decoded(url, "apikey");
  if (!key && !entries.empty()) {
    key = std::move(entries.front());
    entries.erase(entries.begin());
  }
  const auto region_text = arg_decoded(pingram_details, url, "region");
  const auto channels_text = arg_decoded(pingram_details, url, "channels");
  const auto mode_text = arg_decoded(pingram_details, url, "mode");
  std::optional<std::string> type = pingram::raw_decoded(url, "type");
  if (!type && url.user && !url.user->empty()) type = percent_decode(*url.user);
  if (auto to = pingram::raw_decoded(url, "to")) entries.push_back(std::move(*to));
  const auto cc_text = arg_decoded(pingram_details, url, "cc");
  const auto bcc_text = arg_decoded(pingram_details, url, "bcc");
  Pingram pingram;
  pingram.tokens = url.colon_pairs;
  const auto checked = key ? regex_check(*key, pingram::kKeyPattern, "i") : std::nullopt;
  if (!checked)
    return std::unexpected(
        config_error(pingram_details, "an invalid Pingram API Key was specified"));
  pingram.apikey = Secret(*checked);
  if (from_text)
    if (const auto address = e_mail_parse(*from_text))
      pingram.from = std::pair{address->full_email, address->name};
  // Any leading part of a mode name will do: "t" or "temp" gives Template, "m" gives Message,
  // "tmp" is an error. Without a mode, the presence of a message type selects Template.
  if (mode_text && !mode_text->empty()) {
    if (std::string_view("template").starts_with(*mode_text))
      pingram.mode = PingramMode::Template;
    else if (std::string_view("message").starts_with(*mode_text))
      pingram.mode = PingramMode::Message;
    else
      return std::unexpected(
          config_error(pingram_details, "the Pingram mode specified is invalid"));
  } else {
    pingram.mode = type ? PingramMode::Template : PingramMode::Message;
  }
  if (type && !regex_check(*type, "^[A-Z0-9_-]+$", "i"))
    return std::unexpected(
        config_error(pingram_details, "an invalid Pingram Message Type was specified"));
  pingram.message_type = type;
  const std::string region = region_text ? utf8::to_ascii_lower(*region_text) : "us";
  if (region == "us")
    pingram.base = kPingramUsBase;
  else if (region == "ca")
    pingram.base = kPingramCaBase;
  else if (region == "eu")
    pingram.base = kPingramEuBase;
  else
    return std::unexpected(
        config_error(pingram_details, "the Pingram region specified is invalid"));
  for (const auto& item : unique_items_of_text(channels_text)) {
    const std::string lowered = utf8::to_ascii_lower(item);
    if (std::find(std::begin(pingram::kChannels), std::end(pingram::kChannels), lowered) ==
        std::end(pingram::kChannels))
      return std::unexpected(
          config_error(pingram_details, "the Pingram forced channel specified is invalid"));
    // Lowering can make two items equal, such as "SMS" and "sms", so duplicates are checked again
    // here.
    push_unique(pingram.channels, lowered);
  }
  static const Regex id_pattern = Regex::fixed(R"((?i)^\s*(?:@|%40)?([\w_-]+)\s*$)");
  PingramRecipient current;
  // Resetting current is needed after the move, because a moved-from std::optional still counts as
  // set and its fields would look taken for the next recipient.
  const auto close = [&] {
    if (!current.empty()) pingram.targets.push_back(std::move(current));
    current = {};
  };
  // Neighbouring items share a recipient until a kind repeats: e-mail A, phone P, e-mail B gives
  // {A, P} and {B}. Groups run across entries, so an item from "to" can join the last path item.
  // The phone test must stay ahead of the id test, whose pattern also matches plain digits.
  for (const auto& entry : entries) {
    for (const auto& item : split_plain(entry)) {
      if (e_mail_parse(item)) {
        if (current.email) close();
        current.email = item;
        // Without forced channels, the first e-mail or phone item picks the channel for the whole
        // service. The list is then no longer empty, so later items of the other kind add nothing.
        if (pingram.channels.empty()) pingram.channels.emplace_back("email");
      } else if (const auto phone = phone_number_check(item, 10)) {
        if (current.number) close();
        current.number = item.starts_with('+') ? "+" + phone->number : phone->number;
        if (pingram.channels.empty()) pingram.channels.emplace_back("sms");
      } else if (const auto m = id_pattern.match_at(item)) {
        if (current.id) close();
        current.id = std::string(m->group(1));
      } else {
        service_warning(pingram::kLog, "Pingram: dropped an invalid target");
      }
    }
  }
  // The last group has no following item to close it, so without this call it would be lost.
  close();
  pingram.cc = pingram::pingram_email_list(cc_text);
  pingram.bcc = pingram::pingram_email_list(bcc_text);
  return pingram;
}

std::string Pingram::debug() const {
  DebugStruct out("Pingram");
  std::string recipients = "[";
  for (std::size_t i = 0; i < targets.size(); ++i)
    recipients += (i ? ", " : "") + pingram::debug_recipient(targets[i]);
  out.field("apikey", apikey).field("message_type", message_type);
  out.raw("mode", mode == PingramMode::Template ? "Template" : "Message").field("base", base);
  out.raw("channels", debug_list(channels)).raw("targets", recipients + "]");
  out.raw("from",
          from ? fmt::format("Some(({}, {}))", debug_quote(from->first), debug_quote(from->second))
               : std::string("None"));
  out.raw("cc", debug_list(cc))
      .raw("bcc", debug_list(bcc))
      .raw("tokens", nlohmann::json(tokens).dump());
  return out.finish();
}

PlanStep Pingram::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there are no Pingram recipients to notify"));
  const Asset& asset = context.asset;
  const bool html = message.body_format == BodyFormat::Html;
  // Only the separate title fields fall back to the app id. short_message below uses the message's
  // own title: "Hi" and "there" become "Hi\nthere", while an empty title leaves just "there".
  const std::string title = message.title.empty() ? asset.app_id : message.title;
  const std::string body_text = html ? html_to_text(message.body) : message.body;
  const std::string short_message =
      message.title.empty() ? body_text : message.title + "\n" + body_text;
  const auto image_url = asset_image_url(asset, message.notify_type, 1);
  // Without an image URL the value is an explicit JSON null, so the image keys are still present
  // in the body.
  const nlohmann::json image = image_url ? nlohmann::json(*image_url) : nlohmann::json(nullptr);
  const std::string from_name = from && !from->second.empty() ? from->second : asset.app_id;
  nlohmann::json common = {{"type", message_type.value_or(asset.app_id)}};
  if (mode == PingramMode::Template) {
    nlohmann::json parameters = nlohmann::json::object();
    // User tokens go in first, so a token named appTitle, for example, is overwritten by the
    // built-in value set below.
    for (const auto& [key, value] : tokens) parameters[key] = value;
    // The body is represented by a placeholder here; the text itself is passed to json_body
    // separately, as message.body, without the HTML-to-text conversion.
    parameters["appBody"] = std::string(BODY_TEXT_PLACEHOLDER);
    parameters["appTitle"] = message.title;
    parameters["appType"] = notify_type_name(message.notify_type);
    parameters["appId"] = asset.app_id;
    parameters["appDescription"] = asset.app_desc;
    // Indexed by the numeric value of the notification type, so the colour table must follow the
    // order of that enum.
    parameters["appColor"] = asset.html_colors[static_cast<int>(message.notify_type)];
    parameters["appImageUrl"] = image;
    parameters["appUrl"] = asset.app_url;
    common["parameters"] = std::move(parameters);
  } else {
    for (const auto& channel : channels) {
      if (channel == "sms" || channel == "call") {
        common[channel] = {{"message", short_message}};
      } else if (channel == "email") {
        // E-mail takes HTML, so an HTML body goes in unchanged and a text body is escaped. The
        // other channels that carry the body use the plain-text form.
        nlohmann::json email = {
            {"subject", title},
            {"html", html ? message.body : escape_html(message.body, true, true)}};
        if (from) {
          email["senderEmail"] = from->first;
          email["senderName"] = from_name;
        }
        common[channel] = std::move(email);
      } else if (channel == "web_push") {
        common[channel] = {{"title", title}, {"message", body_text}, {"icon", image}};
      } else if (channel == "mobile_push") {
        common[channel] = {{"title", title}, {"message", body_text}};
      } else if (channel == "inapp") {
        common[channel] = {{"title", title}, {"image", image}};
      } else {
        common[channel] = {{"text", short_message}};
      }
    }
  }
  // Sender options apply in both modes. With copies but no sender, an empty "email" object is
  // still created, because the loop below adds cc and bcc only where that object exists.
  if (from)
    common["options"] = {{"email", {{"fromAddress", from->first}, {"fromName", from_name}}}};
  else if (!cc.empty() || !bcc.empty())
    common["options"] = {{"email", nlohmann::json::object()}};
  const std::string url = fmt::format("{}/send", base);
  std::vector<PlanStep> steps;
  steps.reserve(targets.size());
  for (const auto& recipient : targets) {
    // Each recipient needs its own copy, since "to" and the filtered copy lists differ and must
    // not carry over to the next one.
    nlohmann::json body = common;
    nlohmann::json to = nlohmann::json::object();
    if (recipient.email) to["email"] = *recipient.email;
    if (recipient.number) to["number"] = *recipient.number;
    if (recipient.id) to["id"] = *recipient.id;
    body["to"] = std::move(to);
    if (body.contains("options") && body["options"].contains("email")) {
      // A recipient does not get its own message again as a copy.
      const auto copies = [&](const std::vector<std::string>& list) {
        // The comparison is exact, so an address that differs in letter case still gets a copy.
        // With cc {A, B}, recipient A yields {B}, and a recipient without an e-mail address yields
        // {A, B}.
        nlohmann::json out = nlohmann::json::array();
        for (const auto& address : list)
          if (!recipient.email || address != *recipient.email) out.push_back(address);
        return out;
      };
      // A list left empty by the filter adds no key at all.
      if (auto list = copies(cc); !list.empty())
        body["options"]["email"]["ccAddresses"] = std::move(list);
      if (auto list = copies(bcc); !list.empty())
        body["options"]["email"]["bccAddresses"] = std::move(list);
    }
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = append_header(std::move(request), "Authorization",
                            fmt::format("Bearer {}", apikey.expose()));
    request = json_body(std::move(request), body, message.body);
    // The last case reads email unchecked. That holds because the parser stores no recipient whose
    // three fields are all unset; code that fills targets directly must keep this rule.
    const std::string label = recipient.id       ? *recipient.id
                              : recipient.number ? *recipient.number
                                                 : *recipient.email;
    steps.push_back(labelled_request_step(
        PlanStep::request(std::move(request), pingram::on_pingram_response), label));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
