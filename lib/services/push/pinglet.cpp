/*
 * Turns a parsed Pinglet URL into a `Pinglet` object and builds one JSON POST from it. The parser
 * reads the path from its end, so that a server behind a path prefix works, and applies the size
 * limits on badges and metadata. `build_plan` relies on that and sends the stored pairs as they
 * are; code that fills the object by other means has to keep the limits itself. The API key
 * travels only in the bearer header, not in the URL or the body.
 */
#include "services/push/pinglet.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace pinglet {

constexpr std::string_view kSchemes[] = {"pinglet", "pinglets"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
// No slash stands between path and namespace in the last two forms because the path carries its
// own at both ends, as its default "/" shows.
constexpr std::string_view kTemplates[] = {
    "{schema}://{token}@{host}/{namespace}/{topic}",
    "{schema}://{token}@{host}:{port}/{namespace}/{topic}",
    "{schema}://{token}@{host}{path}{namespace}/{topic}",
    "{schema}://{token}@{host}:{port}{path}{namespace}/{topic}",
};
constexpr std::string_view kPriorities[] = {"silent", "normal", "urgent"};
constexpr std::string_view kSetsToken[] = {"token"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "namespace", .name = "Namespace", .type = ArgType::String, .required = true},
    {.key = "path", .name = "Path", .type = ArgType::String, .default_value = "/"},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "token", .name = "API Key", .type = ArgType::String, .required = true, .secret = true},
    {.key = "topic", .name = "Topic", .type = ArgType::String, .required = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "normal",
     .values = kPriorities},
    {.key = "token", .type = ArgType::String, .sets = kSetsToken},
    {.key = "badges", .name = "Badges", .type = ArgType::String, .prefix = ":"},
    {.key = "data", .name = "Metadata", .type = ArgType::String, .prefix = "+"},
};
constexpr PrefixEntry<std::string_view> kPriorityWords[] = {
    {"s", "silent"}, {"n", "normal"}, {"u", "urgent"}};
// Indexed directly by the numeric notify type, so the order must match that enumeration, and a
// type beyond the fourth would read past the end.
constexpr std::string_view kLevels[] = {"info", "success", "warning", "error"};

// False for an absent value as well as for an empty or blank one, so the parser needs a single
// test for each required part.
bool has_text(const std::optional<std::string>& text) {
  return text && regex_check(*text, R"(\s*[^\s]+)", "i").has_value();
}

// The limit counts characters and not bytes, so a multi-byte character is never split and the JSON
// text stays valid UTF-8.
std::string cut(std::string_view text, std::size_t chars) {
  return std::string(utf8::prefix(text, chars));
}

}  // namespace pinglet

constinit const ServiceDetails pinglet_details = {
    .throttle = std::chrono::milliseconds(500),
    .id = "pinglet",
    .name = "Pinglet",
    .schemes = pinglet::kSchemes,
    .constructor = construct_service<Pinglet, parse_pinglet_url>,
    .formats = pinglet::kFormats,
    .templates = pinglet::kTemplates,
    .tokens = pinglet::kTokens,
    .params = pinglet::kParams,
    .title_maxlen = 250,
    .body_maxlen = 3000,
};

Result<Pinglet> parse_pinglet_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, pinglet_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  std::optional<std::string> topic, name_space;
  // The topic is taken first, then the namespace, and what remains is the path prefix.
  // "/a/b/ns/topic" gives topic "topic", namespace "ns" and base "/a/b/". A path with one item
  // supplies only the topic, so the namespace check below fails.
  if (!items.empty()) {
    topic = items.back();
    items.pop_back();
  }
  if (!items.empty()) {
    name_space = items.back();
    items.pop_back();
  }
  // The base starts and ends with a slash in both cases, which lets the final path be joined
  // without testing for a prefix.
  std::string base = "/";
  if (!items.empty()) {
    base.clear();
    for (const auto& item : items) base += "/" + item;
    base += "/";
  }
  std::optional<std::string> token;
  // The user part supplies the key unless a non-empty `token` parameter replaces it; the check
  // comes afterwards and sees only the final value.
  if (url.user && !url.user->empty()) token = percent_decode(*url.user);
  if (const auto raw = query_value(url, "token"); raw && !raw->empty())
    token = percent_decode(*raw);
  if (!pinglet::has_text(token))
    return std::unexpected(
        config_error(pinglet_details, "an invalid Pinglet API Key was specified"));
  if (!pinglet::has_text(name_space))
    return std::unexpected(
        config_error(pinglet_details, "an invalid Pinglet Namespace was specified"));
  if (!pinglet::has_text(topic))
    return std::unexpected(config_error(pinglet_details, "an invalid Pinglet Topic was specified"));

  Pinglet pinglet;
  pinglet.token = Secret(*token);
  // Without the parameter the member keeps its default. A word that matches none of the prefixes
  // falls back to "normal" and does not fail the parse.
  if (const auto raw = query_value(url, "priority"))
    pinglet.priority =
        prefix_lookup<std::string_view>(pinglet::kPriorityWords, *raw).value_or("normal");
  for (const auto& [key, value] : url.colon_pairs) {
    // The key is cut before the lookup, so two keys that share their first 24 characters count as
    // the same badge.
    const std::string k = pinglet::cut(key, 24);
    const bool known = std::any_of(pinglet.badges.begin(), pinglet.badges.end(),
                                   [&](const auto& p) { return p.first == k; });
    // At most three different badges are kept. A fourth new key is skipped, but the loop goes on,
    // because a later pair may still belong to a badge already stored.
    if (!known && pinglet.badges.size() >= 3) continue;
    set_query_pair(pinglet.badges, k, pinglet::cut(value, 32));
  }
  // Metadata has length limits of 64 characters for a key and 256 for a value, but no limit on the
  // number of pairs.
  for (const auto& [key, value] : url.plus_pairs)
    set_query_pair(pinglet.data, pinglet::cut(key, 64), pinglet::cut(value, 256));
  const std::string path = fmt::format("{}{}/{}", base, *name_space, *topic);
  pinglet.url = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (url.port) pinglet.url += fmt::format(":{}", *url.port);
  // The path is encoded in one go after joining; "/" is in the list of characters to keep, so the
  // separators survive.
  pinglet.url += percent_encode(path, "/:@!$&'()*+=");
  return pinglet;
}

std::string Pinglet::debug() const {
  DebugStruct out("Pinglet");
  out.field("url", url)
      .field("token", token)
      .field("priority", priority)
      .raw("badges", debug_pairs(badges))
      .raw("data", debug_pairs(data));
  return out.finish();
}

PlanStep Pinglet::build_plan(const PreparedMessage& message, const SendContext& context) const {
  nlohmann::json body = {
      {"message", std::string(BODY_TEXT_PLACEHOLDER)},
      {"priority", priority},
      {"level", pinglet::kLevels[static_cast<std::size_t>(message.notify_type)]}};
  // An empty title is left out of the request altogether instead of being sent as an empty string.
  if (!message.title.empty()) body["title"] = message.title;
  // Turns the list of pairs into one JSON object with a member per key. `nlohmann::json` sorts
  // object keys, so the order from the URL is not kept.
  const auto object = [](const HeaderList& pairs) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : pairs) o[k] = v;
    return o;
  };
  // Both members are optional and appear only if the URL supplied pairs for them, so no empty
  // object is sent.
  if (!badges.empty()) body["badges"] = object(badges);
  if (!data.empty()) body["data"] = object(data);
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = bearer_auth(std::move(request), token.expose());
  request = json_body(std::move(request), body, message.body);
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
