/*
 * Delivers a message to a media server through a chain of requests: sign in, look up the user's
 * sessions, post to each one. build_plan starts at the lookup when the store holds a session and
 * at the login otherwise. Each reply handler returns the next step, and the steps share one
 * EmbyFlow. A 401 on a stored token leads back through the login once. The session is stored after
 * a login and removed on such a 401 or by teardown_request; without a store, every plan begins
 * with a login.
 */
#include "services/home/emby.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/store.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/statuses.hpp"
#include "services/common/warn.hpp"

namespace tidewing::services {

namespace common_emby {

constexpr std::string_view kLogTarget = "tidewing::services::_emby";
constexpr std::string_view kSessionKey = "session";
constexpr std::string_view kClientVersion = "0.2.5";
constexpr std::uint16_t kDefaultPort = 8096;
constexpr std::string_view kEmbySchemes[] = {"emby", "embys"};
constexpr std::string_view kJellyfinSchemes[] = {"jellyfin", "jellyfins"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}",
    "{schema}://{host}:{port}",
    "{schema}://{user}:{password}@{host}",
    "{schema}://{user}:{password}@{host}:{port}",
};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port",
     .name = "Port",
     .type = ArgType::Int,
     .default_value = "8096",
     .min = 1,
     .max = 65535},
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "modal", .name = "Modal", .type = ArgType::Bool, .default_value = "no"},
};

// Gives a session only when the stored value is an object with both parts as strings. No store, no
// value or half a session all give nullopt, which makes build_plan sign in afresh.
std::optional<EmbySession> load_session(const StoreHandle& store) {
  if (!store) return std::nullopt;
  const auto value = store->get(kSessionKey);
  if (!value || !value->is_object()) return std::nullopt;
  const auto token = value->find("token");
  const auto user_id = value->find("user_id");
  if (token == value->end() || !token->is_string() || user_id == value->end() ||
      !user_id->is_string())
    return std::nullopt;
  return EmbySession{token->get<std::string>(), user_id->get<std::string>()};
}

// Everything the chain of one delivery needs, shared by its continuations.
struct EmbyFlow {
  // A copy of the service, so the continuations do not depend on the object that built the plan.
  Emby emby;
  std::string user_agent;
  std::string message;  // the message object as JSON text
  StoreHandle store;
  // Set before the renewed login; together with from_store it keeps the chain to one new sign-in
  // after a 401.
  bool signed_in_again = false;
};
using Flow = std::shared_ptr<EmbyFlow>;

// The path is appended to the base as it is, so it must begin with a slash. A null session leaves
// out the token header, as the login needs.
OutgoingRequest emby_request(const EmbyFlow& flow, HttpMethod method, std::string_view path,
                             const EmbySession* session) {
  return emby_auth_header(flow.emby, new_request(method, flow.emby.base + std::string(path)),
                          flow.user_agent, session);
}

// Declared early because the steps form a cycle: on_lookup may return to login_step, whose reply
// handler goes on to lookup_step and so to on_lookup again.
PlanStep login_step(const Flow& flow);

// Builds one POST per session id, all with the same message text, and accepts 200 or 204 for each.
// An empty list logs a warning and ends as done, so a server with nobody connected does not make
// the delivery fail.
PlanStep send_steps(const Flow& flow, const EmbySession& session, std::vector<std::string> ids) {
  if (ids.empty()) {
    service_warning(kLogTarget,
                    fmt::format("{}: there were no sessions to notify", flow->emby.name));
    return PlanStep::done();
  }
  static constexpr std::uint16_t kAccepted[] = {200, 204};
  std::vector<PlanStep> steps;
  for (auto& id : ids) {
    // The path is built from the id here, before the id is moved into the step's label below.
    OutgoingRequest request =
        emby_request(*flow, HttpMethod::Post, "/Sessions/" + id + "/Message", &session);
    request = set_body_bytes(std::move(request), make_shared_bytes(flow->message));
    steps.push_back(label_step(
        labelled_request_step(expect_status(std::move(request), kAccepted), std::move(id)),
        "send"));
  }
  return PlanStep::all(std::move(steps));
}

// Decides what follows the session list: a failure, a new login, or the sends. from_store tells
// whether the token came from the store, because only such a token may simply be out of date.
PlanStep on_lookup(const Flow& flow, const EmbySession& session, bool from_store,
                   Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  if (sent->status == 401 && from_store && !flow->signed_in_again) {
    // The stored token has expired: sign in once more and look up again.
    flow->signed_in_again = true;
    // Removed before the login, so that the expired token is not left in the store if signing in
    // fails.
    if (flow->store) flow->store->remove({std::string(kSessionKey)});
    return login_step(flow);
  }
  if (auto ok = check_status(*sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const auto body = response_json(*sent);
  // When the reply yields no JSON, it counts as a list without sessions and not as an error.
  if (!body) return send_steps(flow, session, {});
  const auto unexpected = [] {
    return PlanStep::failed(NotifyError::service("unexpected Emby sessions response"));
  };
  std::vector<std::string> ids;
  // An empty string or an empty object also passes as an empty list. Other values that are not
  // arrays, such as a number, fail the delivery.
  if (body->is_array()) {
    for (const auto& element : *body) {
      // One element that is not an object fails the whole lookup, whereas an object without an
      // "Id" is only skipped.
      if (!element.is_object()) return unexpected();
      const auto id = element.find("Id");
      if (id == element.end()) continue;
      // Repeated ids are dropped while the order is kept, so that no session gets the message
      // twice: "a", "b", "a" becomes "a", "b". This also keeps the labels in send_steps distinct.
      if (auto text = json_text_if_truthy(*id);
          text && std::find(ids.begin(), ids.end(), *text) == ids.end())
        ids.push_back(std::move(*text));
    }
  } else if (!((body->is_string() && body->get_ref<const std::string&>().empty()) ||
               (body->is_object() && body->empty()))) {
    return unexpected();
  }
  return send_steps(flow, session, std::move(ids));
}

// Takes the session by value, since the continuation keeps its own copy until the reply arrives
// and the sends are built from it.
PlanStep lookup_step(const Flow& flow, EmbySession session, bool from_store) {
  OutgoingRequest request = emby_request(
      *flow, HttpMethod::Get, "/Sessions?ControllableByUserId=" + session.user_id, &session);
  return label_step(PlanStep::request(std::move(request),
                                      [flow, session, from_store](Result<HttpResponse> sent) {
                                        return on_lookup(flow, session, from_store,
                                                         std::move(sent));
                                      }),
                    "session lookup");
}

// Extracts the token and user id from the login reply, stores them and goes on to the lookup. A
// reply of the wrong shape is reported as unexpected, while one that lacks a usable token or id is
// reported as a failed authentication.
PlanStep on_login(const Flow& flow, Result<HttpResponse> sent) {
  if (auto ok = check_status(sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const auto failed = [] {
    return PlanStep::failed(NotifyError::service("Emby authentication failed"));
  };
  const auto unexpected = [] {
    return PlanStep::failed(NotifyError::service("unexpected Emby login response"));
  };
  const auto body = response_json(*sent);
  if (!body) return failed();
  if (!body->is_object()) return unexpected();
  std::optional<std::string> token;
  if (const auto found = body->find("AccessToken"); found != body->end())
    token = json_text_if_truthy(*found);
  std::optional<std::string> user_id;
  if (const auto found = body->find("Id"); found != body->end())
    user_id = json_text_if_truthy(*found);
  // The id at the top level wins; the one inside "User" is read only when that is missing or
  // falsy. For example, {"AccessToken": "t", "User": {"Id": "u1"}} gives token "t" and user id
  // "u1".
  if (!user_id) {
    if (const auto user = body->find("User"); user != body->end()) {
      if (!user->is_object()) return unexpected();
      if (const auto found = user->find("Id"); found != user->end())
        user_id = json_text_if_truthy(*found);
    }
  }
  if (!token || !user_id) return failed();
  EmbySession session{std::move(*token), std::move(*user_id)};
  // Stored before the session is moved into the next step, so that later deliveries can skip the
  // login.
  if (flow->store)
    flow->store->set(kSessionKey, {{"token", session.token}, {"user_id", session.user_id}});
  // Passing false makes a 401 on this brand-new token a plain failure instead of another login.
  return lookup_step(flow, std::move(session), false);
}

// Sends the password in three forms: SHA-1 in hex, MD5 in hex and plain text. Without a password
// all three are empty strings, not digests of an empty string.
PlanStep login_step(const Flow& flow) {
  nlohmann::json body = {{"Username", flow->emby.user}};
  if (flow->emby.password) {
    const std::string& password = flow->emby.password->expose();
    body["password"] = hex_lower(sha1_digest(password));
    body["passwordMd5"] = hex_lower(md5_digest(password));
    body["pw"] = password;
  } else {
    body["password"] = "";
    body["passwordMd5"] = "";
    body["pw"] = "";
  }
  OutgoingRequest request =
      emby_request(*flow, HttpMethod::Post, "/Users/AuthenticateByName", nullptr);
  request = set_body_bytes(std::move(request), make_shared_bytes(json_to_string(body, {})));
  return label_step(PlanStep::request(std::move(request),
                                      [flow](Result<HttpResponse> sent) {
                                        return on_login(flow, std::move(sent));
                                      }),
                    "login");
}

}  // namespace common_emby

constinit const ServiceDetails emby_details = {
    .id = "emby",
    .name = "Emby",
    .schemes = common_emby::kEmbySchemes,
    .service_url = "https://emby.media/",
    .constructor = construct_service<Emby, parse_emby_url>,
    .formats = common_emby::kFormats,
    .templates = common_emby::kTemplates,
    .tokens = common_emby::kTokens,
    .params = common_emby::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

// Shares the tables and limits of emby_details; its constructor goes through parse_jellyfin_url,
// so that errors, the name and the identity carry this record's values.
constinit const ServiceDetails jellyfin_details = {
    .id = "jellyfin",
    .name = "Jellyfin",
    .schemes = common_emby::kJellyfinSchemes,
    .service_url = "https://jellyfin.org/",
    .constructor = construct_service<Emby, parse_jellyfin_url>,
    .formats = common_emby::kFormats,
    .templates = common_emby::kTemplates,
    .tokens = common_emby::kTokens,
    .params = common_emby::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

// Builds the service for either record. A host and a non-empty user name are needed, while the
// password may be absent.
Result<Emby> parse_media_server_url(const ParsedUrl& url, const ServiceDetails& details) {
  if (auto checked = host_port_check(url, details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  if (user.empty())
    return std::unexpected(NotifyError::config(details.name, "no username was specified"));
  Emby emby;
  // A missing port and port 0 both become 8096, for https as well, so the base address always
  // names a port.
  const std::uint16_t port = url.port && *url.port != 0 ? *url.port : common_emby::kDefaultPort;
  const std::string host = percent_decode(url.host);
  emby.base = fmt::format("{}://{}:{}", url.secure ? "https" : "http", host, port);
  emby.user = user;
  if (url.password) emby.password = Secret(percent_decode(*url.password));
  // The first part is the secure schema whatever the URL used, so the same account over http and
  // https has one identity. With emby_details, user "u", password "p", host "h" and no port, the
  // parts are "embys", "u", "p", "h", "8096".
  emby.id = {std::string(details.schemes[0]) + "s", user,
             emby.password ? emby.password->expose() : std::string(), host, std::to_string(port)};
  emby.modal = arg_flag(details, url, "modal");
  emby.name = std::string(details.name);
  return emby;
}

Result<Emby> parse_emby_url(const ParsedUrl& url) {
  return parse_media_server_url(url, emby_details);
}

Result<Emby> parse_jellyfin_url(const ParsedUrl& url) {
  return parse_media_server_url(url, jellyfin_details);
}

// The same agent, server and user give the same id each time, so the login and the later requests
// of a delivery present themselves as one device.
std::string emby_device_id(std::string_view user_agent, std::string_view base,
                           std::string_view user) {
  std::string input;
  // The zero bytes mark where each part ends; without them "ab" with "c" would hash like "a" with
  // "bc".
  input.append(user_agent).push_back('\0');
  input.append(base).push_back('\0');
  input.append(user);
  std::string digest = sha256_digest(input).substr(0, 16);
  // Puts the version 5 in the high half of byte 6, so 0xa7 becomes 0x57. The next line sets the
  // top two bits of byte 8 to binary 10, the UUID variant, so 0xff becomes 0xbf.
  digest[6] = static_cast<char>((static_cast<unsigned char>(digest[6]) & 0x0f) | 0x50);
  digest[8] = static_cast<char>((static_cast<unsigned char>(digest[8]) & 0x3f) | 0x80);
  const std::string hex = hex_lower(digest);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string emby_authorization(const Emby& emby, std::string_view user_agent, bool with_session) {
  std::string out = fmt::format(
      R"(MediaBrowser Client="{0}", Device="{0}", DeviceId="{1}", Version="{2}")", user_agent,
      emby_device_id(user_agent, emby.base, emby.user), common_emby::kClientVersion);
  if (with_session) out += fmt::format(R"(, UserId="{}")", emby.user);
  return out;
}

OutgoingRequest emby_auth_header(const Emby& emby, OutgoingRequest request,
                                 std::string_view user_agent, const EmbySession* session) {
  request = append_header(std::move(request), "User-Agent", user_agent);
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = append_header(std::move(request), "X-Emby-Authorization",
                          emby_authorization(emby, user_agent, session != nullptr));
  if (session) request = append_header(std::move(request), "X-MediaBrowser-Token", session->token);
  return request;
}

std::string Emby::debug() const {
  // The third identity part is the password: it prints masked like the field itself.
  std::vector<std::string> masked_id = id;
  // Only a set password is masked; without one this part is an empty string and prints as such.
  if (password && masked_id.size() > 2) masked_id[2] = "***";
  DebugStruct out("Emby");
  out.field("name", name)
      .field("base", base)
      .field("user", user)
      .raw("password", debug_optional(password))
      .field("modal", modal)
      .raw("id", debug_list(masked_id));
  return out.finish();
}

PlanStep Emby::build_plan(const PreparedMessage& message, const SendContext& context) const {
  nlohmann::json object = {{"Header", message.title}, {"Text", std::string(BODY_TEXT_PLACEHOLDER)}};
  // A modal message is sent without a timeout; other messages carry 60000 milliseconds.
  if (!modal) object["TimeoutMs"] = 60000;
  auto flow = std::make_shared<common_emby::EmbyFlow>(common_emby::EmbyFlow{
      *this, context.asset.app_id, json_to_string(object, message.body), context.store});
  if (auto session = common_emby::load_session(context.store))
    return common_emby::lookup_step(flow, std::move(*session), true);
  return common_emby::login_step(flow);
}

ServiceIdentity Emby::identity_parts() const { return ServiceIdentity::of(id); }

// Gives no request when there is no stored session, which also covers a missing store, so the
// store can be used below without a further check.
std::optional<PlanStep> Emby::teardown_request(const SendContext& context) const {
  const auto session = common_emby::load_session(context.store);
  if (!session) return std::nullopt;
  // The session leaves the store before the logout is sent, so a later run signs in again even if
  // the logout never reaches the server.
  context.store->remove({std::string(common_emby::kSessionKey)});
  const auto flow = common_emby::EmbyFlow{*this, context.asset.app_id, {}, context.store};
  OutgoingRequest request =
      common_emby::emby_request(flow, HttpMethod::Post, "/Sessions/Logout", &*session);
  // The reply is ignored: a failed logout still ends as done and does not spoil the run.
  return PlanStep::request(std::move(request),
                           [](Result<HttpResponse>) { return PlanStep::done(); });
}

}  // namespace tidewing::services
