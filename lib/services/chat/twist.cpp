#include "services/chat/twist.hpp"

#include <fmt/format.h>

#include <functional>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace twist {

constexpr std::string_view kSchemes[] = {"twist"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"{schema}://{password}:{email}",
                                           "{schema}://{password}:{email}/{targets}"};
constexpr std::string_view kTargetsGroup[] = {"target_channel", "target_channel_id"};

constexpr ArgSpec kTokens[] = {
    {.key = "email", .name = "Email", .type = ArgType::Email, .required = true},
    {.key = "password", .name = "Password", .required = true, .secret = true},
    {.key = "target_channel", .name = "Target Channel", .prefix = "#"},
    {.key = "target_channel_id", .name = "Target Channel ID"},
    targets_arg(kTargetsGroup),
};
constexpr ArgSpec kParams[] = {
    kChatToArg,
};

constexpr std::string_view kUnexpected = "unexpected Twist API response";

// Accepts "123" and "45:123". The name group holds the whole entry, workspace included, and that
// is the form kept in channel_ids.
const Regex& channel_id_pattern() {
  static const Regex re =
      Regex::fixed(R"(^(?P<name>((?P<workspace>[0-9]+):)?(?P<channel>[0-9]+))$)");
  return re;
}
// For "#Dev:General" the name is "Dev:General", the workspace "Dev" and the channel "General". A
// number such as "123" fits here too, so the parser has to try the id pattern first.
const Regex& channel_name_pattern() {
  static const Regex re =
      Regex::fixed(R"(^#?(?P<name>((?P<workspace>[A-Za-z0-9_-]+):)?(?P<channel>[^\s]{1,64}))$)");
  return re;
}

// What the steps of one piece (or of the teardown) share.
struct TwistContext {
  std::string email;
  std::string password;
  std::string user_agent;
  std::string title;
  std::string body;
  // The same object that the Twist holds, so a token or id found by one piece is there for the
  // next piece and for the logout.
  std::shared_ptr<TwistState> state;
};
using Ctx = std::shared_ptr<const TwistContext>;

// A reply in a form that handlers can read without further checks: the body stays an empty object
// when nothing could be parsed, and either response or transport is set, not both.
struct TwistReply {
  json body = json::object();
  std::optional<HttpResponse> response;  // none when no response arrived
  std::optional<NotifyError> transport;  // the send error then
  bool ok = false;
};

using ReplyHandler = std::move_only_function<PlanStep(const Ctx&, TwistReply)>;
using SessionNext = std::move_only_function<PlanStep(const Ctx&, bool)>;
using Then = std::move_only_function<PlanStep(const Ctx&)>;
using Form = std::optional<HeaderList>;
using NameIdList = std::map<std::string, json, std::less<>>;

TwistReply reply_of(Result<HttpResponse> sent) {
  TwistReply reply;
  if (!sent) {
    reply.transport = std::move(sent.error());
    return reply;
  }
  if (auto parsed = response_json(*sent)) reply.body = std::move(*parsed);
  // Only 200 counts as success; another 2xx status is treated as a failure.
  reply.ok = sent->status == 200;
  // Moved last, because the body and the status are read from it above.
  reply.response = std::move(*sent);
  return reply;
}

// Returns a copy, so the lock is not held while a request is built from the token.
json locked_token(TwistState& state) {
  std::lock_guard lock(state.mutex);
  return state.token;
}

OutgoingRequest twist_request(const TwistContext& ctx, std::string_view method, const Form& form,
                              const json& token) {
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("{}{}", kTwistApiBase, method));
  request = append_header(std::move(request), "User-Agent", ctx.user_agent);
  request = append_header(std::move(request), "Content-Type",
                          "application/x-www-form-urlencoded; charset=utf-8");
  // After a failed login the token is false and after a logout null; the request then goes out
  // without an Authorization header.
  if (json_truthy(token))
    request =
        append_header(std::move(request), "Authorization", "Bearer " + json_value_text(token));
  if (form) request = form_body(std::move(request), *form);
  return request;
}

// Tells a rejected session from other failures by the numeric error_code in the body. The 200
// compared at the end is such a code, not the HTTP status, which must differ from 200 to get that
// far. Reading the number as a double lets 120 and 120.0 both match.
bool asks_for_renewal(const TwistReply& reply) {
  if (!reply.response || reply.response->status == 200 || !reply.body.is_object()) return false;
  const auto code = reply.body.find("error_code");
  if (code == reply.body.end() || !code->is_number()) return false;
  const double value = code->get<double>();
  return value == 120.0 || value == 200.0;
}

// Ends the plan once a caller has found a reply unusable. Setting aborted makes the posts that
// have not yet begun finish without sending. During a logout the result is done instead of an
// error.
PlanStep check_twist_reply(const Ctx& ctx, std::string_view context) {
  bool logging_out = false;
  {
    std::lock_guard lock(ctx->state->mutex);
    ctx->state->aborted = true;
    logging_out = ctx->state->logging_out;
  }
  if (logging_out) return PlanStep::done();
  return PlanStep::failed(
      label_error(NotifyError::service(std::string(kUnexpected)), std::string(context)));
}

// Declared ahead because the two functions call each other: a rejected call logs in, and the login
// is itself an API call.
PlanStep twist_login(const Ctx& ctx, SessionNext next);

// One API call, built when its step runs so that it carries the session of that moment. A
// rejected session is renewed once and the call sent again with the new token.
PlanStep twist_api_request(Ctx ctx, std::string method, Form form, bool may_renew,
                           ReplyHandler handler) {
  return deferred_step([ctx = std::move(ctx), method = std::move(method), form = std::move(form),
                        may_renew, handler = std::move(handler)]() mutable -> PlanStep {
    OutgoingRequest request = twist_request(*ctx, method, form, locked_token(*ctx->state));
    return PlanStep::request(
        std::move(request), [ctx, method = std::move(method), form = std::move(form), may_renew,
                             handler = std::move(handler)](Result<HttpResponse> sent) mutable {
          TwistReply first = reply_of(std::move(sent));
          // The login passes false for may_renew; otherwise a rejected login would start another
          // login without end.
          if (!may_renew || !asks_for_renewal(first)) return handler(ctx, std::move(first));
          return twist_login(
              ctx,
              [method = std::move(method), form = std::move(form), handler = std::move(handler),
               first = std::move(first)](const Ctx& ctx, bool ok) mutable -> PlanStep {
                // When the renewal fails, the handler gets the original rejected reply, so the
                // error it reports is that of its own call and not of the login.
                if (!ok) {
                  first.ok = false;
                  return handler(ctx, std::move(first));
                }
                // Built anew because the first request carries the old token. The second reply
                // goes to the handler whatever it says, so there is no second renewal.
                OutgoingRequest again =
                    twist_request(*ctx, method, form, locked_token(*ctx->state));
                return PlanStep::request(std::move(again), [ctx, handler = std::move(handler)](
                                                               Result<HttpResponse> sent) mutable {
                  return handler(ctx, reply_of(std::move(sent)));
                });
              });
        });
  });
}

PlanStep twist_login(const Ctx& ctx, SessionNext next) {
  {
    std::lock_guard lock(ctx->state->mutex);
    // What was looked up under the former session is dropped before the new login. The channel_ids
    // stay, so names already settled need no second lookup.
    ctx->state->default_workspace = nullptr;
    ctx->state->workspaces.clear();
    ctx->state->channel_cache.clear();
  }
  return twist_api_request(
      ctx, "users/login", HeaderList{{"email", ctx->email}, {"password", ctx->password}}, false,
      [next = std::move(next)](const Ctx& ctx, TwistReply reply) mutable -> PlanStep {
        if (reply.ok && json_truthy(reply.body)) {
          // A successful reply with content that is no object ends the plan, whereas a refused
          // login goes on to next with false and leaves the decision to the caller.
          if (!reply.body.is_object()) return check_twist_reply(ctx, "login");
          {
            std::lock_guard lock(ctx->state->mutex);
            // A member missing from the reply is stored as null. A null default workspace later
            // makes names without a workspace drop out.
            ctx->state->default_workspace = reply.body.value("default_workspace", json());
            ctx->state->token = reply.body.value("token", json());
          }
          return next(ctx, true);
        }
        {
          std::lock_guard lock(ctx->state->mutex);
          // A token of false makes the next ensure_twist_session try the login again.
          ctx->state->token = false;
        }
        return next(ctx, false);
      });
}

// A token at hand is used without asking the server whether it still holds; twist_api_request
// finds out when a call is rejected and renews it then.
PlanStep ensure_twist_session(const Ctx& ctx, SessionNext next) {
  if (json_truthy(locked_token(*ctx->state))) return next(ctx, true);
  return twist_login(ctx, std::move(next));
}

// Name to id of every element; none when an element is no object or has a name that is no text.
std::optional<NameIdList> read_name_id_list(const json& array) {
  // Names are the keys in lower case, because targets are compared in lower case. Of "General" and
  // "general" the later element wins. An element without a name goes under the empty key, and one
  // without an id gets an empty string, which the id pattern turns away before posting.
  NameIdList out;
  for (const auto& element : array) {
    if (!element.is_object()) return std::nullopt;
    std::string name;
    if (const auto found = element.find("name"); found != element.end()) {
      if (!found->is_string()) return std::nullopt;
      name = utf8::to_ascii_lower(found->get_ref<const std::string&>());
    }
    const auto id = element.find("id");
    out[name] = id != element.end() ? *id : json("");
  }
  return out;
}

// Declared ahead because the lookup continuations below return to these two.
PlanStep plan_twist_posts(const Ctx& ctx);
PlanStep resolve_next(const Ctx& ctx);

// The channel list of a workspace, fetched and cached under the JSON text of its id.
PlanStep fetch_channel_list(const Ctx& ctx, json workspace_id, Then then) {
  return ensure_twist_session(
      ctx,
      [workspace_id = std::move(workspace_id), then = std::move(then)](
          const Ctx& ctx, bool ok) mutable -> PlanStep {
        // The JSON text keeps types apart: the number 12 gives 12, the string gives "12" with its
        // quotes.
        const std::string key = workspace_id.dump();
        if (!ok) {
          {
            std::lock_guard lock(ctx->state->mutex);
            // The empty list has to be stored even without a session. settle_with_id looks for the
            // key again afterwards, and would fetch the list once more if it were absent.
            ctx->state->channel_cache[key] = {};
          }
          return then(ctx);
        }
        return twist_api_request(
            ctx, "channels/get", HeaderList{{"workspace_id", json_value_text(workspace_id)}}, true,
            [key, then = std::move(then)](const Ctx& ctx, TwistReply reply) mutable -> PlanStep {
              // Stays empty for a refused reply or one that is no array, and is cached all the
              // same, so the lookup counts as made and its names are dropped.
              NameIdList list;
              if (reply.ok && reply.body.is_array()) {
                auto read = read_name_id_list(reply.body);
                if (!read) return check_twist_reply(ctx, "channel lookup");
                list = std::move(*read);
              }
              {
                std::lock_guard lock(ctx->state->mutex);
                ctx->state->channel_cache[key] = std::move(list);
              }
              return then(ctx);
            });
      });
}

PlanStep fetch_workspaces(const Ctx& ctx, Then then) {
  return ensure_twist_session(
      ctx, [then = std::move(then)](const Ctx& ctx, bool ok) mutable -> PlanStep {
        if (!ok) {
          {
            std::lock_guard lock(ctx->state->mutex);
            // With no workspaces, settle_in_workspace finds nothing and drops the name, so the
            // chain goes on.
            ctx->state->workspaces.clear();
          }
          return then(ctx);
        }
        return twist_api_request(
            ctx, "workspaces/get", std::nullopt, true,
            [then = std::move(then)](const Ctx& ctx, TwistReply reply) mutable -> PlanStep {
              if (!reply.ok || !json_truthy(reply.body)) {
                {
                  std::lock_guard lock(ctx->state->mutex);
                  ctx->state->workspaces.clear();
                }
                return then(ctx);
              }
              // A successful reply with content has to be an array of objects with text names;
              // another shape ends the plan instead of being taken for an empty list.
              auto list = reply.body.is_array() ? read_name_id_list(reply.body) : std::nullopt;
              if (!list) return check_twist_reply(ctx, "workspace lookup");
              {
                std::lock_guard lock(ctx->state->mutex);
                ctx->state->workspaces = std::move(*list);
              }
              return then(ctx);
            });
      });
}

// Settles one name in the workspace `workspace_id`: found, dropped, or (for a list not
// fetched yet) a step whose continuation goes on with the next name.
std::optional<PlanStep> settle_with_id(const Ctx& ctx, const json& workspace_id,
                                       const std::string& channel) {
  const std::string key = workspace_id.dump();
  {
    std::lock_guard lock(ctx->state->mutex);
    auto& state = *ctx->state;
    // A cached list is final for this name. With workspace 12 and channel id 345 the entry
    // "12:345" is added, and the set absorbs repeats; a name not in the list is dropped without an
    // error.
    if (const auto list = state.channel_cache.find(key); list != state.channel_cache.end()) {
      if (const auto found = list->second.find(channel); found != list->second.end())
        state.channel_ids.insert(
            fmt::format("{}:{}", json_value_text(workspace_id), json_value_text(found->second)));
      return std::nullopt;
    }
  }
  // Reached only when no list is cached. An id that is null, an array or an object cannot be asked
  // for, so the name is dropped.
  if (!json_truthy(workspace_id) || workspace_id.is_array() || workspace_id.is_object())
    return std::nullopt;
  // By the time this continuation runs the key has been stored, so the second call settles the
  // name instead of fetching again. It then has to call resolve_next itself, as the loop that
  // started the fetch has already returned.
  return fetch_channel_list(ctx, workspace_id, [workspace_id, channel](const Ctx& ctx) -> PlanStep {
    if (auto step = settle_with_id(ctx, workspace_id, channel)) return std::move(*step);
    return resolve_next(ctx);
  });
}

std::optional<PlanStep> settle_in_workspace(const Ctx& ctx, const std::string& workspace,
                                            const std::string& channel) {
  json id;
  {
    // The id is copied out and the lock released before settle_with_id, which takes the same lock.
    std::lock_guard lock(ctx->state->mutex);
    const auto found = ctx->state->workspaces.find(workspace);
    if (found == ctx->state->workspaces.end()) return std::nullopt;
    id = found->second;
  }
  return settle_with_id(ctx, id, channel);
}

// Gives none when the name is settled or dropped, so the caller's loop moves on, and a step when a
// request or an error has to come first.
std::optional<PlanStep> settle_name(const Ctx& ctx, const std::string& name) {
  const auto m = channel_name_pattern().match_at(name);
  if (!m) return check_twist_reply(ctx, "channel lookup");
  std::string channel = utf8::to_ascii_lower(*m->named("channel"));
  if (const auto part = m->named("workspace")) {
    std::string workspace = utf8::to_ascii_lower(*part);
    bool fetch = false;
    {
      std::lock_guard lock(ctx->state->mutex);
      // An empty map stands for "not fetched yet". After a failed fetch it is empty again, so the
      // next name with a workspace asks once more.
      fetch = ctx->state->workspaces.empty();
    }
    if (!fetch) return settle_in_workspace(ctx, workspace, channel);
    return fetch_workspaces(
        ctx, [workspace = std::move(workspace), channel = std::move(channel)](const Ctx& ctx) {
          if (auto step = settle_in_workspace(ctx, workspace, channel)) return std::move(*step);
          return resolve_next(ctx);
        });
  }
  // A name without a workspace is looked up in the default one that the login returned.
  json workspace_id;
  {
    std::lock_guard lock(ctx->state->mutex);
    workspace_id = ctx->state->default_workspace;
  }
  return settle_with_id(ctx, workspace_id, channel);
}

// Takes the names from the end of the list until one needs a request or none is left.
PlanStep resolve_next(const Ctx& ctx) {
  for (;;) {
    std::string name;
    {
      std::lock_guard lock(ctx->state->mutex);
      if (ctx->state->channels.empty()) break;
      // Taken off the shared list before it is settled, so a name that cannot be found is not
      // tried again for later pieces.
      name = std::move(ctx->state->channels.back());
      ctx->state->channels.pop_back();
    }
    // A returned step ends this loop; its continuation calls resolve_next again for the names
    // still left.
    if (auto step = settle_name(ctx, name)) return std::move(*step);
  }
  return plan_twist_posts(ctx);
}

PlanStep resolve_names(const Ctx& ctx) {
  return ensure_twist_session(ctx, [](const Ctx& ctx, bool ok) -> PlanStep {
    // Without a session no name can be looked up, but the ids already known still get their posts
    // planned.
    if (!ok) return plan_twist_posts(ctx);
    std::size_t left = 0;
    json default_workspace;
    bool cached = false;
    {
      std::lock_guard lock(ctx->state->mutex);
      left = ctx->state->channels.size();
      default_workspace = ctx->state->default_workspace;
      cached = ctx->state->channel_cache.contains(default_workspace.dump());
    }
    if (left == 0) return plan_twist_posts(ctx);
    if (default_workspace.is_array() || default_workspace.is_object())
      return check_twist_reply(ctx, "channel lookup");
    // The default workspace's list is fetched ahead of the loop, so that names without a workspace
    // are settled from the cache.
    if (json_truthy(default_workspace) && !cached)
      return fetch_channel_list(ctx, default_workspace,
                                [](const Ctx& ctx) { return resolve_next(ctx); });
    return resolve_next(ctx);
  });
}

// Handles the final reply to one post. Its failure is returned for that channel alone and does not
// set aborted, so the other channels still get theirs.
PlanStep on_post_reply(const Ctx& ctx, TwistReply reply) {
  if (reply.ok) return PlanStep::done();
  {
    std::lock_guard lock(ctx->state->mutex);
    ctx->state->failed = true;
  }
  if (reply.response)
    return PlanStep::failed(label_error(status_error(*reply.response, reply.body.dump()), "post"));
  // The send's own retry class is kept.
  const bool unknown = reply.transport && reply.transport->root().is<error::TransportUnknown>();
  // Past the check above no reply arrived. An unknown transport outcome stays unknown, and the
  // other send errors become transient.
  NotifyError error = unknown ? NotifyError::transport_unknown("Twist connection error")
                              : NotifyError::transient("Twist connection error");
  return PlanStep::failed(label_error(std::move(error), "post"));
}

// "007" becomes "7", and "000" becomes "0" instead of an empty string.
std::string without_leading_zeros(std::string_view digits) {
  while (digits.starts_with('0')) digits.remove_prefix(1);
  return digits.empty() ? std::string("0") : std::string(digits);
}

PlanStep plan_twist_posts(const Ctx& ctx) {
  std::set<std::string> ids;
  {
    std::lock_guard lock(ctx->state->mutex);
    // A copy, so the steps are built without holding the lock. The set is in text order, which
    // puts "10" before "9".
    ids = ctx->state->channel_ids;
  }
  // Reached with no ids when every name was dropped along the way; this is where those silent
  // drops show up as an error.
  if (ids.empty())
    return PlanStep::failed(
        label_error(NotifyError::service("no Twist channels to notify"), "channel lookup"));
  std::vector<PlanStep> steps;
  steps.reserve(ids.size() + 1);
  for (const auto& entry : ids) {
    const auto m = channel_id_pattern().match_at(entry);
    if (!m) {
      // Deferred because check_twist_reply sets aborted at once. Run while planning, it would stop
      // the posts of all the other ids before one had begun.
      steps.push_back(deferred_step([ctx] { return check_twist_reply(ctx, "post"); }));
      continue;
    }
    // Only the channel part is sent, while the label keeps the whole entry: "12:0345" posts to 345
    // under the label "12:0345".
    std::string channel_id = without_leading_zeros(*m->named("channel"));
    steps.push_back(labelled_request_step(
        deferred_step([ctx, channel_id = std::move(channel_id)]() -> PlanStep {
          {
            std::lock_guard lock(ctx->state->mutex);
            // Looked at when the step runs, not when it is planned, so an abort raised in between
            // still stops this post.
            if (ctx->state->aborted) return PlanStep::done();
          }
          return twist_api_request(
              ctx, "threads/add",
              HeaderList{{"channel_id", channel_id}, {"title", ctx->title}, {"content", ctx->body}},
              true, on_post_reply);
        }),
        std::string(*m->named("name"))));
  }
  steps.push_back(PlanStep::done());
  return PlanStep::all(std::move(steps));
}

// Copies the texts and credentials, so the steps do not refer to the Twist or the message. The
// password is kept in the clear here because a renewal in the middle of a plan has to log in
// again.
Ctx make_context(const Twist& twist, std::string user_agent, std::string title, std::string body) {
  auto ctx = std::make_shared<TwistContext>();
  ctx->email = twist.email;
  ctx->password = twist.password.expose();
  ctx->user_agent = std::move(user_agent);
  ctx->title = std::move(title);
  ctx->body = std::move(body);
  ctx->state = twist.state;
  return ctx;
}

std::string debug_id_map(const std::map<std::string, json, std::less<>>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, id] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(name) + ": " + id.dump();
  }
  return out + "}";
}

}  // namespace twist

// The title has a limit of its own because the post sends it in a separate field from the content.
constinit const ServiceDetails twist_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "twist",
    .name = "Twist",
    .schemes = twist::kSchemes,
    .service_url = kTwistHomePage,
    .constructor = construct_service<Twist, parse_twist_url>,
    .formats = twist::kFormats,
    .templates = twist::kTemplates,
    .tokens = twist::kTokens,
    .params = twist::kParams,
    .title_maxlen = 250,
    .body_maxlen = 1000,
};

Result<Twist> parse_twist_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, twist_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!url.user || url.user->empty())
    return std::unexpected(config_error(twist_details, "no Twist user was specified"));
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  std::string local, password;
  // The user part comes first and is the password when both parts are given: pw:me before the @
  // means password "pw" and mailbox "me". With only "me" there, the path pw/general supplies the
  // password "pw" and leaves "general" as the target.
  if (url.password && !url.password->empty()) {
    local = percent_decode(*url.password);
    password = percent_decode(*url.user);
  } else {
    if (targets.empty())
      return std::unexpected(config_error(twist_details, "no Twist password was specified"));
    local = percent_decode(*url.user);
    password = std::move(targets.front());
    targets.erase(targets.begin());
  }
  // Added after the password has been taken from the path, so a target given here cannot be
  // mistaken for it.
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : unique_items_of_text(*to)) targets.push_back(std::move(item));
  // The host does double duty as the domain of the login address, which is put together again
  // here.
  const auto address = e_mail_parse(fmt::format("{}@{}", local, percent_decode(url.host)));
  if (!address)
    return std::unexpected(
        config_error(twist_details, "the Twist Auth email specified is invalid"));

  std::set<std::string> names, ids;
  // Ids are tried first because digits fit the name pattern as well. An item that fits neither
  // pattern is skipped.
  for (const auto& item : unique_items(targets)) {
    if (const auto m = twist::channel_id_pattern().match_at(item))
      ids.emplace(*m->named("name"));
    else if (const auto n = twist::channel_name_pattern().match_at(item))
      names.insert(utf8::to_ascii_lower(*n->named("name")));
  }
  // The fallback also applies when targets were given but none could be used.
  if (names.empty() && ids.empty()) names.insert("general");

  Twist twist;
  twist.email = address->full_email;
  twist.password = Secret(std::move(password));
  // Names come sorted from the set, and resolve_next takes them from the back, so they are looked
  // up in reverse order. Copies of this object share the state.
  twist.state->channels.assign(names.begin(), names.end());
  twist.state->channel_ids = std::move(ids);
  return twist;
}

std::string Twist::debug() const {
  // Held for the whole text, so the fields shown belong to one moment even while a plan is
  // running.
  std::lock_guard lock(state->mutex);
  const TwistState& s = *state;
  std::string cache = "{";
  bool first = true;
  for (const auto& [key, list] : s.channel_cache) {
    if (!first) cache += ", ";
    first = false;
    cache += debug_quote(key) + ": " + twist::debug_id_map(list);
  }
  cache += "}";
  std::vector<std::string> ids(s.channel_ids.begin(), s.channel_ids.end());
  DebugStruct inner("State");
  // The session token is a secret like the password.
  inner.raw("token", json_truthy(s.token) ? std::string("\"***\"") : s.token.dump())
      .raw("default_workspace", s.default_workspace.dump())
      .raw("workspaces", twist::debug_id_map(s.workspaces))
      .raw("channel_cache", cache)
      .raw("channels", debug_list(s.channels))
      .raw("channel_ids", debug_list(ids))
      .field("failed", s.failed)
      .field("aborted", s.aborted)
      .field("logging_out", s.logging_out);
  DebugStruct out("Twist");
  out.field("email", email).field("password", password).raw("state", inner.finish());
  return out.finish();
}

// The plan is deferred, so the token and names are read when it runs; a session opened or names
// settled by an earlier piece are then put to use.
PlanStep Twist::build_plan(const PreparedMessage& message, const SendContext& context) const {
  twist::Ctx ctx = twist::make_context(*this, context.asset.app_id, message.title, message.body);
  const bool first_piece = message.piece_index == 0;
  return deferred_step([ctx = std::move(ctx), first_piece]() -> PlanStep {
    // Only the first piece clears the flags. A new message thus starts fresh, while an abort in
    // one piece still holds back the posts of the pieces after it.
    if (first_piece) {
      std::lock_guard lock(ctx->state->mutex);
      ctx->state->failed = false;
      ctx->state->aborted = false;
    }
    return ensure_twist_session(ctx, [](const twist::Ctx& ctx, bool ok) -> PlanStep {
      if (!ok)
        return PlanStep::failed(label_error(NotifyError::service("Twist login failed"), "login"));
      bool resolved = false;
      {
        std::lock_guard lock(ctx->state->mutex);
        // The list is empty once resolve_next has worked through it, so later pieces go straight
        // to posting.
        resolved = ctx->state->channels.empty();
      }
      return resolved ? plan_twist_posts(ctx) : resolve_names(ctx);
    });
  });
}

std::optional<PlanStep> Twist::teardown_request(const SendContext& context) const {
  {
    std::lock_guard lock(state->mutex);
    // No session means nothing to log out of, so no request is made.
    if (!json_truthy(state->token)) return std::nullopt;
    // Set before the request is built, so that an unusable reply on the way makes
    // check_twist_reply finish quietly.
    state->logging_out = true;
  }
  twist::Ctx ctx = twist::make_context(*this, context.asset.app_id, {}, {});
  return twist_api_request(ctx, "users/logout", std::nullopt, true,
                           [](const twist::Ctx& ctx, twist::TwistReply) {
                             std::lock_guard lock(ctx->state->mutex);
                             // Cleared whatever the reply was, so a later send logs in again
                             // instead of using the ended session.
                             ctx->state->token = nullptr;
                             ctx->state->logging_out = false;
                             return PlanStep::done();
                           });
}

}  // namespace tidewing::services
