/*
 * Turns a notifiarr URL into relay posts for Discord channels. parse_notifiarr_url gathers channel
 * texts from the path, the host and "to", reduces them to numeric ids and stores them with the
 * key, event and source. build_plan reads those fields later: it scans the body for Discord
 * mentions, builds one JSON object shared by the channels, then copies it per channel and adds
 * that channel's id. An unusable key or event fails the parse, while an unusable channel is
 * dropped with a warning, so a parsed object may hold no channels and build_plan has to check for
 * that.
 */
#include "services/push/notifiarr.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/target_list.hpp"
#include "services/common/discord.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"

namespace tidewing::services {

namespace notifiarr {

constexpr std::string_view kSchemes[] = {"notifiarr"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}/{targets}"};
constexpr std::string_view kChannelGroup[] = {"target_channel"};
constexpr std::string_view kKeyAliases[] = {"key"};
constexpr std::string_view kSourceAliases[] = {"from"};
constexpr std::string_view kKeySets[] = {"apikey"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "apikey", .name = "Token", .type = ArgType::String, .required = true, .secret = true},
    {.key = "target_channel", .name = "Target Channel", .type = ArgType::String, .prefix = "#"},
    targets_arg(kChannelGroup, true),
};
constexpr ArgSpec kParams[] = {
    {.key = "apikey", .type = ArgType::String, .aliases = kKeyAliases, .sets = kKeySets},
    {.key = "event", .name = "Discord Event ID", .type = ArgType::Int},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "no"},
    {.key = "source", .name = "Source", .type = ArgType::String, .aliases = kSourceAliases},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
};
constexpr std::string_view kLog = "tidewing::services::notifiarr";

// The decoded value of the first of `keys` whose raw value is present and not empty.
std::optional<std::string> first_decoded(const ParsedUrl& url,
                                         std::initializer_list<std::string_view> keys) {
  // An empty value does not stop the search: "source=&from=app" gives "app".
  for (const auto key : keys)
    if (const auto raw = query_value(url, key); raw && !raw->empty()) return percent_decode(*raw);
  return std::nullopt;
}

}  // namespace notifiarr

constinit const ServiceDetails notifiarr_details = {
    .throttle = std::chrono::milliseconds(40),
    .id = "notifiarr",
    .name = "Notifiarr",
    .schemes = notifiarr::kSchemes,
    .service_url = "https://notifiarr.com/",
    .constructor = construct_service<Notifiarr, parse_notifiarr_url>,
    .formats = notifiarr::kFormats,
    .templates = notifiarr::kTemplates,
    .tokens = notifiarr::kTokens,
    .params = notifiarr::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<Notifiarr> parse_notifiarr_url(const ParsedUrl& url) {
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  const auto event_text = arg_decoded(notifiarr_details, url, "event");
  const auto source_text = notifiarr::first_decoded(url, {"source", "from"});
  std::string key;
  if (auto query_key = notifiarr::first_decoded(url, {"apikey", "key"})) {
    key = std::move(*query_key);
    if (std::string host = percent_decode(url.host); !host.empty())
      targets.push_back(std::move(host));
  } else {
    key = percent_decode(url.host);
  }
  if (const auto raw = query_value(url, "to"); raw && !raw->empty()) {
    static const Regex separator = Regex::fixed(R"([ \t\r\n,#\\/]+)");
    // Decoding comes before the split, so an escaped "%2C" or "%23" separates items just as a
    // plain "," or "#" does.
    const std::string to = percent_decode(*raw);
    std::size_t pos = 0;
    // With "#12,34" the separator at 0 yields nothing, the one at 3 yields "12", and the last pass
    // finds none and takes "34" up to the end. The pattern needs at least one character, so pos
    // moves forward on each pass.
    while (pos <= to.size()) {
      const auto m = separator.find(to, pos);
      const std::size_t end = m ? m->start() : to.size();
      if (end > pos) targets.push_back(to.substr(pos, end - pos));
      if (!m) break;
      pos = m->end();
    }
  }
  if (key.empty())
    return std::unexpected(
        config_error(notifiarr_details, "an invalid Notifiarr API Key was specified"));
  Notifiarr arr;
  arr.apikey = Secret(key);
  if (event_text) {
    // Text that is not an integer rejects the whole URL. An event of 0 passes but means the same
    // as no event.
    const auto event = text_to_int(*event_text);
    if (!event)
      return std::unexpected(
          config_error(notifiarr_details, "an invalid Notifiarr Discord Event ID was specified"));
    arr.event = *event;
  }
  // The end is not anchored, so "#123abc" gives 123. The "%23" branch takes a "#" that is still
  // escaped after the decoding above.
  static const Regex channel = Regex::fixed(R"((?i)^\s*(?:#|%23)?([0-9]+))");
  for (const auto& item : unique_items(targets)) {
    std::uint64_t id = 0;
    bool ok = false;
    if (const auto m = channel.match_at(item)) {
      const std::string_view digits = m->group(1);
      // from_chars reports a number over 64 bits as out of range, so 18446744073709551616 leaves
      // ok false and is dropped with a warning instead of becoming a wrapped id. A repeated id has
      // ok true and takes neither branch below, so it is skipped without a warning.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      ok = ec == std::errc() && end == digits.data() + digits.size();
    }
    // Two spellings of one id ("123", "123abc") would post the message twice to one channel.
    if (ok && std::find(arr.channels.begin(), arr.channels.end(), id) == arr.channels.end())
      arr.channels.push_back(id);
    else if (!ok)
      service_warning(notifiarr::kLog,
                      fmt::format("Notifiarr: dropped invalid channel ({}) specified", item));
  }
  arr.include_image = arg_flag(notifiarr_details, url, "image");
  if (source_text) arr.source = regex_check(*source_text, "\\s*[^\\s]+", "i");
  return arr;
}

std::string Notifiarr::debug() const {
  DebugStruct out("Notifiarr");
  std::string ids = "[";
  for (std::size_t i = 0; i < channels.size(); ++i)
    ids += fmt::format("{}{}", i ? ", " : "", channels[i]);
  out.field("apikey", apikey).field("include_image", include_image).field("source", source);
  out.field("event", event).raw("channels", ids + "]");
  return out.finish();
}

PlanStep Notifiarr::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (channels.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("there were no Notifiarr channels to notify"));
  const auto image = asset_image_url(context.asset, message.notify_type, 3);
  std::vector<std::string> texts, roles, users;
  // A mention without an id becomes plain "@value" text and adds nothing to the ping lists. The
  // others use Discord's own forms, <@&id> for a role and <@id> for a user.
  for (const auto& mention : iter_discord_mentions(message.body)) {
    if (mention.id.empty()) {
      texts.push_back(fmt::format("@{}", mention.value));
    } else if (mention.role) {
      texts.push_back(fmt::format("<@&{}>", mention.id));
      roles.push_back(mention.id);
    } else {
      texts.push_back(fmt::format("<@{}>", mention.id));
      users.push_back(mention.id);
    }
  }
  std::string content;
  if (!texts.empty()) content = fmt::format("\U0001F449 {}", fmt::join(texts, " "));
  nlohmann::json text = {{"title", message.title},
                         {"content", content},
                         {"description", std::string(BODY_TEXT_PLACEHOLDER)},
                         {"footer", context.asset.app_desc}};
  // Both conditions are needed: image can be empty even when the user asked for one, and it is
  // dereferenced below.
  const bool with_image = include_image && image;
  if (with_image) text["icon"] = *image;
  // The notify type is an index into html_colors, so enum order and colour table must stay in
  // step. A missing ping is sent as the number 0, a present one as the id string.
  nlohmann::json discord = {
      {"color", context.asset.html_colors[static_cast<int>(message.notify_type)]},
      {"ping",
       {{"pingUser", users.empty() ? nlohmann::json(0) : nlohmann::json(users.front())},
        {"pingRole", roles.empty() ? nlohmann::json(0) : nlohmann::json(roles.front())}}},
      {"text", std::move(text)}};
  if (with_image) discord["images"] = {{"thumbnail", *image}};
  // An event of 42 gives update true and event "42"; 0 gives update false and an empty string.
  // Without a source the app id stands in.
  const nlohmann::json common = {{"source", source.value_or(context.asset.app_id)},
                                 {"type", notify_type_name(message.notify_type)},
                                 {"notification",
                                  {{"update", event != 0},
                                   {"name", context.asset.app_id},
                                   {"event", event != 0 ? fmt::format("{}", event) : ""}}},
                                 {"discord", std::move(discord)}};
  const std::string url = fmt::format("{}/api/v1/notification/bellcry", kNotifiarrApiBase);
  std::vector<PlanStep> steps;
  steps.reserve(channels.size());
  for (const auto id : channels) {
    // Working on a copy keeps common free of ids, so each request names just its own channel.
    nlohmann::json body = common;
    body["discord"]["ids"] = {{"channel", id}};
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Accept", "text/plain");
    request = append_header(std::move(request), "X-api-Key", apikey.expose());
    request = json_body(std::move(request), body, message.body);
    steps.push_back(labelled_request_step(PlanStep::request(expect_success(std::move(request))),
                                          fmt::format("#{}", id)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
