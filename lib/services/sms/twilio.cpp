/*
 * Reads a twilio URL into a Twilio object and plans one form POST per target, as an SMS, a
 * WhatsApp message or a call. parse_twilio_url settles the method first, then the sender, whose
 * prefix sets the default mode, and last the targets, because which targets are kept depends on
 * all of these. build_plan relies on the stored forms: a sender of at most six characters is a
 * short code, and full numbers carry a plus sign. The method also decides the length limits, the
 * endpoint and whether the text is wrapped as TwiML.
 */
#include "services/sms/twilio.hpp"

#include <fmt/format.h>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/escape.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace twilio {

constexpr std::string_view kSchemes[] = {"twilio"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{account_sid}:{auth_token}@{from_phone}",
    "{schema}://{account_sid}:{auth_token}@{from_phone}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"short_code", "target_phone"};
constexpr std::array<ArgSpec, 6> kTokens = {{
    {.key = "account_sid",
     .name = "Account SID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^AC[a-f0-9]+$"},
    {.key = "auth_token",
     .name = "Auth Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]+$"},
    {.key = "from_phone",
     .name = "From Phone No",
     .type = ArgType::String,
     .required = true,
     .pattern = R"(^([a-z]+:)?\+?[0-9\s)(+-]+$)"},
    {.key = "short_code",
     .name = "Target Short Code",
     .type = ArgType::String,
     .pattern = "^[0-9]{5,6}$"},
    {.key = "target_phone",
     .name = "Target Phone No",
     .type = ArgType::String,
     .pattern = R"(^([a-z]+:)?[0-9\s)(+-]+$)",
     .prefix = "+"},
    targets_arg(kTargetGroup),
}};
constexpr std::string_view kSetsSid[] = {"account_sid"};
constexpr std::string_view kSetsToken[] = {"auth_token"};
constexpr std::string_view kMethods[] = {"sms", "call"};
constexpr std::array<ArgSpec, 6> kParams = {{
    {.key = "apikey",
     .name = "API Key",
     .type = ArgType::String,
     .secret = true,
     .pattern = "^SK[a-f0-9]+$"},
    kFromSetsFromPhoneWithSource,
    {.key = "method",
     .name = "Notification Method: sms or call",
     .type = ArgType::Choice,
     .default_value = "sms",
     .values = kMethods},
    {.key = "sid", .type = ArgType::String, .sets = kSetsSid},
    kToTargetsParam,
    {.key = "token", .type = ArgType::String, .sets = kSetsToken},
}};

constexpr std::uint16_t kAccepted[] = {201, 200};

// Lets a method be shortened: "s", "sm" and "sms" all match "sms", while "smsx" matches nothing.
// The empty check is needed because every word starts with the empty text, which would otherwise
// select the first method tried.
bool is_prefix_of(std::string_view text, std::string_view word) {
  return !text.empty() && word.starts_with(text);
}

}  // namespace twilio

constinit const ServiceDetails twilio_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "twilio",
    .name = "Twilio",
    .schemes = twilio::kSchemes,
    .service_url = "https://www.twilio.com/",
    .constructor = construct_service<Twilio, parse_twilio_url>,
    .formats = twilio::kFormats,
    .templates = twilio::kTemplates,
    .tokens = twilio::kTokens,
    .params = twilio::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

std::optional<std::pair<std::optional<std::string>, std::string>> split_channel_prefix(
    std::string_view text) {
  // The prefix ends at the first colon, so "whatsapp: +15551234567" gives "whatsapp" and
  // "+15551234567", and "a:b:c" gives "a" and "b:c". Something must follow the colon for a prefix
  // to be split off: "w:" comes back whole as the number, without a prefix. White space before the
  // colon stays in the prefix, which does no harm as only its first letter is looked at.
  static const Regex pattern = Regex::fixed(R"((?i)^\s*(?:([^:]+)\s*:\s*)?(.+)\n?\z)");
  const auto match = pattern.match_at(text);
  if (!match) return std::nullopt;
  std::optional<std::string> prefix;
  if (match->matched(1)) prefix = std::string(match->group(1));
  return std::make_pair(std::move(prefix), std::string(match->group(2)));
}

// Any other prefix, such as "tel", is not an error: it gives false, just as no prefix does, and
// the callers then treat the number as plain text unless the sender has set WhatsApp.
bool is_whatsapp_prefix(const std::optional<std::string>& prefix) {
  return prefix && !prefix->empty() && utf8::ascii_lower(prefix->front()) == 'w';
}

// A title "Hi" and a body "a<b" give <Response><Say>Hi</Say><Say>a&lt;b</Say></Response>. Empty
// texts are skipped, so a message without a title gets no empty element, and texts that are all
// empty leave just the bare Response pair.
std::string twiml_says(std::span<const std::string_view> texts) {
  std::string out = "<Response>";
  for (const auto text : texts) {
    if (text.empty()) continue;
    out += "<Say>";
    out += escape_html_basic(text);
    out += "</Say>";
  }
  out += "</Response>";
  return out;
}

Result<Twilio> parse_twilio_url(const ParsedUrl& url) {
  std::vector<std::string> target_texts = url_path_items(url);
  std::string sender = url_host(url);
  std::string sid = url_user(url);
  std::string token = url_password(url);
  // Query values replace what the user, password and host parts gave, so they are read before the
  // checks below and pass through the same patterns.
  if (auto value = arg_decoded(twilio_details, url, "token")) token = std::move(*value);
  if (auto value = arg_decoded(twilio_details, url, "sid")) sid = std::move(*value);
  std::optional<std::string> apikey;
  if (auto raw = query_value(url, "apikey"); raw && !raw->empty()) apikey = std::string(*raw);
  if (auto value = first_query_decoded(url, {"source", "from"})) sender = std::move(*value);
  append_to_phone_list(target_texts, url, true);
  const std::string method_text = arg_text(twilio_details, url, "method");

  auto checked_sid = regex_check(sid, "^AC[a-f0-9]+$", "i");
  if (!checked_sid)
    return std::unexpected(
        config_error(twilio_details, "an invalid Twilio Account SID was specified"));
  auto checked_token = regex_check(token, "^[a-z0-9]+$", "i");
  if (!checked_token)
    return std::unexpected(
        config_error(twilio_details, "an invalid Twilio Authentication Token was specified"));
  // The API key is optional: one that fails the pattern becomes none instead of an error, and
  // build_plan then signs in with the account SID.
  if (apikey) apikey = regex_check(*apikey, "^SK[a-f0-9]+$", "i");

  Twilio twilio;
  twilio.account_sid = std::move(*checked_sid);
  twilio.auth_token = std::move(*checked_token);
  if (apikey) twilio.apikey = Secret(std::move(*apikey));

  const std::string method = utf8::to_ascii_lower(method_text);
  if (twilio::is_prefix_of(method, "sms")) {
    twilio.method = Twilio::Method::Sms;
  } else if (twilio::is_prefix_of(method, "call")) {
    twilio.method = Twilio::Method::Call;
  } else {
    return std::unexpected(
        config_error(twilio_details, "the Twilio notification method specified is invalid"));
  }

  constexpr std::string_view kBadSender =
      "the Account (From) Phone # or Short-code specified is invalid";
  const auto split_sender = split_channel_prefix(sender);
  if (!split_sender) return std::unexpected(config_error(twilio_details, std::string(kBadSender)));
  // The sender's prefix decides for the whole list: a WhatsApp sender makes every target WhatsApp,
  // whereas a text sender leaves the choice to each target's own prefix.
  twilio.default_mode =
      is_whatsapp_prefix(split_sender->first) ? Twilio::Mode::WhatsApp : Twilio::Mode::Text;
  if (twilio.method == Twilio::Method::Call && twilio.default_mode == Twilio::Mode::WhatsApp)
    return std::unexpected(config_error(
        twilio_details, "the notification method Call is not valid along message mode Whatsapp"));
  const auto sender_number = phone_number_check(split_sender->second, 5);
  if (!sender_number) return std::unexpected(config_error(twilio_details, std::string(kBadSender)));
  // The length tells the kind of sender: 12345 is kept as a short code, 15551234567 becomes
  // +15551234567, and anything from seven to ten digits is refused.
  const std::size_t digits = sender_number->number.size();
  const bool short_code = digits <= 6;
  if (short_code) {
    twilio.source = sender_number->number;
  } else if (digits >= 11) {
    twilio.source = "+" + sender_number->number;
  } else {
    return std::unexpected(
        config_error(twilio_details, "the Account (From) Phone # specified is invalid"));
  }

  const std::vector<std::string_view> views(target_texts.begin(), target_texts.end());
  for (const auto& text : split_phone_text(views, true)) {
    // Text that cannot be split fails the whole URL, while a number that fails its own check
    // further down only drops that one target.
    const auto split = split_channel_prefix(text);
    if (!split)
      return std::unexpected(config_error(twilio_details, "an invalid target was specified"));
    const Twilio::Mode mode =
        twilio.default_mode == Twilio::Mode::WhatsApp || is_whatsapp_prefix(split->first)
            ? Twilio::Mode::WhatsApp
            : Twilio::Mode::Text;
    const auto number = phone_number_check(split->second, 10);
    if (!number) continue;
    // WhatsApp targets are left out when the sender is a short code or the method is a call. The
    // list may therefore end up empty although the URL named targets; build_plan handles that
    // case.
    if (mode == Twilio::Mode::WhatsApp && (short_code || twilio.method == Twilio::Method::Call))
      continue;
    twilio.targets.emplace_back(mode, "+" + number->number);
  }
  return twilio;
}

// Calls get room for a long text and a title, which build_plan speaks as an element of its own. An
// SMS has a title limit of 0, and build_plan sends only the body for it.
MessageLimits twilio_limits_override(const Twilio& twilio) {
  if (twilio.method == Twilio::Method::Call) return {.title_maxlen = 250, .body_maxlen = 4000};
  return {.title_maxlen = 0, .body_maxlen = 160};
}

std::optional<MessageLimits> Twilio::limits_override(std::string_view, std::string_view, BodyFormat,
                                                     const SendContext&) const {
  return twilio_limits_override(*this);
}

std::string Twilio::debug() const {
  std::string target_list = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) target_list += ", ";
    target_list += fmt::format("({}, {})", targets[i].first == Mode::WhatsApp ? "WhatsApp" : "Text",
                               debug_quote(targets[i].second));
  }
  target_list += "]";
  DebugStruct out("Twilio");
  // The API key is shown only as set or not set, so its value does not reach the debug text.
  out.field("account_sid", account_sid)
      .field("auth_token", auth_token)
      .raw("apikey", apikey ? "Some(\"***\")" : "None")
      .raw("method", method == Method::Call ? "Call" : "Sms")
      .raw("default_mode", default_mode == Mode::WhatsApp ? "WhatsApp" : "Text")
      .field("source", source)
      .raw("targets", target_list);
  return out.finish();
}

PlanStep Twilio::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The stored length is enough to tell the two kinds apart: parsing leaves a short code at five
  // or six characters, while a full number has at least twelve with its plus sign.
  const bool short_code = source.size() <= 6;
  // Works on a copy because the method is const and the fallback below may add an entry.
  auto sends = targets;
  if (sends.empty()) {
    // A call without a target would place no call at all: refuse it rather than report a
    // delivery that never happened.
    if (short_code || method == Twilio::Method::Call)
      return no_valid_targets_step(twilio_details, NoTargetError::InvalidMessage);
    // A full number without targets sends the message to itself, in the mode its own prefix
    // selected.
    sends.emplace_back(default_mode, source);
  }
  const bool call = method == Twilio::Method::Call;
  const std::string url = fmt::format("{}/2010-04-01/Accounts/{}/{}", kTwilioApiBase,
                                      account_sid.expose(), call ? "Calls.json" : "Messages.json");
  std::string content = message.body;
  // A call body that begins with "<" is taken to be TwiML already and goes out unchanged, so the
  // title is not spoken in that case. Wrapping it would escape its tags and have them read aloud.
  if (call && !message.body.starts_with('<')) {
    const std::string_view texts[] = {message.title, message.body};
    content = twiml_says(texts);
  }
  // The API key replaces only the user name: auth_token stays the password, and the path above
  // still names the account SID.
  const std::string& user = apikey ? apikey->expose() : account_sid.expose();

  std::vector<PlanStep> steps;
  for (const auto& [mode, number] : sends) {
    const bool whatsapp = mode == Twilio::Mode::WhatsApp;
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Accept", "application/json");
    request = basic_auth(std::move(request), user, auth_token.expose());
    // A WhatsApp message needs the channel on both ends, as in From whatsapp:+15551234567 and To
    // whatsapp:+15557654321. The stored numbers carry no channel, so it is added for each request.
    request = form_body(std::move(request), {{call ? "Twiml" : "Body", content},
                                             {"From", whatsapp ? "whatsapp:" + source : source},
                                             {"To", whatsapp ? "whatsapp:" + number : number}});
    steps.push_back(
        labelled_request_step(expect_status(std::move(request), twilio::kAccepted), number));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
