#include "services/chat/nextcloudtalk.hpp"

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/plan.hpp"
#include "core/target_list.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace nextcloudtalk {

constexpr std::string_view kSchemes[] = {"nctalk", "nctalks"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
// The first two forms log in as a user, the last two as a bot. Parsing asks for one of the two,
// not for every token marked as required.
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{password}@{host}/{targets}",
                                           "{schema}://{user}:{password}@{host}:{port}/{targets}",
                                           "{schema}://{host}/{targets}?secret={secret}",
                                           "{schema}://{host}:{port}/{targets}?secret={secret}"};
constexpr std::string_view kTargetsGroup[] = {"target_room_id"};
constexpr std::string_view kSetsSecret[] = {"secret"};
constexpr ArgSpec kTokens[] = {
    kChatHostArg,
    {.key = "password", .name = "Password", .required = true, .secret = true},
    kChatPortArg,
    {.key = "secret", .name = "Secret", .required = true, .secret = true},
    {.key = "target_room_id", .name = "Room ID"},
    targets_arg(kTargetsGroup, true),
    {.key = "user", .name = "Username", .required = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "secret", .sets = kSetsSecret},
    {.key = "silent", .name = "Silent Notification", .type = ArgType::Bool, .default_value = "no"},
    {.key = "url_prefix", .name = "URL Prefix"},
    {.key = "headers", .name = "HTTP Header", .prefix = "+"},
};

}  // namespace nextcloudtalk

constinit const ServiceDetails nextcloudtalk_details = {
    .id = "nextcloudtalk",
    .name = "Nextcloud Talk",
    .schemes = nextcloudtalk::kSchemes,
    .service_url = kNextcloudTalkHomePage,
    .constructor = construct_service<NextcloudTalk, parse_nextcloudtalk_url>,
    .formats = nextcloudtalk::kFormats,
    .templates = nextcloudtalk::kTemplates,
    .tokens = nextcloudtalk::kTokens,
    .params = nextcloudtalk::kParams,
    .title_maxlen = 255,
    .body_maxlen = 31745,
};

// Rooms come from the path, without duplicates. An empty room list is accepted here and fails only
// when a plan is built.
Result<NextcloudTalk> parse_nextcloudtalk_url(const ParsedUrl& url) {
  const ServiceDetails& d = nextcloudtalk_details;
  if (auto checked = host_port_check(url, d.name); !checked)
    return std::unexpected(std::move(checked.error()));
  NextcloudTalk talk;
  talk.targets = unique_items(split_items(url.fullpath.value_or("")));
  // The secret is taken as the query holds it: a percent escape in it stays as written.
  if (const auto secret = query_value(url, "secret"); secret && !secret->empty())
    talk.secret = Secret(std::string(*secret));
  talk.silent = arg_flag(d, url, "silent");
  const auto prefix = arg_decoded(d, url, "url_prefix");
  talk.headers = url.plus_pairs;
  // Without a secret, both user and password must be present; a user alone is not enough. With a
  // secret, neither is needed.
  if (!talk.secret && (!url.user || !url.password))
    return std::unexpected(
        NotifyError::config(d.name, "specify a Nextcloud Talk user and password or bot secret"));

  talk.base = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (url.port) talk.base += fmt::format(":{}", *url.port);
  if (prefix) {
    // Slashes are cut at both ends and one is put back in front, so "/cloud/" and "cloud" both add
    // "/cloud". A prefix of only slashes adds nothing.
    std::string_view trimmed = *prefix;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!trimmed.empty()) talk.base += fmt::format("/{}", trimmed);
  }
  // These are kept even when a secret is present, but build_plan then signs and does not use them.
  if (url.user) talk.user = percent_decode(*url.user);
  if (url.password) talk.password = percent_decode(*url.password);
  return talk;
}

std::string NextcloudTalk::debug() const {
  return DebugStruct("NextcloudTalk")
      .field("base", base)
      .field("user", user)
      .field("password", password)
      .raw("secret", debug_optional(secret))
      .raw("targets", debug_list(targets))
      .field("silent", silent)
      .raw("headers", debug_header_pairs(headers))
      .finish();
}

// An empty title is replaced by the app description, so the text always starts with a heading
// line. With an empty body, as for a message of attachments only, the title stands alone without a
// trailing line break.
PlanStep NextcloudTalk::build_plan(const PreparedMessage& message,
                                   const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there were no Nextcloud Talk targets to notify"));
  const std::string& title = message.title.empty() ? context.asset.app_desc : message.title;
  const std::string text =
      message.body.empty() ? title : fmt::format("{}\r\n{}", title, message.body);
  nlohmann::json payload = {{"message", text}};
  // The key is sent only when silent is on; otherwise the payload does not mention it.
  if (silent) payload["silent"] = true;

  // Each room gets its own copy of the user's headers, so the signature headers added below for
  // one room do not reach the next.
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& room) {
    ChatPost post{
        .url = fmt::format(
            "{}/ocs/v2.php/apps/spreed/api/v1/{}", base,
            secret ? fmt::format("bot/{}/message", room) : fmt::format("chat/{}", room)),
        .headers = {{"OCS-APIRequest", "true"},
                    {"Accept", "application/json"},
                    {"Content-Type", "application/json"}},
        .set_headers = headers,
        .body = payload,
        .accepted = kAccept200Or201,
        .json_value = true,
    };
    if (secret) {
      // A new random text is drawn for every room, so two rooms never share a signature by design
      // even though the message is the same.
      const std::string random = context.env->random_text(32);
      post.set_headers.emplace_back("X-Nextcloud-Talk-Bot-Random", random);
      // The HMAC covers the random text followed directly by the message text, not the JSON around
      // it. The random part must be the very one sent in the header above, and the text the one in
      // the payload, or the server cannot arrive at the same value.
      post.set_headers.emplace_back(
          "X-Nextcloud-Talk-Bot-Signature",
          hex_lower(hmac_sha256(secret->expose(), fmt::format("{}{}", random, text))));
    } else {
      post.basic = BasicCredentials{user, password.expose()};
    }
    return chat_post_step(post, text, context);
  }));
}

}  // namespace tidewing::services
