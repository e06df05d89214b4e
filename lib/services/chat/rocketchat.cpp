/*
 * Turns a Rocket.Chat URL into a RocketChat record, and a record plus a message into a plan of
 * HTTP posts. Parsing lifts a webhook out of the user part first, settles the mode from what
 * credentials are left, and then sorts the targets by their shape. Planning builds one JSON
 * payload and copies it for each target, changing only the destination member. Webhook and token
 * modes know their credentials up front, so their posts are laid out at once; basic mode logs in
 * first and builds the posts, with a logout last, inside the handler of the login's answer. That
 * handler runs after build_plan has returned, so it owns or shares what it uses.
 */
#include "services/chat/rocketchat.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace rocketchat {

constexpr std::string_view kSchemes[] = {"rocket", "rockets"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}:{password}@{host}:{port}/{targets}",
    "{schema}://{user}:{password}@{host}/{targets}",
    "{schema}://{user}:{token}@{host}:{port}/{targets}",
    "{schema}://{user}:{token}@{host}/{targets}",
    "{schema}://{webhook}@{host}",
    "{schema}://{webhook}@{host}:{port}",
    "{schema}://{webhook}@{host}/{targets}",
    "{schema}://{webhook}@{host}:{port}/{targets}",
};
constexpr std::string_view kTargetsGroup[] = {"target_channel", "target_room", "target_user"};
constexpr std::string_view kSetsWebhook[] = {"webhook"};
constexpr std::string_view kModes[] = {"webhook", "token", "basic"};

constexpr ArgSpec kTokens[] = {
    kChatHostArg,
    {.key = "password", .name = "Password", .secret = true},
    kChatPortArg,
    {.key = "target_channel", .name = "Target Channel", .prefix = "#"},
    {.key = "target_room", .name = "Target Room ID"},
    {.key = "target_user", .name = "Target User", .prefix = "@"},
    targets_arg(kTargetsGroup),
    {.key = "token", .name = "API Token", .secret = true},
    {.key = "user", .name = "Username"},
    // A credential like the password: never shown.
    {.key = "webhook", .name = "Webhook", .secret = true},
};
// The avatar's value when the URL leaves it out follows the mode, not this table alone:
// parse_rocketchat_url turns it on for webhook and token and off for basic. The "webhook"
// parameter fills the same field as a webhook written into the user part and wins over it.
constexpr ArgSpec kParams[] = {
    {.key = "avatar",
     .name = "Use Avatar",
     .type = ArgType::Bool,
     .default_value = "no",
     .inferred = true},
    {.key = "mode", .name = "Webhook Mode", .type = ArgType::Choice, .values = kModes},
    kChatToArg,
    {.key = "webhook", .sets = kSetsWebhook},
};

// A password of this length or longer is a personal access token.
constexpr std::size_t kTokenMinLength = 33;
constexpr std::uint16_t kAccepted[] = {200};
// No leading slash here: rocketchat_request puts one between the server address and the path, as
// it does for "hooks/...". The login and logout paths are appended directly and so carry their
// own.
constexpr std::string_view kPostPath = "api/v1/chat.postMessage";

const Regex& webhook_in_user_pattern() {
  static const Regex re = Regex::fixed(
      R"((?i)^\s*(?P<schema>[^:]+://)((?P<user>[^:]+):)?(?P<webhook>[a-z0-9]+(/|%2F)[a-z0-9]+)@(?P<url>.+)\n?\z)");
  return re;
}
const Regex& channel_pattern() {
  static const Regex re = Regex::fixed(R"(^#(?P<name>[A-Za-z0-9_-]+)$)");
  return re;
}
// A bare run of letters and digits is a room ID; channels and users are told apart from it by
// their leading "#" or "@".
const Regex& room_pattern() {
  static const Regex re = Regex::fixed(R"(^[A-Za-z0-9]+$)");
  return re;
}
const Regex& user_pattern() {
  static const Regex re = Regex::fixed(R"(^@(?P<name>[A-Za-z0-9._-]+)$)");
  return re;
}

// An authorisation header: its value is a JSON text, or null for a header left out.
using AuthHeaders = std::vector<std::pair<std::string, json>>;

// What each post of a plan has in common. `body` stays apart from the payload, whose "text" member
// holds only BODY_TEXT_PLACEHOLDER; json_body is given both.
struct Post {
  std::string api_url;
  std::string user_agent;
  std::string body;
};
using PostHandle = std::shared_ptr<const Post>;

// Null passes because with_auth_headers leaves such a header out. A number, list or object does
// not, and with_auth_headers refuses the same values.
bool header_values_usable(const AuthHeaders& headers) {
  for (const auto& [name, value] : headers)
    if (!value.is_null() && !value.is_string()) return false;
  return true;
}

// Appends the headers whose value is a text; a value of another kind is refused.
Result<OutgoingRequest> with_auth_headers(OutgoingRequest request, const AuthHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (value.is_null()) continue;
    if (!value.is_string())
      return std::unexpected(NotifyError::transient("invalid Rocket.Chat auth header value"));
    // get_ref needs the value to hold a string, so the kind check above has to come first.
    request = append_header(std::move(request), name, value.get_ref<const std::string&>());
  }
  return request;
}

// A refused header value becomes a failed step in place of the post. target_steps can therefore go
// on building its list without an error path of its own.
PlanStep rocketchat_request(const Post& post, std::string_view path, const AuthHeaders& headers,
                            const json& payload) {
  auto request = with_auth_headers(
      new_request(HttpMethod::Post, fmt::format("{}/{}", post.api_url, path)), headers);
  if (!request) return PlanStep::failed(std::move(request.error()));
  OutgoingRequest out = append_header(std::move(*request), "User-Agent", post.user_agent);
  out = json_body(std::move(out), payload, post.body);
  return PlanStep::request(expect_status(std::move(out), kAccepted));
}

// The targets of one plan, copied so that a login's handler can outlive the record.
struct Recipients {
  // Names are held without their "#" or "@"; target_steps puts the sign back.
  std::vector<std::string> users, channels, rooms;
  bool webhook = false;  // rooms go in `channel` then, else in `roomId`
};

// Users first, then channels, then rooms; each target on its own, labelled with its text.
std::vector<PlanStep> target_steps(const Recipients& to, const Post& post, std::string_view path,
                                   const AuthHeaders& headers, const json& payload,
                                   bool label_posts) {
  std::vector<PlanStep> steps;
  // Works on a copy of the payload, so one target's destination never shows up in the next one's
  // post. With `label_posts` the step gets an inner "post" label, which tells it from the login,
  // before the outer label naming the target.
  const auto add = [&](std::string label, std::string_view key, std::string value) {
    json copy = payload;
    copy[std::string(key)] = std::move(value);
    PlanStep step = rocketchat_request(post, path, headers, copy);
    if (label_posts) step = label_step(std::move(step), "post");
    steps.push_back(labelled_request_step(std::move(step), std::move(label)));
  };
  for (const auto& user : to.users) add("@" + user, "channel", "@" + user);
  for (const auto& channel : to.channels) add("#" + channel, "channel", "#" + channel);
  // Rooms are the one kind whose member name depends on the mode; users and channels go under
  // "channel" in each mode.
  for (const auto& room : to.rooms) add(room, to.webhook ? "channel" : "roomId", room);
  return steps;
}

Recipients recipients_of(const RocketChat& rc) {
  return {rc.users, rc.channels, rc.rooms, rc.mode == RocketChatMode::Webhook};
}

// Only the login is planned here. Its handler checks the answer, takes the session's two values
// from "data" and returns the real posts as a new step. `rc` is a reference that may be gone by
// then, so the handler captures a Recipients copy, the shared Post and the payload instead.
PlanStep plan_basic(const RocketChat& rc, PostHandle post, json payload) {
  OutgoingRequest login = new_request(HttpMethod::Post, post->api_url + "/api/v1/login");
  login = form_body(std::move(login),
                    {{"username", rc.user.value_or("")},
                     {"password", rc.password ? rc.password->expose() : std::string()}});
  auto handler = [to = recipients_of(rc), post,
                  payload = std::move(payload)](Result<HttpResponse> sent) -> PlanStep {
    if (auto ok = check_status(sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
    // An unreadable body becomes null, which fails the object check below and ends as a refused
    // login.
    const json body = response_json(*sent).value_or(json());
    const auto refused = [] {
      return PlanStep::failed(NotifyError::service("could not authenticate with Rocket.Chat"));
    };
    if (!body.is_object()) return refused();
    const auto status = body.find("status");
    if (status == body.end() || !status->is_string() || *status != "success") return refused();
    // A missing "data" leaves an empty object, so both header values are null and are left out; a
    // "data" that is present but no object is a refusal.
    json data = json::object();
    if (const auto found = body.find("data"); found != body.end()) {
      if (!found->is_object()) return refused();
      data = *found;
    }
    const AuthHeaders headers = {{"X-Auth-Token", data.value("authToken", json())},
                                 {"X-User-Id", data.value("userId", json())}};
    std::vector<PlanStep> steps = target_steps(to, *post, kPostPath, headers, payload, true);
    // With an unusable value the posts above are failed steps already, and there is no session
    // value to log out with.
    if (header_values_usable(headers)) {
      auto logout = with_auth_headers(
          new_request(HttpMethod::Post, post->api_url + "/api/v1/logout"), headers);
      // Whatever the logout answers, the posts decided the outcome.
      if (logout)
        steps.push_back(PlanStep::request(std::move(*logout),
                                          [](Result<HttpResponse>) { return PlanStep::done(); }));
    }
    // The logout was appended last because it ends the session whose token the posts carry.
    return PlanStep::all(std::move(steps));
  };
  return label_step(PlanStep::request(std::move(login), std::move(handler)), "login");
}

}  // namespace rocketchat

constinit const ServiceDetails rocketchat_details = {
    .id = "rocketchat",
    .name = "Rocket.Chat",
    .schemes = rocketchat::kSchemes,
    .service_url = kRocketChatHomePage,
    .constructor = construct_service<RocketChat, parse_rocketchat_url>,
    .formats = rocketchat::kFormats,
    .templates = rocketchat::kTemplates,
    .tokens = rocketchat::kTokens,
    .params = rocketchat::kParams,
    .title_maxlen = 0,
    .body_maxlen = 1000,
};

// The order of sources matters. A webhook cut from the user part is set first and a "webhook"
// query value replaces it; an explicit mode beats any guess; without one a webhook beats a
// password. The targets are sorted only after the credentials have passed their check.
Result<RocketChat> parse_rocketchat_url(const ParsedUrl& given) {
  const ServiceDetails& d = rocketchat_details;
  // A webhook written as the user part ("word/word@host") is cut out before the URL is read.
  std::optional<ParsedUrl> reparsed;
  std::optional<std::string> cut_webhook;
  if (const auto m = rocketchat::webhook_in_user_pattern().match_at(given.url_text)) {
    const auto user = m->named("user");
    const std::string text =
        fmt::format("{}{}{}", *m->named("schema"), user ? std::string(*user) + "@" : std::string(),
                    *m->named("url"));
    reparsed = parse_url(text);
    if (!reparsed)
      return std::unexpected(config_error(rocketchat_details, "invalid Rocket.Chat URL"));
    cut_webhook = percent_decode(*m->named("webhook"));
  }
  const ParsedUrl& url = reparsed ? *reparsed : given;

  std::string password = url.password ? percent_decode(*url.password) : std::string();
  std::optional<std::string> webhook;
  if (cut_webhook) {
    webhook = *cut_webhook;
    // The cut webhook stands where a password would, so it also counts as the password. With
    // "mode=token" in the same URL, need_login then finds one.
    password = *cut_webhook;
  }

  std::vector<std::string> raw = split_items(url.fullpath.value_or(""));
  const auto mode_text = arg_decoded(d, url, "mode");
  std::optional<bool> avatar;
  if (const auto value = query_value(url, "avatar"); value && !value->empty())
    avatar = text_to_bool(*value, false);
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : unique_items_of_text(*to)) raw.push_back(std::move(item));
  if (const auto value = query_value(url, "webhook"); value && !value->empty())
    webhook = percent_decode(*value);

  std::optional<std::string> user;
  if (url.user) {
    std::string decoded = percent_decode(*url.user);
    // An empty user is treated as none, so need_login refuses it.
    if (!decoded.empty()) user = std::move(decoded);
  }
  const bool has_password = !password.empty();
  const bool has_webhook = webhook && !webhook->empty();

  RocketChat rc;
  const auto need_login = [&]() -> Result<void> {
    if (!user || !has_password)
      return std::unexpected(
          config_error(rocketchat_details, "no Rocket.Chat user/password was specified"));
    return {};
  };
  const auto need_webhook = [&]() -> Result<void> {
    if (!has_webhook)
      return std::unexpected(
          config_error(rocketchat_details, "no Rocket.Chat Incoming Webhook was specified"));
    return {};
  };
  Result<void> checked;
  // An explicit mode fixes which credentials are demanded, whatever else the URL holds. "token"
  // and "basic" share one check since both need a user and a password.
  if (mode_text) {
    const std::string mode = utf8::to_ascii_lower(*mode_text);
    if (mode == "token" || mode == "basic") {
      rc.mode = mode == "token" ? RocketChatMode::Token : RocketChatMode::Basic;
      checked = need_login();
    } else if (mode == "webhook") {
      rc.mode = RocketChatMode::Webhook;
      checked = need_webhook();
    } else {
      return std::unexpected(
          config_error(rocketchat_details, "the authentication mode specified is invalid"));
    }
  } else if (webhook) {
    rc.mode = RocketChatMode::Webhook;
    checked = need_webhook();
  } else if (has_password) {
    // Counts characters, not bytes: 32 characters mean a password and a login, 33 a personal
    // access token.
    rc.mode = utf8::count(password) < rocketchat::kTokenMinLength ? RocketChatMode::Basic
                                                                  : RocketChatMode::Token;
    checked = need_login();
  } else {
    checked = std::unexpected(
        config_error(rocketchat_details, "no Rocket.Chat user/password was specified"));
  }
  if (!checked) return std::unexpected(std::move(checked.error()));

  // Repeated targets are dropped first. An item that fits none of the three shapes, such as
  // "my-room" with its dash but no "#", ends up in no list.
  for (const auto& item : unique_items(raw)) {
    if (const auto m = rocketchat::channel_pattern().match_at(item))
      rc.channels.emplace_back(*m->named("name"));
    else if (rocketchat::room_pattern().full_match(item))
      rc.rooms.push_back(item);
    else if (const auto u = rocketchat::user_pattern().match_at(item))
      rc.users.emplace_back(*u->named("name"));
  }
  // Basic mode is refused here when no room or channel is left, even if users were given. Token
  // mode makes its check in build_plan, and webhook mode may have no target at all.
  if (rc.mode == RocketChatMode::Basic && rc.rooms.empty() && rc.channels.empty())
    return std::unexpected(config_error(rocketchat_details,
                                        "no Rocket.Chat room and/or channels specified to notify"));

  rc.avatar = avatar.value_or(rc.mode != RocketChatMode::Basic);
  rc.user = std::move(user);
  if (has_password) rc.password = Secret(std::move(password));
  if (webhook) rc.webhook = Secret(std::move(*webhook));
  rc.api_url = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (url.port) rc.api_url += fmt::format(":{}", *url.port);
  return rc;
}

std::string RocketChat::debug() const {
  // Indexed by the enumerator's value, so the order must stay that of RocketChatMode: Webhook 0,
  // Token 1, Basic 2.
  static constexpr std::string_view kModeNames[] = {"Webhook", "Token", "Basic"};
  DebugStruct out("RocketChat");
  out.field("api_url", api_url)
      .raw("mode", kModeNames[static_cast<std::size_t>(mode)])
      .field("user", user)
      .raw("password", debug_optional(password))
      .raw("webhook", debug_optional(webhook))
      .raw("channels", debug_list(channels))
      .raw("rooms", debug_list(rooms))
      .raw("users", debug_list(users))
      .field("avatar", avatar);
  return out.finish();
}

PlanStep RocketChat::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // build_plan reads only the body of the message, never its title; the text itself travels in
  // Post::body.
  json payload = {{"text", std::string(BODY_TEXT_PLACEHOLDER)}};
  if (avatar)
    if (auto image = asset_image_url(context.asset, message.notify_type, 2))
      payload["avatar"] = std::move(*image);
  // Shared because basic mode's handler needs it after this call; the other modes read it only
  // while building their steps.
  auto post = std::make_shared<rocketchat::Post>(
      rocketchat::Post{api_url, context.asset.app_id, message.body});

  switch (mode) {
    case RocketChatMode::Webhook: {
      // In webhook mode the path is the credential, so the posts get no authorisation headers.
      const std::string path = "hooks/" + (webhook ? webhook->expose() : std::string());
      // Without targets one post goes out that names no channel, which leaves the destination to
      // the webhook's own settings.
      if (users.empty() && channels.empty() && rooms.empty())
        return rocketchat::rocketchat_request(*post, path, {}, payload);
      return PlanStep::all(rocketchat::target_steps(rocketchat::recipients_of(*this), *post, path,
                                                    {}, payload, false));
    }
    case RocketChatMode::Token: {
      // An empty plan would count as delivered although nothing was sent.
      if (users.empty() && channels.empty() && rooms.empty())
        return PlanStep::failed(NotifyError::invalid_message(
            "no Rocket.Chat room and/or channels specified to notify"));
      // Both values are strings even when the user or password is unset, so with_auth_headers does
      // not refuse them.
      const rocketchat::AuthHeaders headers = {
          {"X-User-Id", json(user.value_or(""))},
          {"X-Auth-Token", json(password ? password->expose() : std::string())}};
      return PlanStep::all(rocketchat::target_steps(
          rocketchat::recipients_of(*this), *post, rocketchat::kPostPath, headers, payload, false));
    }
    case RocketChatMode::Basic:
      return rocketchat::plan_basic(*this, std::move(post), std::move(payload));
  }
  return PlanStep::done();
}

}  // namespace tidewing::services
