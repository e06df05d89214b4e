/*
 * Converts an exotel URL into checked account data, a sender and targets, then into form requests
 * to the API host of the chosen region. The host position holds the sender, which may be a phone
 * number, a six-digit code or a name. All checks happen in the parser, and the object is filled
 * only after they have passed, so build_plan uses region, priority and source as they are.
 */
#include "services/sms/exotel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace exotel {

constexpr std::string_view kSchemes[] = {"exotel"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{sid}:{token}@{from_phone}",
    "{schema}://{sid}:{token}@{from_phone}/{targets}",
};
// The from_phone pattern has three branches: a name of 3 to 16 characters with at least one
// letter, dot or hyphen, exactly six digits, or nine and more phone characters. The parser tells
// the same three kinds of sender apart.
constexpr std::array<ArgSpec, 5> kTokens = {{
    {.key = "from_phone",
     .name = "From Phone No / Sender ID",
     .type = ArgType::String,
     .required = true,
     .pattern =
         R"(^(?:(?=.{3,16}$)(?=.*[A-Z.-])[A-Z0-9][A-Z0-9.-]*|[0-9]{6}|\+?[0-9\s)(+-]{9,})$)"},
    {.key = "sid",
     .name = "Account SID",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    kTargetPhoneToken,
    kOptionalTargetsToken,
    {.key = "token", .name = "Token", .type = ArgType::String, .required = true, .secret = true},
}};
constexpr std::string_view kKeyAlias[] = {"key"};
constexpr std::string_view kPriorities[] = {"normal", "high"};
constexpr std::string_view kRegions[] = {"us", "in"};
constexpr std::string_view kSetsSid[] = {"sid"};
constexpr std::array<ArgSpec, 9> kParams = {{
    {.key = "apikey",
     .name = "API Key",
     .type = ArgType::String,
     .secret = true,
     .aliases = kKeyAlias},
    kBatchParam,
    kFromSetsFromPhone,
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "normal",
     .values = kPriorities},
    {.key = "region",
     .name = "Region Name",
     .type = ArgType::Choice,
     .default_value = "us",
     .values = kRegions},
    {.key = "sid", .type = ArgType::String, .sets = kSetsSid},
    kToTargetsParam,
    kTokenSetsToken,
    {.key = "unicode", .name = "Unicode Characters", .type = ArgType::Bool, .default_value = "yes"},
}};

constexpr std::uint16_t kAccepted[] = {200};
constexpr GatewayShape kShape = {
    .body = GatewayShape::Body::Form, .statuses = kAccepted, .no_target = NoTargetError::Config};

// The pattern is compiled on the first call and then shared. It takes 3 to 16 characters, one
// letter or digit and 2 to 15 more, in either case. It also matches plain digits, so the parser
// has to sort those out itself.
const Regex& exotel_sender_regex() {
  static const Regex pattern = Regex::fixed(R"((?i)^[A-Z0-9][A-Z0-9.-]{2,15}$)");
  return pattern;
}

// Accepts any leading part of a priority word: "n" and "norm" give normal, "hi" and "+" give high,
// while "highest" gives nothing because it is longer than the word. The empty text is refused
// first, since every word starts with it and it would pass as normal. The text must already be
// trimmed and in lower case. The views returned point to literals, so they outlive the argument.
std::optional<std::string_view> exotel_priority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (std::string_view("normal").starts_with(text)) return "normal";
  if (std::string_view("+").starts_with(text) || std::string_view("high").starts_with(text))
    return "high";
  return std::nullopt;
}

}  // namespace exotel

constinit const ServiceDetails exotel_details = {
    .id = "exotel",
    .name = "Exotel",
    .schemes = exotel::kSchemes,
    .service_url = "https://exotel.com/",
    .constructor = construct_service<Exotel, parse_exotel_url>,
    .formats = exotel::kFormats,
    .templates = exotel::kTemplates,
    .tokens = exotel::kTokens,
    .params = exotel::kParams,
    .title_maxlen = 0,
    .body_maxlen = 2000,
};

Result<Exotel> parse_exotel_url(const ParsedUrl& url) {
  std::vector<std::string> texts = url_path_items(url);
  std::string sender = url_host(url);
  std::string sid = url_user(url);
  std::string token = url_password(url);
  const std::string region_text = arg_text(exotel_details, url, "region");
  if (auto value = arg_decoded(exotel_details, url, "token")) token = std::move(*value);
  if (auto value = arg_decoded(exotel_details, url, "sid")) sid = std::move(*value);
  const auto apikey = first_query_decoded(url, {"apikey", "key"});
  // Later sources replace earlier ones: a from argument overrides the host, and a source argument
  // overrides both.
  if (auto value = arg_decoded(exotel_details, url, "from")) sender = std::move(*value);
  if (auto value = query_value_decoded(url, "source")) sender = std::move(*value);
  append_to_phone_list(texts, url, false);
  const std::string priority_text = utf8::to_ascii_lower(arg_text(exotel_details, url, "priority"));
  Exotel exotel;
  exotel.batch = arg_flag(exotel_details, url, "batch");
  exotel.unicode = arg_flag(exotel_details, url, "unicode");

  auto checked_sid = non_blank(sid);
  if (!checked_sid)
    return std::unexpected(config_error(exotel_details, "an invalid Exotel SID was specified"));
  auto checked_token = non_blank(token);
  if (!checked_token)
    return std::unexpected(
        config_error(exotel_details, "an invalid Exotel API Token was specified"));
  // Without a separate API key the account SID serves as the key, including a SID that came from
  // the sid argument.
  auto checked_key = non_blank(apikey ? *apikey : sid);
  if (!checked_key)
    return std::unexpected(config_error(exotel_details, "an invalid Exotel API Key was specified"));
  const auto region = non_blank(region_text);
  // A blank region becomes an empty word and fails the test below, so it does not fall back to a
  // default.
  const std::string region_word = region ? utf8::to_ascii_lower(*region) : std::string();
  if (region_word != "us" && region_word != "in")
    return std::unexpected(config_error(exotel_details, "the Exotel region specified is invalid"));
  const auto priority = exotel::exotel_priority(trim_text(priority_text));
  if (!priority)
    return std::unexpected(
        config_error(exotel_details, "an invalid Exotel priority was specified"));
  const auto checked_sender = non_blank(sender);
  std::optional<std::string> source;
  // The phone check goes first, so a sender that passes it is stored as digits. Any other sender
  // is kept as written.
  if (checked_sender) {
    if (const auto number = phone_number_check(*checked_sender, 9)) {
      source = number->number;
    } else if (exotel::exotel_sender_regex().match_at(*checked_sender)) {
      const bool digits = std::all_of(checked_sender->begin(), checked_sender->end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
      // A sender made only of digits must be exactly six long: "123456" is kept, but "1234567" is
      // refused unless it passed the phone check. One letter, dot or hyphen is enough to lift this
      // limit, as in "ACME-1".
      if (!digits || checked_sender->size() == 6) source = *checked_sender;
    }
  }
  if (!source)
    return std::unexpected(config_error(
        exotel_details, "the Account (From) Phone # / Sender ID specified is invalid"));

  exotel.sid = std::move(*checked_sid);
  exotel.token = std::move(*checked_token);
  exotel.apikey = std::move(*checked_key);
  // A literal is assigned here, so the field does not depend on region_word, which ends with this
  // call.
  exotel.region = region_word == "in" ? "in" : "us";
  exotel.priority = *priority;
  exotel.source = std::move(*source);
  // With no target given, the message goes to the sender itself. If targets were given but none is
  // valid, the list stays empty and the sender is not used in their place.
  if (texts.empty())
    exotel.targets.push_back(exotel.source);
  else
    exotel.targets = valid_phone_digits(texts, 9);
  return exotel;
}

std::string Exotel::debug() const {
  DebugStruct out("Exotel");
  out.field("sid", sid)
      .field("token", token)
      .field("apikey", apikey)
      .field("region", region)
      .field("unicode", unicode)
      .field("batch", batch)
      .field("priority", priority)
      .field("source", source)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Exotel::build_plan(const PreparedMessage& message, const SendContext& context) const {
  GatewayShape shape = exotel::kShape;
  // In batch mode 250 targets make three requests, for 100, 100 and 50 numbers, and each is
  // labelled by its count.
  shape.batch = batch ? 100 : 1;
  if (batch) shape.label = {.kind = LabelRule::Kind::Count};
  // The SID is part of the path, while the API key and the token form the Basic login, so a
  // separate key changes the login and not the account addressed.
  const GatewayCall call{
      fmt::format("{}/v1/Accounts/{}/Sms/send",
                  region == "in" ? kExotelApiBaseIn : kExotelApiBaseUs, sid.expose()),
      GatewayAuth::basic(apikey.expose(), token),
      {{"Content-Type", "application/x-www-form-urlencoded"}}};
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    payload.pairs = {{"From", source},
                     {"Body", message.body},
                     {"EncodingType", unicode ? "unicode" : "plain"},
                     {"Priority", std::string(priority)}};
    // Each number adds another To pair, so the field repeats within one form. This needs a list of
    // pairs, as a map with unique keys would keep a single number.
    for (const auto& number : batch) payload.pairs.emplace_back("To", number);
    return payload;
  };
  return gateway_plan(exotel_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
