/*
 * Reads a fluxer URL into one complete webhook address, on the cloud service or a private host,
 * and plans the posts to it. The parser settles the mode first, since host, port and path count
 * only in private mode. The plan sends the text posts and then one post per attachment, all
 * starting from a single shared request. Building a request and checking its response call each
 * other: a rate-limited post is waited for and built again until its retry budget is spent.
 */
#include "services/chat/fluxer.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "http/response.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace fluxer {

constexpr std::string_view kSchemes[] = {"fluxer", "fluxers"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{webhook_id}/{webhook_token}",
    "{schema}://{host}/{webhook_id}/{webhook_token}",
    "{schema}://{host}:{port}/{webhook_id}/{webhook_token}",
    "{schema}://{host}{path}{webhook_id}/{webhook_token}",
    "{schema}://{host}:{port}{path}{webhook_id}/{webhook_token}",
    "{schema}://{botname}@{webhook_id}/{webhook_token}",
    "{schema}://{botname}@{host}:{port}/{webhook_id}/{webhook_token}",
    "{schema}://{botname}@{host}:{port}{path}{webhook_id}/{webhook_token}",
};
// The native URL pattern accepts ids and tokens of any length from one character, so the minimum
// lengths are enforced only when parse_fluxer_url applies these two patterns.
constexpr std::string_view kIdPattern = "^[0-9]{10,}$";
constexpr std::string_view kTokenPattern = "^[A-Za-z0-9_\\-]{16,}$";
constexpr ArgSpec kTokens[] = {
    kChatBotnameArg,
    {.key = "host", .name = "Hostname"},
    {.key = "path", .name = "Path", .default_value = "/api/"},
    kChatPortArg,
    {.key = "webhook_id",
     .name = "Webhook ID",
     .required = true,
     .secret = true,
     .pattern = kIdPattern},
    {.key = "webhook_token",
     .name = "Webhook Token",
     .required = true,
     .secret = true,
     .pattern = kTokenPattern},
};
constexpr std::string_view kModes[] = {"cloud", "private"};
constexpr std::string_view kSetsBotname[] = {"botname"};
constexpr std::string_view kSetsPath[] = {"path"};
constexpr ArgSpec kParams[] = {
    kDiscordAvatarArg,
    kDiscordAvatarUrlArg,
    kDiscordFieldsArg,
    kDiscordFlagsArg,
    kDiscordFooterArg,
    kDiscordFooterLogoArg,
    kDiscordHrefArg,
    kDiscordImageArg,
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "cloud",
     .values = kModes,
     .inferred = true},
    {.key = "name", .sets = kSetsBotname},
    {.key = "path", .sets = kSetsPath},
    kDiscordPingArg,
    kDiscordThreadArg,
    {.key = "thread_name", .name = "Thread Name"},
    kDiscordTtsArg,
};

// An empty value is passed on as it is, not turned into nullopt, so callers that need real text
// test for it.
std::optional<std::string> decoded_query(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw) return std::nullopt;
  return percent_decode(*raw);
}

}  // namespace fluxer

constinit const ServiceDetails fluxer_details = {
    .id = "fluxer",
    .name = "Fluxer",
    .schemes = fluxer::kSchemes,
    .service_url = kFluxerHomePage,
    .constructor = construct_service<Fluxer, parse_fluxer_url>,
    .formats = fluxer::kFormats,
    .templates = fluxer::kTemplates,
    .tokens = fluxer::kTokens,
    .params = fluxer::kParams,
    .native_url = parse_fluxer_native_url,
    .title_maxlen = 250,
    .body_maxlen = 1750,
    .attachments = true,
};

Result<Fluxer> parse_fluxer_url(const ParsedUrl& url) {
  const ServiceDetails& d = fluxer_details;
  std::vector<std::string> items{percent_decode(url.host)};
  for (auto& item : split_items(url.fullpath.value_or(""))) items.push_back(std::move(item));

  std::string mode;
  if (const auto given = arg_decoded(d, url, "mode")) {
    mode = utf8::to_ascii_lower(trim_text(*given));
  } else {
    // Looking like a host is not enough for private mode. Three items are needed too, so that an
    // id and a token are still left after the host.
    const bool host_like = hostname_check(url.host) || ip_address_check(url.host);
    mode = host_like && items.size() >= 3 ? "private" : "cloud";
  }

  Fluxer fluxer;
  fluxer.options = read_discord_style_options(d, url);

  if (url.user) fluxer.user = percent_decode(*url.user);
  // The botname argument wins over name, and either one replaces the user part of the URL.
  if (auto name = fluxer::decoded_query(url, "botname"))
    fluxer.user = std::move(name);
  else if (auto alias = fluxer::decoded_query(url, "name"))
    fluxer.user = std::move(alias);
  const auto flags = fluxer::decoded_query(url, "flags");
  fluxer.thread_id = fluxer::decoded_query(url, "thread");
  fluxer.thread_name = fluxer::decoded_query(url, "thread_name");
  // This makes build_plan use the embed layout even for a body that is not Markdown. It is read
  // before the thread id goes through non_empty_text below, so it depends on the argument being
  // present.
  fluxer.force_markdown = fluxer.options.href_given || fluxer.thread_id.has_value();

  // Id and token are counted from the end, which lets a path of any depth stand before them. A
  // missing item becomes an empty string and fails its pattern below.
  const std::string token = items.size() >= 1 ? items[items.size() - 1] : "";
  const std::string id = items.size() >= 2 ? items[items.size() - 2] : "";
  std::optional<std::string> path;
  // Whatever lies between the host and the id is the path: the items host, a, b, id, token give
  // /a/b/. With three items there is nothing between, and the default is chosen later.
  if (items.size() > 3) {
    std::string joined;
    for (std::size_t i = 1; i + 2 < items.size(); ++i)
      joined += (joined.empty() ? "" : "/") + items[i];
    path = "/" + joined + "/";
  }
  if (auto given = fluxer::decoded_query(url, "path"); given && !given->empty())
    path = std::move(given);

  const auto valid_id = regex_check(id, fluxer::kIdPattern, "i");
  if (!valid_id)
    return std::unexpected(
        config_error(fluxer_details, "an invalid Fluxer Webhook ID was specified"));
  const auto valid_token = regex_check(token, fluxer::kTokenPattern, "i");
  if (!valid_token)
    return std::unexpected(
        config_error(fluxer_details, "an invalid Fluxer Webhook Token was specified"));
  if (mode != "cloud" && mode != "private")
    return std::unexpected(config_error(
        fluxer_details, fmt::format("an invalid Fluxer Mode ({}) was specified", mode)));

  const std::string host = percent_decode(url.host);
  if (mode == "private") {
    if (host.empty())
      return std::unexpected(
          config_error(fluxer_details, "an invalid Fluxer Hostname was provided"));
    // This has to run before the path and base are built, as both depend on the final mode. The
    // domain is matched anywhere in the host, so subdomains count too.
    if (utf8::to_ascii_lower(host).find(kFluxerCloudDomain) != std::string::npos) {
      const std::string text =
          fmt::format("Fluxer: the host {} is on the cloud domain {}; using cloud mode", host,
                      kFluxerCloudDomain);
      log::warn("tidewing::services::fluxer", "{}", text);
      warning_push(text);
      mode = "cloud";
    }
  }

  std::string normal = "/";
  if (mode == "private") {
    // Outer slashes are stripped and one is put back on each side, so "api/v2" and "//api/v2//"
    // both become /api/v2/. A missing or blank path means /api/, while one made only of slashes
    // means the root. The view points into path, which must stay unchanged meanwhile.
    std::string_view chosen = path ? trim_text(*path) : std::string_view();
    if (chosen.empty()) chosen = "/api/";
    while (chosen.starts_with('/')) chosen.remove_prefix(1);
    while (chosen.ends_with('/')) chosen.remove_suffix(1);
    normal = chosen.empty() ? "/" : fmt::format("/{}/", chosen);
  }

  // The value is only validated here, not stored: text that is not a whole number, or a negative
  // one, rejects the URL.
  if (flags && !flags->empty()) {
    const auto value = text_to_int(*flags);
    if (!value || *value < 0)
      return std::unexpected(
          config_error(fluxer_details, "an invalid Fluxer flags setting was specified"));
  }

  std::string base;
  if (mode == "private") {
    base = fmt::format("{}://{}", url.secure ? "https" : "http", host);
    if (url.port) base += fmt::format(":{}", *url.port);
    // Dropping the last slash avoids a double one before "webhooks" below: /api/ adds /api, and
    // the root path adds nothing.
    base += normal.substr(0, normal.size() - 1);
  } else {
    base = std::string(kFluxerCloudApiBase);
  }
  fluxer.notify_url = fmt::format("{}/webhooks/{}/{}", base, *valid_id, *valid_token);
  fluxer.user = non_empty_text(std::move(fluxer.user));
  fluxer.thread_id = non_empty_text(std::move(fluxer.thread_id));
  fluxer.thread_name = non_empty_text(std::move(fluxer.thread_name));
  return fluxer;
}

std::optional<std::string> parse_fluxer_native_url(std::string_view text) {
  // The version segment is optional and not captured, so it is lost in the conversion.
  static const Regex re = Regex::fixed(
      R"((?i)^https?://(?:api\.)?fluxer\.app/(?:(?:v[0-9]+/)?webhooks)/(?P<id>[0-9]+)/)"
      R"((?P<token>[A-Z0-9_-]+)/?(?P<params>\?.+)?$)");
  return discord_style_native_url(re, "fluxers", text);
}

std::string Fluxer::debug() const {
  DebugStruct out("Fluxer");
  out.field("notify_url", notify_url).field("user", user);
  discord_style_debug_fields(out, options)
      .field("thread_id", thread_id)
      .field("thread_name", thread_name)
      .raw("ping", debug_text_list(options.ping))
      .field("force_markdown", force_markdown);
  return out.finish();
}

namespace fluxer {

// One instance serves all posts of a message and their retries. It is held through pointers to
// const, so it must be complete before the first request is built from it.
struct FluxerShared {
  OutgoingRequest request;  // the request every post starts from
  EnvHandle env;
};

PlanStep build_fluxer_request(std::shared_ptr<const FluxerShared> shared, DiscordPost post,
                              unsigned budget);

// The budget is the number of retries left. A transport error fails at once without using it; only
// status 429 leads to another try.
PlanStep check_fluxer_response(std::shared_ptr<const FluxerShared> shared, DiscordPost post,
                               unsigned budget, Result<HttpResponse> result) {
  if (!result) return PlanStep::failed(std::move(result.error()));
  const HttpResponse& response = *result;
  if (response.status == 200 || response.status == 204) return PlanStep::done();
  if (response.status == 429 && budget > 0) {
    // A Retry-After that is missing or not a finite number leaves the wait at one second. Others
    // are clamped: 0.2 becomes 1 and 7200 becomes 3600. The finite test matters because NaN would
    // pass through the clamp and has no valid conversion to a duration.
    double seconds = 1.0;
    if (const auto header = response_header(response, "Retry-After"))
      if (const auto value = text_to_float(trim_text(*header)); value && std::isfinite(*value))
        seconds = *value;
    seconds = std::clamp(seconds, 1.0, 3600.0);
    std::vector<PlanStep> steps;
    steps.push_back(
        wait_step(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds))));
    // The test above keeps this unsigned subtraction from wrapping below zero.
    steps.push_back(build_fluxer_request(std::move(shared), std::move(post), budget - 1));
    return PlanStep::sequence(std::move(steps));
  }
  return PlanStep::failed(status_error(response));
}

PlanStep build_fluxer_request(std::shared_ptr<const FluxerShared> shared, DiscordPost post,
                              unsigned budget) {
  // The request is built before shared and post move into the callback, which keeps them for a
  // retry. The callback moves them out again, so it can serve only one result.
  OutgoingRequest request = discord_post_request(shared->request, post, *shared->env);
  return PlanStep::request(std::move(request), [shared = std::move(shared), post = std::move(post),
                                                budget](Result<HttpResponse> result) mutable {
    return check_fluxer_response(std::move(shared), std::move(post), budget, std::move(result));
  });
}

}  // namespace fluxer

PlanStep Fluxer::build_plan(const PreparedMessage& message, const SendContext& context) const {
  json base = discord_base_payload(options, user, message.notify_type, context.asset);
  if (thread_name) base["thread_name"] = *thread_name;

  // Without Markdown or a forced layout the message goes out as plain content.
  const bool embed = message.body_format == BodyFormat::Markdown || force_markdown;
  auto posts = build_discord_posts(discord_layout(options, embed, false), std::move(base), message,
                                   context.asset, false);

  auto shared = std::make_shared<fluxer::FluxerShared>();
  shared->request = new_request_with_agent(context, HttpMethod::Post, notify_url.expose());
  // The thread id travels in the query, whereas the thread name is part of the JSON payload. It is
  // added before any post copies the shared request.
  if (thread_id)
    shared->request = add_query(std::move(shared->request), {{"thread_id", *thread_id}});
  shared->env = context.env;

  std::vector<PlanStep> steps;
  // The final argument of 1 is the retry budget, so each post is sent at most twice.
  for (auto& post : posts.text_posts)
    steps.push_back(fluxer::build_fluxer_request(
        shared, DiscordPost{std::nullopt, std::make_shared<const json>(std::move(post))}, 1));
  for (const auto& attachment : message.attachments) {
    // A copy is taken because the same base payload serves every attachment. It is read without a
    // test, so build_discord_posts must provide it whenever the message has attachments.
    json payload = *posts.attachment_payload;
    payload["content"] = attachment.name;
    // Each post carries a single file, so the id is 0 every time.
    payload["attachments"] = json::array({{{"filename", attachment.name}, {"id", 0}}});
    steps.push_back(
        fluxer::build_fluxer_request(shared,
                                     DiscordPost{std::vector<Attachment>{attachment},
                                                 std::make_shared<const json>(std::move(payload))},
                                     1));
  }
  return PlanStep::sequence(std::move(steps));
}

}  // namespace tidewing::services
