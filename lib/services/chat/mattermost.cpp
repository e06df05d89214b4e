#include "services/chat/mattermost.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/store.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace mattermost {

constexpr std::string_view kSchemes[] = {"mmost", "mmosts"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
// In each form the token is the last path segment; segments before it are a path prefix under
// which the server is reached.
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{token}",
    "{schema}://{host}:{port}/{token}",
    "{schema}://{host}/{fullpath}/{token}",
    "{schema}://{host}:{port}/{fullpath}/{token}",
    "{schema}://{user}@{host}/{token}",
    "{schema}://{user}@{host}:{port}/{token}",
    "{schema}://{user}@{host}/{fullpath}/{token}",
    "{schema}://{user}@{host}:{port}/{fullpath}/{token}",
};
constexpr std::string_view kTargetsGroup[] = {"target_channel", "target_channel_id"};
constexpr std::string_view kSetsUser[] = {"user"};
constexpr std::string_view kModes[] = {"webhook", "bot"};

constexpr ArgSpec kTokens[] = {
    {.key = "fullpath", .name = "Path"},
    kChatHostArg,
    kChatPortArg,
    {.key = "target_channel", .name = "Target Channel", .prefix = "#"},
    {.key = "target_channel_id", .name = "Target Channel ID"},
    targets_arg(kTargetsGroup),
    {.key = "token", .name = "Token", .required = true, .secret = true},
    {.key = "user", .name = "User"},
};
// Both botname and team fill the single user field. In webhook mode it is sent as the username of
// the post, in bot mode it is the team name in the channel lookup path.
constexpr ArgSpec kParams[] = {
    {.key = "botname", .sets = kSetsUser},
    {.key = "channel", .sets = kChatTargetSets},
    {.key = "channels", .sets = kChatTargetSets},
    {.key = "icon_url", .name = "Icon URL"},
    kChatImageArg,
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "webhook",
     .values = kModes,
     .inferred = true},
    {.key = "team", .sets = kSetsUser},
    kChatToArg,
};

constexpr auto kChannelLifetime = std::chrono::seconds(1'728'000);  // 20 days
constexpr std::uint16_t kWebhookAccepted[] = {200};
constexpr std::uint16_t kPostAccepted[] = {201, 200};

// Puts a slash before each item and none at the end, so the result can be appended directly to a
// host or port: {"a", "b"} gives "/a/b" and no items give an empty string.
std::string join_path(std::span<const std::string> items) {
  std::string out;
  for (const auto& item : items) out += "/" + item;
  return out;
}

// "w" .. "webhook" and "b" .. "bot" (already trimmed and lower-cased).
std::optional<MattermostMode> mode_of(std::string_view text) {
  // No mode at all means webhook. Past this point the text has to be a prefix of one of the two
  // words, so "web" is accepted and "webhooks" is not.
  if (text.empty()) return MattermostMode::Webhook;
  if (std::string_view("webhook").starts_with(text)) return MattermostMode::Webhook;
  if (std::string_view("bot").starts_with(text)) return MattermostMode::Bot;
  return std::nullopt;
}

// A channel name marked with "#", plain or still percent-encoded. No entry can match both this and
// id_pattern, because neither "#" nor "%" is in the character class of the name.
const Regex& name_pattern() {
  static const Regex re = Regex::fixed(R"(^(#|%23)(?P<name>[A-Za-z0-9_-]+)$)");
  return re;
}
// The "+" marker is optional here, so a bare entry such as "town-square" matches too. What such an
// entry means depends on the mode, see parse_mattermost_url.
const Regex& id_pattern() {
  static const Regex re = Regex::fixed(R"(^(\+|%2B)?(?P<name>[A-Za-z0-9_-]+)$)");
  return re;
}

std::string target_debug(const MattermostTarget& target) {
  return fmt::format("{}({})", target.kind == MattermostTarget::Kind::Name ? "Name" : "Id",
                     debug_quote(target.value));
}

// One attachment as the API receives it.
struct UploadItem {
  std::string file_name;
  SharedBytes data;
  std::string mime;
  // Chosen when the plan is built, so the same attachment goes to each channel with the same
  // boundary.
  std::string boundary;
};

// What every step of one bot-mode target needs, shared by its continuations.
struct BotPost {
  std::string base;
  std::string authorization;
  std::string user_agent;
  std::string body;
  std::vector<UploadItem> items;
};
using BotPostHandle = std::shared_ptr<const BotPost>;

// Declared ahead because the two functions call each other: this one builds an upload whose
// handler is on_upload_response, which comes back here with one more file id.
PlanStep upload_and_post(BotPostHandle post, std::string channel_id, json file_ids);

// Takes the file id out of an upload reply and continues the chain. Any failure ends the chain of
// this target, so a post is never sent with part of its attachments missing.
PlanStep on_upload_response(Result<HttpResponse> sent, BotPostHandle post, std::string channel_id,
                            json file_ids) {
  static constexpr std::uint16_t kUploaded[] = {200, 201};
  if (auto ok = check_status(sent, kUploaded); !ok) return PlanStep::failed(ok.error());
  // A reply that is not JSON becomes a null value, fails the object test below and ends in the
  // same "no file ID" error as a reply without an id.
  const json body = response_json(*sent).value_or(json());
  const json* id = nullptr;
  if (body.is_object()) {
    const auto infos = body.find("file_infos");
    // Only the first entry is read, since each upload request carries exactly one file.
    if (infos != body.end() && infos->is_array() && !infos->empty() && infos->front().is_object()) {
      const auto found = infos->front().find("id");
      if (found != infos->front().end()) id = &*found;
    }
  }
  if (!id || !json_truthy(*id))
    return PlanStep::failed(NotifyError::service("Mattermost file upload returned no file ID"));
  // Copies the id while body, which the pointer refers into, is still alive. The longer list is
  // also what moves the chain on to the next attachment.
  file_ids.push_back(*id);
  return upload_and_post(std::move(post), std::move(channel_id), std::move(file_ids));
}

// Sends the next attachment, or the post itself once none is left. The length of file_ids is the
// position in the list: with two attachments, 0 ids uploads items[0], 1 id uploads items[1], and 2
// ids sends the post with both. The channel id is part of the upload form, so attachments are
// uploaded again for each target: 3 channels and 2 files make 6 uploads and 3 posts.
PlanStep upload_and_post(BotPostHandle post, std::string channel_id, json file_ids) {
  const std::size_t done = file_ids.size();
  if (done < post->items.size()) {
    const UploadItem& item = post->items[done];
    MultipartForm form{.boundary = item.boundary, .parts = {}};
    form = add_form_part(std::move(form), "channel_id", std::nullopt, std::nullopt, channel_id);
    form = add_form_part(std::move(form), "files", item.file_name, item.mime, item.data);
    OutgoingRequest request = new_request(HttpMethod::Post, post->base + "/api/v4/files");
    request = append_header(std::move(request), "User-Agent", post->user_agent);
    request = append_header(std::move(request), "Authorization", post->authorization);
    request = multipart_body(std::move(request), std::move(form));
    // The handler is mutable so that it can move its captures into the next step, which leaves
    // them empty: it is good for one call. Moving file_ids here is fine because its size was read
    // into done beforehand.
    auto handler = [post, channel_id,
                    file_ids = std::move(file_ids)](Result<HttpResponse> sent) mutable {
      return on_upload_response(std::move(sent), std::move(post), std::move(channel_id),
                                std::move(file_ids));
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "upload");
  }
  // The body text is written once, straight into the JSON text.
  json payload = {{"channel_id", channel_id}, {"message", std::string(BODY_TEXT_PLACEHOLDER)}};
  // The key is left out for a message without attachments. After uploads, the ids keep the order
  // of the attachments.
  if (!file_ids.empty()) payload["file_ids"] = std::move(file_ids);
  OutgoingRequest request = new_request(HttpMethod::Post, post->base + "/api/v4/posts");
  request = append_header(std::move(request), "User-Agent", post->user_agent);
  request = append_header(std::move(request), "Authorization", post->authorization);
  request = json_body(std::move(request), payload, post->body);
  PlanStep step = PlanStep::request(expect_status(std::move(request), kPostAccepted));
  // The extra "post" label only serves to tell this step from the uploads before it, so a post
  // without attachments goes without.
  return post->items.empty() ? std::move(step) : label_step(std::move(step), "post");
}

// Reads the id from a channel lookup reply, stores it and goes on to the uploads and the post. The
// channel name is needed only for the store key.
PlanStep on_lookup_response(Result<HttpResponse> sent, BotPostHandle post, StoreHandle store,
                            const std::string& channel) {
  if (auto ok = check_status(sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const auto body = response_json(*sent);
  if (!body)
    return PlanStep::failed(
        NotifyError::service("Mattermost channel lookup response was not JSON"));
  if (!body->is_object())
    return PlanStep::failed(NotifyError::service("unexpected Mattermost channel lookup response"));
  const auto id = body->find("id");
  // A missing, non-string or blank id is reported as a channel that was not found. The trimmed
  // text serves this test alone; the id is used as the server sent it.
  if (id == body->end() || !id->is_string() || trim_text(id->get_ref<const std::string&>()).empty())
    return PlanStep::failed(NotifyError::service("Mattermost channel not found"));
  std::string channel_id = id->get<std::string>();
  // Reached only with a usable id, so failed lookups are never stored and the next run asks again.
  // Without a store the chain works the same, with one lookup per run.
  if (store) store->set(mattermost_cache_key(channel), json(channel_id), kChannelLifetime);
  return upload_and_post(std::move(post), std::move(channel_id), json::array());
}

// Reads the cache when the step runs, so an id another target just stored is used.
PlanStep resolve_channel(BotPostHandle post, StoreHandle store, std::string team,
                         std::string channel) {
  return deferred_step([post = std::move(post), store = std::move(store), team = std::move(team),
                        channel = std::move(channel)]() mutable -> PlanStep {
    // A stored id is used without asking the server again; an empty stored text counts as a miss
    // and leads to the lookup.
    if (store)
      if (auto cached = store->get_text(mattermost_cache_key(channel)); cached && !cached->empty())
        return upload_and_post(std::move(post), std::move(*cached), json::array());
    // Team and channel are path segments here, so they are encoded to keep characters such as "/"
    // from changing the path.
    OutgoingRequest request = new_request(
        HttpMethod::Get, fmt::format("{}/api/v4/teams/name/{}/channels/name/{}", post->base,
                                     percent_encode(team), percent_encode(channel)));
    request = append_header(std::move(request), "User-Agent", post->user_agent);
    request = append_header(std::move(request), "Accept", "application/json");
    request = append_header(std::move(request), "Authorization", post->authorization);
    auto handler = [post, store, channel](Result<HttpResponse> sent) mutable {
      return on_lookup_response(std::move(sent), std::move(post), std::move(store), channel);
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "channel lookup");
  });
}

// Builds one webhook post. The payload holds a placeholder where the text belongs, and
// message.body is handed over separately to fill it, so callers must leave the placeholder in
// "text".
PlanStep webhook_request(const std::string& url, const json& payload,
                         const PreparedMessage& message, const SendContext& context) {
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  request = append_header(std::move(request), "User-Agent", context.asset.app_id);
  request = json_body(std::move(request), payload, message.body);
  return PlanStep::request(expect_status(std::move(request), kWebhookAccepted));
}

// Sends the body text alone; an empty body fails before any request is built. The username is the
// user from the URL, or the app id if there is none.
PlanStep plan_webhook(const Mattermost& mm, const PreparedMessage& message,
                      const SendContext& context) {
  if (message.body.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("Mattermost webhooks do not support attachments"));
  const std::string url = fmt::format("{}/hooks/{}", mm.base, mm.token.expose());
  json payload = {{"text", std::string(BODY_TEXT_PLACEHOLDER)},
                  {"username", mm.user.value_or(context.asset.app_id)}};
  std::optional<std::string> icon;
  // An icon given in the URL wins, even with include_image off; that flag only decides whether the
  // image for the notification type is used instead.
  if (mm.icon_url && !mm.icon_url->empty())
    icon = mm.icon_url;
  else if (mm.include_image)
    icon = asset_image_url(context.asset, message.notify_type, 1);
  if (icon) payload["icon_url"] = *icon;
  // With no targets the payload has no "channel" key and the post goes to the channel the webhook
  // was created for. Otherwise each target gets its own copy of the payload with its channel set.
  if (mm.targets.empty()) return webhook_request(url, payload, message, context);
  std::vector<PlanStep> steps;
  steps.reserve(mm.targets.size());
  for (const auto& target : mm.targets) {
    json copy = payload;
    copy["channel"] = target.value;
    steps.push_back(
        labelled_request_step(webhook_request(url, copy, message, context), "#" + target.value));
  }
  return PlanStep::all(std::move(steps));
}

// Gathers what the chains share, then starts one chain per target. Unlike a webhook, a bot has no
// channel of its own to fall back on, so an empty target list is an error.
PlanStep plan_bot(const Mattermost& mm, const PreparedMessage& message,
                  const SendContext& context) {
  if (mm.targets.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("Mattermost BOT mode has no valid channels to notify"));
  auto post = std::make_shared<BotPost>();
  post->base = mm.base;
  post->authorization = "Bearer " + mm.token.expose();
  post->user_agent = context.asset.app_id;
  post->body = message.body;
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& attachment = message.attachments[i];
    // A nameless attachment is named by its position counted from 1 and padded to three digits:
    // the first becomes "file001", the twelfth "file012".
    post->items.push_back(UploadItem{
        .file_name = attachment.name.empty() ? fmt::format("file{:03}", i + 1) : attachment.name,
        .data = attachment.data,
        .mime = attachment.mime,
        .boundary = context.env ? context.env->random_text(16) : std::string(32, '0'),
    });
  }
  const BotPostHandle shared = std::move(post);
  std::vector<PlanStep> steps;
  steps.reserve(mm.targets.size());
  for (const auto& target : mm.targets) {
    // An id can be used at once; a name first needs the lookup, for which user holds the team. The
    // "+" and "#" in the labels are the markers the URL uses for the two kinds.
    if (target.kind == MattermostTarget::Kind::Id)
      steps.push_back(labelled_request_step(upload_and_post(shared, target.value, json::array()),
                                            "+" + target.value));
    else
      steps.push_back(labelled_request_step(
          resolve_channel(shared, context.store, mm.user.value_or(""), target.value),
          "#" + target.value));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace mattermost

// The title limit is 0 and neither planner reads message.title: whatever is to be shown has to be
// in the body.
constinit const ServiceDetails mattermost_details = {
    .id = "mattermost",
    .name = "Mattermost",
    .schemes = mattermost::kSchemes,
    .service_url = kMattermostHomePage,
    .constructor = construct_service<Mattermost, parse_mattermost_url>,
    .formats = mattermost::kFormats,
    .templates = mattermost::kTemplates,
    .tokens = mattermost::kTokens,
    .params = mattermost::kParams,
    .native_url = parse_mattermost_native_url,
    .title_maxlen = 0,
    .body_maxlen = 4000,
    .attachments = true,
};

// Both the read in resolve_channel and the write in on_lookup_response go through this function,
// so the two cannot drift apart. "town-square" is kept under "c:town-square"; a change of the form
// makes ids already stored unreachable.
std::string mattermost_cache_key(std::string_view channel) { return fmt::format("c:{}", channel); }

// Reads the token and path first, then targets, user and mode, and only then builds the object,
// because what a target entry means depends on both the mode and the user.
Result<Mattermost> parse_mattermost_url(const ParsedUrl& url) {
  const ServiceDetails& d = mattermost_details;
  if (auto checked = host_port_check(url, d.name); !checked)
    return std::unexpected(std::move(checked.error()));

  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  std::optional<std::string> token;
  std::string path;
  // The last segment is the token and the rest the path prefix: "chat/TOKEN" gives the token
  // "TOKEN" and the path "/chat". An empty path leaves the token unset, which is rejected further
  // down.
  if (!items.empty()) {
    token = std::move(items.back());
    items.pop_back();
    path = mattermost::join_path(items);
  }

  std::vector<std::string> raw;
  for (const char* key : {"to", "channel", "channels"})
    if (const auto value = query_value(url, key); value && !value->empty())
      raw.emplace_back(*value);
  const std::vector<std::string> targets = unique_items(raw);

  std::optional<std::string> mode_text = arg_decoded(d, url, "mode");
  std::optional<std::string> user;
  if (url.user) user = percent_decode(*url.user);
  // A team beats a botname, and either beats the user part of the URL. A team also implies bot
  // mode, but only if no mode was given: an explicit "webhook" stays, and the team is then sent as
  // the username.
  if (const auto team = query_value(url, "team"); team && !team->empty()) {
    user = percent_decode(*team);
    if (!mode_text) mode_text = "bot";
  } else if (const auto botname = query_value(url, "botname"); botname && !botname->empty()) {
    user = percent_decode(*botname);
  }
  // An empty user counts as none, so webhook posts fall back to the app id and bot mode sees that
  // it has no team.
  if (user && user->empty()) user.reset();

  std::optional<std::string> icon_url;
  if (const auto icon = arg_raw(d, url, "icon_url")) icon_url = percent_decode(*icon);

  const auto mode = mattermost::mode_of(utf8::to_ascii_lower(trim_text(mode_text.value_or(""))));
  if (!mode)
    return std::unexpected(
        config_error(mattermost_details, "the Mattermost mode specified is invalid"));

  const auto valid_token = token ? regex_check(*token, R"([^\s]+)", "i") : std::nullopt;
  if (!valid_token)
    return std::unexpected(
        config_error(mattermost_details, "an invalid Mattermost Token was specified"));

  Mattermost mm;
  mm.mode = *mode;
  mm.token = Secret(*valid_token);
  mm.user = user;
  mm.icon_url = std::move(icon_url);
  const bool bot = *mode == MattermostMode::Bot;
  for (const auto& entry : targets) {
    if (const auto m = mattermost::name_pattern().match_at(entry)) {
      // The lookup path needs a team, so without one a "#" name cannot be resolved in bot mode and
      // is skipped. Ids in the same list are still kept.
      if (bot && !user) continue;
      mm.targets.push_back({MattermostTarget::Kind::Name, std::string(*m->named("name"))});
    } else if (const auto m2 = mattermost::id_pattern().match_at(entry)) {
      // "+abc" and plain "abc" are channel ids for a bot but channel names for a webhook, whose
      // payload takes names.
      mm.targets.push_back({bot ? MattermostTarget::Kind::Id : MattermostTarget::Kind::Name,
                            std::string(*m2->named("name"))});
    }
  }

  const std::string host = percent_decode(url.host);
  std::string_view trimmed_path = trim_text(path);
  mm.base = fmt::format("{}://{}", url.secure ? "https" : "http", host);
  if (url.port) mm.base += fmt::format(":{}", *url.port);
  // Request paths are appended with their own leading slash, so trailing ones are cut here to
  // avoid a double slash.
  std::string_view base_path = trimmed_path;
  while (base_path.ends_with('/')) base_path.remove_suffix(1);
  mm.base += base_path;
  mm.include_image = arg_flag_or_false(d, url, "image");
  // The order matters: debug() masks the token by its position. The last part is filled only for a
  // bot, where the user is the team that decides which channels are meant; for a webhook it is
  // only a display name and does not change the identity.
  mm.id = {url.secure ? "mmosts" : "mmost",
           bot ? "bot" : "webhook",
           *valid_token,
           host,
           url.port ? fmt::format("{}", *url.port) : std::string(),
           std::string(trimmed_path),
           bot ? user.value_or("") : std::string()};
  return mm;
}

// Accepts only hosts that begin with "mattermost." and a path of /hooks/ plus the key. The parts
// are put in the order parse_mattermost_url expects, key last in the path: port 8065, key "abc"
// and "?image=no" end in ":8065/abc/?image=no".
std::optional<std::string> parse_mattermost_native_url(std::string_view text) {
  static const Regex re = Regex::fixed(
      R"((?i)^http(?P<secure>s)?://(?P<host>mattermost\.[A-Z0-9_.-]+)(:(?P<port>[1-9][0-9]{0,5}))?)"
      R"(/hooks/(?P<token>[A-Z0-9_-]+)/?(?P<params>\?.+)?\n?$)");
  const auto m = re.match_at(text);
  if (!m) return std::nullopt;
  const auto port = m->named("port");
  return fmt::format("{}://{}{}/{}/{}",
                     m->named("secure") && !m->named("secure")->empty() ? "mmosts" : "mmost",
                     *m->named("host"), port ? ":" + std::string(*port) : std::string(),
                     *m->named("token"), m->named("params").value_or(""));
}

std::string Mattermost::debug() const {
  std::string target_list = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) target_list += ", ";
    target_list += mattermost::target_debug(targets[i]);
  }
  target_list += "]";
  // The identity parts hold the token: masked there too.
  std::vector<std::string> shown = id;
  // Position 2 is where parse_mattermost_url puts the token. The size test covers an object whose
  // id list was never filled.
  if (shown.size() > 2) shown[2] = "***";
  DebugStruct out("Mattermost");
  out.field("base", base)
      .field("token", token)
      .raw("targets", target_list)
      .raw("id", debug_list(shown))
      .field("user", user)
      .field("icon_url", icon_url)
      .raw("mode", mode == MattermostMode::Bot ? "Bot" : "Webhook")
      .field("include_image", include_image);
  return out.finish();
}

ServiceIdentity Mattermost::identity_parts() const { return ServiceIdentity::of(id); }

PlanStep Mattermost::build_plan(const PreparedMessage& message, const SendContext& context) const {
  return mode == MattermostMode::Bot ? mattermost::plan_bot(*this, message, context)
                                     : mattermost::plan_webhook(*this, message, context);
}

}  // namespace tidewing::services
