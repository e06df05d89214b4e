/*
 * Reads a flock URL into a token, a sender name and a list of targets, and turns a message into
 * FlockML posts. The target list picks the route: when it is empty, one post goes to the webhook
 * address with the token in its path; otherwise one post per target goes to the bot address, with
 * the token only in the body. Parsing leaves each target as u: or g: plus its id, so build_plan
 * copies it into the request unchanged.
 */
#include "services/chat/flock.hpp"

#include <algorithm>

#include "base/percent.hpp"
#include "base/regex.hpp"
#include "convert/escape.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace flock {

constexpr std::string_view kSchemes[] = {"flock"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}", "{schema}://{botname}@{token}",
                                           "{schema}://{botname}@{token}/{targets}",
                                           "{schema}://{token}/{targets}"};
constexpr std::string_view kTokenPattern = "^[a-z0-9-]+$";
constexpr std::string_view kIdPattern = "^[A-Z0-9_]+$";
constexpr std::string_view kTargetsGroup[] = {"to_channel", "to_user"};
constexpr ArgSpec kTokens[] = {
    kChatBotnameArg,
    targets_arg(kTargetsGroup),
    {.key = "to_channel", .name = "To Channel ID", .pattern = kIdPattern, .prefix = "#"},
    {.key = "to_user", .name = "To User ID", .pattern = kIdPattern, .prefix = "@"},
    {.key = "token",
     .name = "Access Key",
     .required = true,
     .secret = true,
     .pattern = kTokenPattern},
};
constexpr ArgSpec kParams[] = {
    kChatImageArg,
    kChatToArg,
};

}  // namespace flock

constinit const ServiceDetails flock_details = {
    .id = "flock",
    .name = "Flock",
    .schemes = flock::kSchemes,
    .service_url = kFlockHomePage,
    .constructor = construct_service<Flock, parse_flock_url>,
    .formats = flock::kFormats,
    .templates = flock::kTemplates,
    .tokens = flock::kTokens,
    .params = flock::kParams,
    .native_url = parse_flock_native_url,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<Flock> parse_flock_url(const ParsedUrl& url) {
  std::vector<std::string> items = path_and_to_targets(url);

  // The pattern lists lower-case letters only; the "i" flag lets upper-case tokens through as
  // well.
  auto token = regex_check(percent_decode(url.host), flock::kTokenPattern, "i");
  if (!token)
    return std::unexpected(
        config_error(flock_details, "an invalid Flock Access Key was specified"));

  // The user prefix is optional and the channel prefix is not, so a bare U123 becomes u:U123 while
  // a channel must come as #G1 or g:G1. A colon cannot be part of an id, so g:G1 never matches the
  // user pattern although that one is tried first.
  static const Regex user_pattern = Regex::fixed(R"((?i)^(@|u:)?(?P<id>[A-Z0-9_]+)\n?\z)");
  static const Regex channel_pattern = Regex::fixed(R"((?i)^(#|g:)(?P<id>[A-Z0-9_]+)\n?\z)");
  Flock flock;
  bool invalid = false;
  for (const auto& target : unique_items(items)) {
    std::string normalised;
    if (const auto user = user_pattern.find(target))
      normalised = fmt::format("u:{}", *user->named("id"));
    else if (const auto channel = channel_pattern.find(target))
      normalised = fmt::format("g:{}", *channel->named("id"));
    else {
      invalid = true;
      continue;
    }
    // "#G1" and "g:G1" name one channel: it gets one message.
    if (std::find(flock.targets.begin(), flock.targets.end(), normalised) == flock.targets.end())
      flock.targets.push_back(std::move(normalised));
  }
  // A bad target is dropped as long as a good one remains. When all were bad this must fail,
  // because an empty list would make build_plan post to the webhook instead.
  if (invalid && flock.targets.empty())
    return std::unexpected(config_error(flock_details, "no Flock targets to notify"));

  flock.token = std::move(*token);
  if (url.user) flock.user = percent_decode(*url.user);
  flock.include_image = arg_flag_or_false(flock_details, url, "image");
  return flock;
}

std::optional<std::string> parse_flock_native_url(std::string_view text) {
  static const Regex re =
      Regex::fixed(R"((?i)^https?://api\.flock\.com/hooks/sendMessage/(?P<token>[a-z0-9-]{24})/?)"
                   R"((?P<params>\?.+)?\n?$)");
  const auto m = re.find(text);
  if (!m) return std::nullopt;
  return fmt::format("flock://{}/{}", *m->named("token"), m->named("params").value_or(""));
}

std::string Flock::debug() const {
  return DebugStruct("Flock")
      .field("token", token)
      .field("user", user)
      .raw("targets", debug_list(targets))
      .field("include_image", include_image)
      .finish();
}

PlanStep Flock::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Escaping comes before the wrapping below, so the added tags stay markup. Title A and body B
  // give <flockml><b>A</b><br/>B</flockml>; an HTML body goes in as it is.
  const std::string title = escape_html(message.title, false, false);
  const std::string body = message.body_format == BodyFormat::Html
                               ? message.body
                               : escape_html(message.body, false, false);
  const std::string text = fmt::format(
      "<flockml>{}{}</flockml>", title.empty() ? "" : fmt::format("<b>{}</b><br/>", title), body);
  const auto image =
      include_image ? asset_image_url(context.asset, message.notify_type, 1) : std::nullopt;
  ChatPost post{
      .url = fmt::format("{}/{}", kFlockWebhookBase, token.expose()),
      .body = json{{"token", token.expose()},
                   {"flockml", body_text_slot()},
                   {"sendAs",
                    {{"name", user && !user->empty() ? *user : context.asset.app_id},
                     {"profileImage", text_or_null(image)}}}},
  };
  if (targets.empty()) return chat_post_step(post, text, context);

  post.url = kFlockBotUrl;
  std::vector<PlanStep> steps;
  for (const auto& target : targets) {
    // Each target gets its own copy, so one recipient's "to" never reaches another post. The
    // std::get relies on the body having been set as JSON above.
    ChatPost one = post;
    std::get<json>(one.body)["to"] = target;
    steps.push_back(labelled_request_step(chat_post_step(one, text, context), target));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
