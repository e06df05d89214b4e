/*
 * Delivers a message as AT Protocol posts through a chain of plan steps, in which the handler of
 * each reply returns the next step. build_plan fills a shared Chain and picks the entry point: a
 * stored session goes straight to the uploads, a known DID and server go to the sign-in, and
 * otherwise the handle and its DID document are looked up first. Uploads collect blobs one by one,
 * then the posts are built from them and created in order. Every request passes through
 * bluesky_step, which applies the rate limit before sending and checks the reply before the
 * handler sees it.
 */
#include "services/social/bluesky.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

#include "base/civil.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/prepared.hpp"
#include "core/store.hpp"
#include "http/response.hpp"
#include "services/common/ratelimit.hpp"
#include "services/common/statuses.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace bluesky {

constexpr std::string_view kLogTarget = "tidewing::services::bluesky";
constexpr std::string_view kSchemes[] = {"bsky", "bluesky"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}@{password}"};
constexpr ArgSpec kTokens[] = {
    {.key = "password",
     .name = "Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "user", .name = "Username", .type = ArgType::String, .required = true},
};
// 1 MiB. Applied to the replies of the lookups and the sign-in; uploads and posts pass false for
// size_check.
constexpr std::size_t kMaxReply = 1048576;
// Ten seconds short of an hour. Both session tokens are stored with this lifetime, while the
// endpoints and the DID are stored without one.
constexpr auto kSessionLifetime = std::chrono::seconds(3590);
// The years 1 to 9999 in Unix seconds.
constexpr std::int64_t kEarliestReset = -62135596800;
constexpr std::int64_t kLatestReset = 253402300799;
constexpr std::string_view kUnsupported = "BlueSky: ignoring unsupported attachment";
constexpr std::string_view kNotAttached = "BlueSky: could not attach the file";

// Splits at the first run of dots: "alice.example.com" gives handle "alice" and host
// "example.com". Text without a dot, or with nothing after a single dot as in "alice.", does not
// match, and the parser then keeps it whole.
const Regex& handle_pattern() {
  static const Regex re = Regex::fixed(R"(^(?P<handle>[^.]+)\.+(?P<host>.+)$)");
  return re;
}
const Regex& image_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^image/)");
  return re;
}

// A truthy value as text: a string's own text, anything else in JSON form.
std::optional<std::string> truthy_text(const json& value) {
  if (!json_truthy(value)) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// A missing store, a missing key and a falsy value all come back as nullopt, so callers need just
// one test to decide whether a lookup can be skipped.
std::optional<std::string> store_text(const StoreHandle& store, std::string_view key) {
  if (!store) return std::nullopt;
  const auto value = store->get(key);
  return value ? truthy_text(*value) : std::nullopt;
}

// Does nothing without a store; the delivery still works then, but has to repeat its lookups and
// its sign-in each time.
void store_put(const StoreHandle& store, std::string_view key, json value,
               std::optional<Duration> ttl = {}) {
  if (store) store->set(key, std::move(value), ttl);
}

struct Numbered {
  std::size_t number;  // from 1, counted before any filtering
  std::string name, mime;
  SharedBytes bytes;
};
// The blob is the JSON object from the upload reply, put back unchanged into the post's embed; the
// name becomes the image's alt text.
struct Blob {
  json blob;
  std::string name;
};

// Where the chain goes once the DID document is read: SignIn when there is no session yet, Posts
// when a session exists but the DID or its server was not in the store.
enum class Flow { SignIn, Posts };

// One delivery's chain; each handler hands it on to the next step.
struct Chain {
  // The same object the service holds, so a limit reported during one delivery also holds back the
  // next one.
  std::shared_ptr<BlueskyLimit> limit;
  StoreHandle store;
  EnvHandle env;
  std::string user_agent, actor, body;
  std::optional<std::string> password;
  // The session.
  std::string endpoint;
  // Stays empty until a stored session or the sign-in fills it; bluesky_post leaves out the
  // Authorization header while it is empty.
  std::optional<std::string> token;
  std::vector<Numbered> attachments;
  // Moved on before the request is built, so a skipped or unusable attachment is not tried again.
  std::size_t next_attachment = 0;
  std::vector<Blob> blobs;
  std::vector<json> posts;
  std::size_t next_post = 0;
};
using ChainHandle = std::shared_ptr<Chain>;

OutgoingRequest bluesky_get(std::string_view user_agent, std::string_view url) {
  OutgoingRequest request = new_request(HttpMethod::Get, url);
  request = append_header(std::move(request), "User-Agent", user_agent);
  return append_header(std::move(request), "Content-Type",
                       "application/x-www-form-urlencoded; charset=utf-8");
}

OutgoingRequest bluesky_post(const Chain& c, std::string_view url, std::string_view content_type) {
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  request = append_header(std::move(request), "User-Agent", c.user_agent);
  request = append_header(std::move(request), "Content-Type", content_type);
  if (c.token) request = append_header(std::move(request), "Authorization", "Bearer " + *c.token);
  return request;
}

// Waits only when nothing remains and the reset is still ahead, with 0.3 seconds added: reset 1000
// at time 990 gives 10.3. The initial state, one remaining and reset 0, lets the first request go
// at once.
std::optional<double> bluesky_rate_wait(const BlueskyLimit& limit, const Env& env) {
  const auto state = limit.get();
  const double now = env.unix_seconds();
  if (state.remaining == 0 && now < state.reset) return state.reset - now + 0.3;
  return std::nullopt;
}

// False when the reset lies outside the years 1 to 9999.
bool bluesky_read_rate(BlueskyLimit& limit, const HttpResponse& response) {
  const auto remaining = rate_limit_header(response, "ratelimit-remaining");
  // Without a remaining count the reply changes nothing, even if it carries a reset. With one, the
  // count is stored before the reset is checked, so it is kept even when the reset is refused.
  if (!remaining) return true;
  limit.set_remaining(*remaining);
  const auto reset = rate_limit_header(response, "ratelimit-reset");
  if (!reset) return true;
  if (*reset < kEarliestReset || *reset > kLatestReset) return false;
  limit.set_reset(static_cast<double>(*reset));
  return true;
}

// The checks every reply passes, in order; the JSON of an accepted reply (an empty object when
// the body is not JSON).
Result<json> check_reply(Chain& c, Result<HttpResponse> sent, bool size_check) {
  if (!sent) return std::unexpected(std::move(sent.error()));
  const HttpResponse& response = *sent;
  // Comes before parsing, so an oversized body is dropped without building JSON from it and
  // without touching the rate limit.
  if (size_check && response.body.size() > kMaxReply)
    return std::unexpected(NotifyError::service("BlueSky reply too large; discarding it"));
  auto body = response_json(response);
  if (!body) body = json::object();
  // Read before the status check, so that a refused reply, such as a 429, still updates the window
  // that later requests wait for.
  if (!bluesky_read_rate(*c.limit, response))
    return std::unexpected(NotifyError::service("BlueSky returned an invalid rate limit reset"));
  if (auto ok = check_status(response, kStatusOk); !ok) return std::unexpected(ok.error());
  return std::move(*body);
}

using ChainHandler = std::move_only_function<PlanStep(ChainHandle, json)>;

// The labelled request, behind the rate-limit wait when the window is exhausted as the step
// runs.
PlanStep bluesky_step(const ChainHandle& c, OutgoingRequest request, bool size_check,
                      ChainHandler handler, std::string_view label) {
  // The handler runs only for an accepted reply; any failed check ends the chain here, since no
  // further step is returned. Capturing the handle keeps the Chain alive until the step is
  // finished.
  PlanStep step = PlanStep::request(
      std::move(request),
      [c, size_check, handler = std::move(handler)](Result<HttpResponse> sent) mutable {
        auto reply = check_reply(*c, std::move(sent), size_check);
        if (!reply) return PlanStep::failed(std::move(reply.error()));
        return handler(c, std::move(*reply));
      });
  // The limit has to be tested when the step runs, not when it is built, because replies arriving
  // in between change it. The request is moved out on whichever branch is taken, so this function
  // can run only once.
  PlanStep paced = deferred_step([c, step = std::move(step)]() mutable -> PlanStep {
    const auto wait = bluesky_rate_wait(*c->limit, *c->env);
    if (!wait) return std::move(step);
    auto pause = rate_limit_pause(*wait);
    if (!pause) return PlanStep::failed(std::move(pause.error()));
    // No pause value means the request goes out at once, although a wait was computed.
    if (!*pause) return std::move(step);
    std::vector<PlanStep> steps;
    steps.push_back(wait_step(**pause));
    steps.push_back(std::move(step));
    return PlanStep::sequence(std::move(steps));
  });
  return label_step(std::move(paced), label);
}

PlanStep bluesky_next_upload(ChainHandle c);
PlanStep build_bluesky_posts(ChainHandle c, const std::string& did);

// A password that was never set is sent as JSON null. The request is built from the endpoint
// before the handler takes the string over by move, so that order must stay.
PlanStep sign_in(ChainHandle c, std::string endpoint, const std::string& did) {
  OutgoingRequest request =
      bluesky_post(*c, endpoint + "/xrpc/com.atproto.server.createSession", "application/json");
  request = json_value_body(
      std::move(request),
      json{{"identifier", did}, {"password", c->password ? json(*c->password) : json()}});
  return bluesky_step(
      c, std::move(request), true,
      [endpoint = std::move(endpoint)](ChainHandle c, json reply) -> PlanStep {
        // The empty object also stands for a body that was not JSON, because check_reply replaces
        // such a body with one.
        if (!reply.is_object() || reply.empty())
          return PlanStep::failed(NotifyError::service("BlueSky authentication failed"));
        const json access = reply.value("accessJwt", json());
        store_put(c->store, "access_token", access, kSessionLifetime);
        store_put(c->store, "refresh_token", reply.value("refreshJwt", json()), kSessionLifetime);
        // Stored without a lifetime, so it outlasts the token; build_plan therefore asks for both
        // before it reuses a session.
        store_put(c->store, "endpoint", endpoint);
        c->endpoint = endpoint;
        c->token = truthy_text(access);
        return bluesky_next_upload(std::move(c));
      },
      "login");
}

// Takes the first service entry that has the expected type and a usable URL; unfit entries are
// passed over, and only a document with no fit entry is an error.
PlanStep on_did_document(ChainHandle c, Flow flow, const std::string& did, const json& document) {
  if (!document.is_object())
    return PlanStep::failed(NotifyError::service("could not fetch the BlueSky DID document"));
  std::optional<std::string> endpoint;
  if (const auto services = document.find("service");
      services != document.end() && services->is_array()) {
    for (const auto& entry : *services) {
      if (!entry.is_object()) continue;
      const auto type = entry.find("type");
      const auto url = entry.find("serviceEndpoint");
      if (type == entry.end() || !type->is_string() || *type != "AtprotoPersonalDataServer")
        continue;
      if (url == entry.end() || !url->is_string()) continue;
      const auto& text = url->get_ref<const std::string&>();
      // is_usable_pds_endpoint accepts a query, but request paths are appended to this text, and
      // after a "?" they would become part of the query instead of the path.
      if (text.find('?') != std::string::npos || !is_usable_pds_endpoint(text)) continue;
      endpoint = text;
      break;
    }
  }
  if (!endpoint)
    return PlanStep::failed(
        NotifyError::service("failed to resolve a usable BlueSky PDS endpoint"));
  // Saved only after the endpoint passed its checks, under keys that include the actor, so later
  // deliveries can skip both lookups. In the Posts flow the requests keep using the session's
  // endpoint already in the chain.
  store_put(c->store, "did." + c->actor, did);
  store_put(c->store, "endpoint." + c->actor, *endpoint);
  if (flow == Flow::SignIn) return sign_in(std::move(c), std::move(*endpoint), did);
  return build_bluesky_posts(std::move(c), did);
}

PlanStep on_handle(ChainHandle c, Flow flow, const json& reply) {
  const auto did_value = reply.is_object() ? reply.find("did") : reply.end();
  if (!reply.is_object() || did_value == reply.end() || !did_value->is_string())
    return PlanStep::failed(NotifyError::service("an unparseable BlueSky DID was returned"));
  std::string did = did_value->get<std::string>();
  std::string url;
  // A plc DID is looked up whole in the directory. For a web DID the eight characters "did:web:"
  // are cut off and the rest is used as the host: did:web:example.com asks example.com for its
  // did.json.
  if (did.starts_with("did:plc:"))
    url = fmt::format("{}/{}", kBlueskyPlcDirectoryBase, did);
  else if (did.starts_with("did:web:"))
    url = fmt::format("https://{}/.well-known/did.json", std::string_view(did).substr(8));
  else
    return PlanStep::failed(NotifyError::service("unknown BlueSky DID scheme"));
  OutgoingRequest request = bluesky_get(c->user_agent, url);
  return bluesky_step(
      c, std::move(request), true,
      [flow, did = std::move(did)](ChainHandle c, json document) {
        return on_did_document(std::move(c), flow, did, document);
      },
      "did lookup");
}

// Needs no session, as it asks the public app view, so it serves both as the start of a delivery
// and as a detour just before posting.
PlanStep handle_lookup(const ChainHandle& c, Flow flow) {
  OutgoingRequest request =
      bluesky_get(c->user_agent,
                  fmt::format("{}/xrpc/com.atproto.identity.resolveHandle", kBlueskyAppViewBase));
  request = add_query(std::move(request), {{"handle", c->actor}});
  return bluesky_step(
      c, std::move(request), true,
      [flow](ChainHandle c, json reply) { return on_handle(std::move(c), flow, reply); },
      "handle lookup");
}

// UTC in whole seconds, each field padded with zeros, so two posts built within the same second
// carry the same time.
std::string created_at(const Env& env) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env.since_epoch()).count();
  const CivilTime t = civil_from_unix(static_cast<std::uint64_t>(seconds));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// The next post is requested only from the handler of the previous reply, which keeps the posts in
// order. If one fails, the rest are not sent, and those already created stay.
PlanStep bluesky_create_next(ChainHandle c) {
  if (c->next_post >= c->posts.size()) return PlanStep::done();
  const json& post = c->posts[c->next_post++];
  OutgoingRequest request =
      bluesky_post(*c, c->endpoint + "/xrpc/com.atproto.repo.createRecord", "application/json");
  request = json_value_body(std::move(request), post);
  return bluesky_step(
      c, std::move(request), false,
      [](ChainHandle c, json) { return bluesky_create_next(std::move(c)); }, "post");
}

PlanStep build_bluesky_posts(ChainHandle c, const std::string& did) {
  const json base = {
      {"collection", "app.bsky.feed.post"},
      {"repo", did},
      {"record",
       {{"$type", "app.bsky.feed.post"}, {"createdAt", created_at(*c->env)}, {"text", c->body}}},
  };
  c->posts.clear();
  c->next_post = 0;
  const std::size_t n = c->blobs.size();
  // Also reached when every attachment was skipped or gave no blob: the text is then posted alone.
  if (n == 0) c->posts.push_back(base);
  for (std::size_t i = 0; i < n; ++i) {
    json post = base;
    // Only the first post carries the message text. With three blobs the others read "02/03" and
    // "03/03", each with its own image.
    if (i > 0) {
      post["record"]["createdAt"] = created_at(*c->env);
      post["record"]["text"] = fmt::format("{:02}/{:02}", i + 1, n);
    }
    post["record"]["embed"] = {
        {"$type", "app.bsky.embed.images"},
        {"images", json::array({{{"alt", c->blobs[i].name}, {"image", c->blobs[i].blob}}})},
    };
    c->posts.push_back(std::move(post));
  }
  return bluesky_create_next(std::move(c));
}

// The loop only passes over unsupported attachments; the first image returns a request, whose
// handler calls this function again for the rest. Once none are left, the chain moves on to the
// posts.
PlanStep bluesky_next_upload(ChainHandle c) {
  while (c->next_attachment < c->attachments.size()) {
    const Numbered& attachment = c->attachments[c->next_attachment++];
    if (!image_pattern().match_at(attachment.mime)) {
      log::warn(kLogTarget, "{}", kUnsupported);
      warning_push(std::string(kUnsupported));
      continue;
    }
    OutgoingRequest request =
        bluesky_post(*c, c->endpoint + "/xrpc/com.atproto.repo.uploadBlob", attachment.mime);
    request = set_body_bytes(std::move(request), attachment.bytes);
    return bluesky_step(
        c, std::move(request), false,
        [name = attachment.name](ChainHandle c, json reply) {
          // An accepted reply without a usable blob costs just this image and a warning, whereas a
          // failed request ends the whole delivery in bluesky_step.
          if (reply.is_object() && reply.contains("blob") && json_truthy(reply["blob"])) {
            c->blobs.push_back({reply["blob"], name});
          } else {
            log::warn(kLogTarget, "{}", kNotAttached);
            warning_push(std::string(kNotAttached));
          }
          return bluesky_next_upload(std::move(c));
        },
        "upload");
  }
  // The chain itself does not hold the DID, so it is read back from the store, where
  // on_did_document put it. Without a store this means one more handle lookup, even right after a
  // sign-in.
  const auto did = store_text(c->store, "did." + c->actor);
  const auto endpoint = store_text(c->store, "endpoint." + c->actor);
  if (did && endpoint) return build_bluesky_posts(std::move(c), *did);
  return handle_lookup(c, Flow::Posts);
}

}  // namespace bluesky

constinit const ServiceDetails bluesky_details = {
    .id = "bluesky",
    .name = "BlueSky",
    .schemes = bluesky::kSchemes,
    .service_url = "https://bsky.app/",
    .constructor = construct_service<BlueSky, parse_bluesky_url>,
    .formats = bluesky::kFormats,
    .templates = bluesky::kTemplates,
    .tokens = bluesky::kTokens,
    .title_maxlen = 0,
    .body_maxlen = 280,
    .attachments = true,
};

// Returns a copy made under the lock, so callers can compute with both values without holding it.
BlueskyLimit::State BlueskyLimit::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}
void BlueskyLimit::set_remaining(std::int64_t remaining) {
  std::lock_guard lock(mutex_);
  state_.remaining = remaining;
}
void BlueskyLimit::set_reset(double reset) {
  std::lock_guard lock(mutex_);
  state_.reset = reset;
}

bool is_usable_pds_endpoint(std::string_view text) {
  if (text.find('#') != std::string_view::npos) return false;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || !utf8::iequals(text.substr(0, sep), "https")) return false;
  const std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first "/" or "?", or at the end of the text. For
  // "pds.example:8443/x" it is "pds.example:8443", later split into host and port.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // A bracketed IPv6 address contains colons itself, so its port is looked for only after the "]".
  // "[::1]:443" gives host "[::1]", brackets included, and port "443".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // A colon with nothing after it is accepted as having no port.
  if (port && !port->empty() && !is_port_number(*port)) return false;
  return hostname_check(utf8::to_ascii_lower(host), true, true, true).has_value();
}

Result<BlueSky> parse_bluesky_url(const ParsedUrl& url) {
  BlueSky service;
  // The URL form is user@password, so the password normally sits in the host position. With
  // user:password@host the explicit password wins and the host is ignored; with neither, the
  // password stays unset and parsing still succeeds.
  if (url.password && !url.password->empty())
    service.password = Secret(percent_decode(*url.password));
  else if (!url.host.empty())
    service.password = Secret(percent_decode(url.host));
  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  if (user.empty())
    return std::unexpected(
        NotifyError::config(bluesky_details.name, "a BlueSky UserID/Handle must be specified"));
  service.raw_user = user;
  // "alice.example.com" is split into user and host, while plain "alice" gets the default domain
  // bsky.social.
  if (const auto m = bluesky::handle_pattern().match_at(user)) {
    service.user = std::string(trim_text(*m->named("handle")));
    service.host = std::string(trim_text(*m->named("host")));
  } else {
    service.user = user;
    service.host = std::string(kBlueskyHandleDomain);
  }
  return service;
}

// A user text that still contains a dot, such as "alice." which the parser could not split, is
// returned as it stands; otherwise "alice" and "bsky.social" give "alice.bsky.social".
std::string BlueSky::actor() const {
  if (user.find('.') != std::string::npos) return user;
  return user + "." + host;
}

// The password is shown only as set or unset, never by its text. The doubled braces in the format
// string print as single ones.
std::string BlueSky::debug() const {
  const auto state = rate->get();
  DebugStruct out("BlueSky");
  out.field("user", user)
      .field("host", host)
      .raw("password", password ? "Some(\"***\")" : "None")
      .field("raw_user", raw_user)
      .raw("rate",
           fmt::format("Limit {{ remaining: {}, reset: {} }}", state.remaining, state.reset));
  return out.finish();
}

// The scheme is fixed, so bsky and bluesky URLs for the same account get the same identity.
// raw_user is the text as given, so "alice" and "alice.bsky.social" differ here although their
// actor is the same.
ServiceIdentity BlueSky::identity_parts() const {
  return ServiceIdentity::of({"bsky", raw_user, password ? password->expose() : std::string()});
}

PlanStep BlueSky::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The steps run after this function has returned, so the chain takes its own copies or handles
  // of what it needs and keeps no reference to the message or the context.
  auto c = std::make_shared<bluesky::Chain>();
  c->limit = rate;
  c->store = context.store;
  c->env = context.env;
  c->user_agent = context.asset.app_id;
  c->actor = actor();
  c->body = message.body;
  if (password) c->password = password->expose();
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& a = message.attachments[i];
    c->attachments.push_back({i + 1, attachment_file_name(a, i, "dat"), a.mime, a.data});
  }

  const auto token = bluesky::store_text(c->store, "access_token");
  const auto endpoint = c->store ? c->store->get("endpoint") : std::nullopt;
  // A stored session is used without asking the server first; both token and endpoint must be
  // there, since the endpoint alone may remain from an expired session.
  if (token && endpoint && endpoint->is_string()) {
    c->endpoint = endpoint->get<std::string>();
    c->token = token;
    return bluesky::bluesky_next_upload(std::move(c));
  }
  const auto did = bluesky::store_text(c->store, "did." + c->actor);
  const auto known_endpoint = bluesky::store_text(c->store, "endpoint." + c->actor);
  // With the DID and server known from an earlier delivery, only the sign-in is needed; if either
  // is missing, both are resolved again.
  if (did && known_endpoint) return bluesky::sign_in(std::move(c), *known_endpoint, *did);
  return bluesky::handle_lookup(c, bluesky::Flow::SignIn);
}

}  // namespace tidewing::services
